// The duplicate check: resources of one category (or of the five main categories) whose files have
// identical content, then resources whose pictures look alike by a 64-bit difference hash.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "records/account_records.hpp"
#include "search/difference_hash.hpp"

namespace vantorel::search {

inline constexpr std::string_view duplicate_check_progress_event = "duplicate-check-progress";

inline constexpr std::size_t duplicate_check_max_records = 4'000;
inline constexpr std::size_t duplicate_check_read_block = 1'048'576;
inline constexpr std::size_t duplicate_check_max_hashed_images = 1'500;
inline constexpr std::uint64_t duplicate_check_max_image_file_size = 536'870'912;
inline constexpr int duplicate_check_max_hash_distance = 6;
inline constexpr float duplicate_check_max_ratio_difference = 0.06f;

// DuplicateCheckCancelFlag: set by the cancel command, cleared by a check when it starts. Checks
// are not serialised and share it.
std::atomic<bool>& duplicate_check_cancel_flag();

// Points where tests and benchmarks look into a check, and its limits. Empty members do nothing.
struct DuplicateCheckHooks {
    std::size_t max_records = duplicate_check_max_records;
    std::size_t max_hashed_images = duplicate_check_max_hashed_images;
    // Called with the progress counter before each record's cancellation check in the hashing.
    std::function<void(std::uint64_t)> before_hash_record;
    // Called with the hash-list size before each cancellation check of the look-alike phase.
    std::function<void(std::size_t)> before_image_cancel_check;
};

using DuplicateProgressSink = std::function<void(const DuplicateCheckProgress&)>;

// Step 1 and the record limit: the records a check examines, or the message.
std::expected<std::vector<LocalResourceFile>, std::string> duplicate_check_records(std::string_view category,
                                                                                   std::string_view subcategory,
                                                                                   bool all,
                                                                                   std::size_t max_records);

// What the exact phase leaves for the rest of the check.
struct ExactDuplicatePhase {
    std::vector<DuplicateGroup> groups;  // in the order found
    std::uint64_t skipped = 0;
    std::vector<bool> grouped;  // per record
    bool cancelled = false;
};

// Size grouping and exact groups by SHA-256; `progress` gets one payload per record hashed.
ExactDuplicatePhase find_exact_duplicates(const std::vector<LocalResourceFile>& records,
                                          std::string_view category, std::string_view subcategory, bool all,
                                          const DuplicateProgressSink& progress,
                                          const DuplicateCheckHooks& hooks = {});

// One entry of the look-alike hash list.
struct LookAlikeCandidate {
    std::size_t record = 0;
    ImageFingerprint fingerprint;
};

// The look-alike candidates of the records not grouped yet; none (and `cancelled` set) when the
// check was cancelled.
std::vector<LookAlikeCandidate> look_alike_candidates(const std::vector<LocalResourceFile>& records,
                                                      const std::vector<bool>& grouped, bool& cancelled,
                                                      const DuplicateCheckHooks& hooks = {});

// Look-alike groups of the hash list, each entry compared with the list's open entries after it.
std::vector<DuplicateGroup> look_alike_groups(const std::vector<LocalResourceFile>& records,
                                              const std::vector<LookAlikeCandidate>& candidates);

// Most duplicates first, ties by the first duplicate's score, highest first; stable.
void sort_duplicate_groups(std::vector<DuplicateGroup>& groups);

// The whole check; progress goes to every window through `app`.
std::expected<DuplicateCheckReport, std::string> find_duplicate_resources(platform::AppHandle& app,
                                                                          std::string_view category,
                                                                          std::string_view subcategory, bool all,
                                                                          const DuplicateCheckHooks& hooks = {});

}  // namespace vantorel::search
