// Search by image: the resources of one library category whose previews look like a query image,
// most similar first.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/guarded.hpp"
#include "records/account_records.hpp"

namespace vantorel::search {

inline constexpr std::size_t visual_search_max_results = 120;

// True exactly for the kinds "hdr", "model" and "texture".
bool is_visual_search_kind(std::string_view kind);

// VisualImageSearchLock: held by a search from start to end; a second search waits.
Guarded<std::monostate>& visual_image_search_lock();
// VisualImageSearchCancelFlag: set by the cancel command, cleared by a search when it starts.
std::atomic<bool>& visual_image_search_cancel_flag();

// Points where tests and benchmarks look into a search. Empty members do nothing.
struct SimilarImageSearchHooks {
    // Called when a model session has been created.
    std::function<void()> on_session_created;
    // Called before every model run (the query and each preview embedded).
    std::function<void()> on_model_run;
    // Called with the candidate's index before its cancellation check.
    std::function<void(std::size_t)> before_candidate;
    // A ready query embedding: the query image is neither read nor embedded, and a session is
    // created only when a preview misses the cache.
    std::optional<std::vector<float>> query_embedding;
};

// The search itself (the caller holds the lock).
std::expected<std::vector<VisualSearchMatch>, std::string> search_similar_images(
    std::string_view category, std::string_view query_image_data, std::string_view query_image_path,
    const SimilarImageSearchHooks& hooks = {});

// A search as the command runs it: waits for the lock (a poisoned lock is used all the same),
// clears the cancel flag and searches.
std::expected<std::vector<VisualSearchMatch>, std::string> run_similar_image_search(
    std::string_view category, std::string_view query_image_data, std::string_view query_image_path,
    const SimilarImageSearchHooks& hooks = {});

}  // namespace vantorel::search
