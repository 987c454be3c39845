#include "search/duplicate_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "records/json_codec.hpp"
#include "search/work_pool.hpp"

namespace vantorel::search {

namespace {

constexpr std::array<std::string_view, 5> main_categories = {"贴图", "音效", "材质", "模型", "HDR"};
constexpr std::array<std::string_view, 10> hash_image_extensions = {"jpeg", "webp", "tiff", "jpg", "png",
                                                                    "bmp",  "gif",  "tif",  "tga", "dds"};

std::filesystem::path library_dir_for(std::string_view category) {
    return library::is_shared_category(category) ? base::shared_library_dir() : base::active_workspace_dir();
}

// Jobs in flight at a time: enough to keep every core busy while the check goes on, few enough
// that what they hold (a read block, a decoded picture) stays bounded.
std::size_t jobs_in_flight() { return WorkPool::shared().size() + 2; }

// Stored records decoded by one job while the category's rows are still being read.
constexpr std::size_t records_per_job = 128;

// The records of the category's library whose category is `category` exactly, in the store's
// order: the rows read through the category index, their texts decoded on the pool meanwhile.
std::expected<std::vector<LocalResourceFile>, std::string> category_records(std::string_view category) {
    using Decoded = std::vector<std::optional<LocalResourceFile>>;
    OrderedJobs<Decoded> jobs(jobs_in_flight());
    std::vector<std::string> batch;
    const auto submit = [&] {
        jobs.submit([texts = std::move(batch)] {
            Decoded decoded;
            decoded.reserve(texts.size());
            for (const auto& text : texts) decoded.push_back(library::read_stored_record(text));
            return decoded;
        });
        batch.clear();
        batch.reserve(records_per_job);
    };
    std::vector<std::size_t> order;
    {
        auto database = library::open_resource_database(library_dir_for(category));
        if (!database) return std::unexpected(database.error());
        auto read = library::read_category_record_texts(database->get(), category, [&](std::string text) {
            batch.push_back(std::move(text));
            if (batch.size() == records_per_job) submit();
        });
        if (!read) return std::unexpected(read.error());
        order = std::move(*read);
    }
    if (!batch.empty()) submit();
    Decoded decoded;
    while (jobs.pending() > 0) {
        auto part = jobs.take();
        std::move(part.begin(), part.end(), std::back_inserter(decoded));
    }
    std::vector<LocalResourceFile> records;
    records.reserve(order.size());
    // The column and the stored record name the same category; the record's own decides.
    for (const std::size_t i : order)
        if (auto& record = decoded[i]; record && record->category == category) records.push_back(std::move(*record));
    return records;
}

// `createdAt` is stored signed and compared unsigned: a negative value sorts last.
std::uint64_t created_key(const LocalResourceFile& record) { return static_cast<std::uint64_t>(record.created_at); }

// A regular file of non-zero length: its length.
std::optional<std::uint64_t> usable_file_length(std::string_view file_path) {
    const auto trimmed = base::trim_unicode_whitespace(file_path);
    if (trimmed.empty()) return std::nullopt;
    struct stat info {};
    if (::stat(std::string(trimmed).c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// SHA-256 of a file read in blocks; none when it cannot be read or the check was cancelled
// between two blocks (looked at after every full block, so a file of one short block is never
// abandoned half read).
std::optional<std::string> file_digest(std::string_view file_path, std::span<char> block) {
    const std::string path(base::trim_unicode_whitespace(file_path));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    base::Sha256Stream digest;
    bool ok = true;
    for (bool more = false;; ) {
        if (more && duplicate_check_cancel_flag().load()) {
            ok = false;
            break;
        }
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
        more = static_cast<std::size_t>(got) == block.size();
    }
    // Read-only descriptor: a failing close loses nothing.
    (void)::close(fd);
    if (!ok) return std::nullopt;
    return digest.finish_hex();
}

// Read blocks for the hashing jobs, one per job running, kept for the length of a check.
class ReadBlocks {
public:
    std::unique_ptr<char[]> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                auto block = std::move(free_.back());
                free_.pop_back();
                return block;
            }
        }
        return std::make_unique_for_overwrite<char[]>(duplicate_check_read_block);
    }
    void give_back(std::unique_ptr<char[]> block) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(block));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
};

// The bytes of decoded pixels the picture jobs of one check may hold at a time.
constexpr std::size_t decode_budget_bytes = std::size_t{1} << 30;

// Older first, ties by title bytes (a prefix first).
bool created_before(const LocalResourceFile& a, const LocalResourceFile& b) {
    const auto ka = created_key(a);
    const auto kb = created_key(b);
    if (ka != kb) return ka < kb;
    return a.title < b.title;
}

// The first of thumbnail, preview and file path that names an existing regular picture file.
std::optional<std::string> hash_image_path(const LocalResourceFile& record) {
    for (const std::string* path : {&record.thumbnail_path, &record.preview_path, &record.file_path}) {
        const auto trimmed = base::trim_unicode_whitespace(*path);
        if (trimmed.empty()) continue;
        std::string candidate(trimmed);
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto extension = base::lowercase_extension(candidate);
        if (std::find(hash_image_extensions.begin(), hash_image_extensions.end(), extension) ==
            hash_image_extensions.end())
            continue;
        return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::atomic<bool>& duplicate_check_cancel_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::expected<std::vector<LocalResourceFile>, std::string> duplicate_check_records(std::string_view category,
                                                                                   std::string_view subcategory,
                                                                                   bool all,
                                                                                   std::size_t max_records) {
    std::vector<LocalResourceFile> records;
    if (all) {
        for (const auto name : main_categories) {
            auto read = category_records(name);
            if (!read) return std::unexpected(read.error());
            std::move(read->begin(), read->end(), std::back_inserter(records));
        }
    } else {
        const auto trimmed = base::trim_unicode_whitespace(category);
        if (std::find(main_categories.begin(), main_categories.end(), trimmed) == main_categories.end() &&
            trimmed != "HDRI")
            return std::unexpected(std::string("查重目前支持贴图、音效、材质、模型和 HDR 资源"));
        auto read = category_records(category);
        if (!read) return std::unexpected(read.error());
        const auto wanted_subcategory = base::trim_unicode_whitespace(subcategory);
        for (auto& record : *read) {
            if (!wanted_subcategory.empty() && base::trim_unicode_whitespace(record.subcategory) != wanted_subcategory)
                continue;
            records.push_back(std::move(record));
        }
    }
    if (records.size() > max_records)
        return std::unexpected(all ? fmt::format("全库资源较多（{} 个），为避免卡顿请先按分类分批查重", records.size())
                                   : fmt::format("当前分类资源较多（{} 个），为避免卡顿请先按子分类分批查重",
                                                 records.size()));
    return records;
}

ExactDuplicatePhase find_exact_duplicates(const std::vector<LocalResourceFile>& records,
                                          std::string_view category, std::string_view subcategory, bool all,
                                          const DuplicateProgressSink& progress, const DuplicateCheckHooks& hooks) {
    ExactDuplicatePhase phase;
    phase.grouped.assign(records.size(), false);
    std::map<std::uint64_t, std::vector<std::size_t>> by_length;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (const auto length = usable_file_length(records[i].file_path))
            by_length[*length].push_back(i);
        else
            ++phase.skipped;
    }

    DuplicateCheckProgress payload;
    payload.total = records.size();
    payload.subcategory = std::string(base::trim_unicode_whitespace(subcategory));
    payload.all = all;

    // Records are taken up in order on this thread (progress, hooks, cancellation) and hashed on
    // the pool; a length group forms its groups once every one of its records is hashed.
    ReadBlocks blocks;
    std::vector<std::optional<std::string>> digests(records.size());
    std::vector<const std::vector<std::size_t>*> taken_up;
    {
        OrderedJobs<bool> jobs(jobs_in_flight());
        std::uint64_t current = 0;
        for (const auto& [length, members] : by_length) {
            if (members.size() < 2) continue;
            for (const std::size_t i : members) {
                if (hooks.before_hash_record) hooks.before_hash_record(current);
                if (duplicate_check_cancel_flag().load()) {
                    phase.cancelled = true;
                    break;
                }
                const auto& record = records[i];
                payload.current = current;
                payload.title = record.title;
                payload.category = all ? record.category : std::string(category);
                if (progress) progress(payload);
                jobs.submit([&records, &digests, &blocks, i] {
                    auto block = blocks.take();
                    digests[i] = file_digest(records[i].file_path,
                                             std::span<char>(block.get(), duplicate_check_read_block));
                    blocks.give_back(std::move(block));
                    return true;
                });
                ++current;
            }
            if (phase.cancelled) break;
            taken_up.push_back(&members);
        }
        // What a job threw fails the check as it would have without the pool.
        while (jobs.pending() > 0) jobs.take();
    }

    // Groups of the length groups whose records were all taken up, in the order visited.
    for (const auto* members : taken_up) {
        std::map<std::string, std::vector<std::size_t>> by_digest;
        for (const std::size_t i : *members)
            if (digests[i]) by_digest[std::move(*digests[i])].push_back(i);
        for (auto& [digest, same] : by_digest) {
            if (same.size() < 2) continue;
            std::stable_sort(same.begin(), same.end(),
                             [&](std::size_t a, std::size_t b) { return created_before(records[a], records[b]); });
            DuplicateGroup group;
            group.representative = records[same.front()];
            for (std::size_t k = 1; k < same.size(); ++k) group.duplicates.push_back({records[same[k]], 1.0f});
            for (const std::size_t i : same) phase.grouped[i] = true;
            phase.groups.push_back(std::move(group));
        }
    }
    return phase;
}

std::vector<LookAlikeCandidate> look_alike_candidates(const std::vector<LocalResourceFile>& records,
                                                      const std::vector<bool>& grouped, bool& cancelled,
                                                      const DuplicateCheckHooks& hooks) {
    // Pictures are chosen in record order on this thread and decoded on the pool; their results
    // are taken in the same order, with the list's limit, the hook and the cancellation looked at
    // after each as if they had been decoded one after another. A few pictures decoded past the
    // limit or a cancellation are dropped.
    std::vector<LookAlikeCandidate> candidates;
    std::vector<std::size_t> job_records;
    std::size_t taken = 0;
    DecodeBudget budget(decode_budget_bytes);
    OrderedJobs<std::optional<ImageFingerprint>> jobs(jobs_in_flight());
    // Takes the finished results (all of them when `wait`); false once the list is full or the
    // check is cancelled.
    const auto take_results = [&](bool wait) {
        while (jobs.pending() > 0 && (wait || jobs.next_ready())) {
            const auto fingerprint = jobs.take();
            const std::size_t record = job_records[taken++];
            if (fingerprint) {
                candidates.push_back({record, *fingerprint});
                if (candidates.size() >= hooks.max_hashed_images) return false;
            }
            if (hooks.before_image_cancel_check) hooks.before_image_cancel_check(candidates.size());
            if (duplicate_check_cancel_flag().load()) {
                cancelled = true;
                return false;
            }
        }
        return true;
    };

    bool open = true;
    for (std::size_t i = 0; i < records.size() && open; ++i) {
        if (i < grouped.size() && grouped[i]) continue;
        const auto& record = records[i];
        if (record.file_size > duplicate_check_max_image_file_size || record.category == "音效" ||
            record.asset_type == "audio")
            continue;
        auto path = hash_image_path(record);
        if (!path) continue;
        job_records.push_back(i);
        // A picture that cannot be decoded is passed over.
        jobs.submit([path = std::move(*path), &budget] { return image_fingerprint(path, &budget); });
        open = take_results(false);
        // Once cancelled, the pictures under way are the last: the first of them taken answers.
        if (duplicate_check_cancel_flag().load()) break;
    }
    if (open) take_results(true);
    if (cancelled) return {};
    return candidates;
}

std::vector<DuplicateGroup> look_alike_groups(const std::vector<LocalResourceFile>& records,
                                              const std::vector<LookAlikeCandidate>& candidates) {
    std::vector<DuplicateGroup> groups;
    std::vector<bool> grouped(candidates.size(), false);
    struct Member {
        std::size_t candidate;
        int distance;
    };
    std::vector<Member> list;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (grouped[k]) continue;
        const auto& base = candidates[k].fingerprint;
        list.assign(1, Member{k, 0});
        for (std::size_t l = k + 1; l < candidates.size(); ++l) {
            if (grouped[l]) continue;
            const auto& other = candidates[l].fingerprint;
            if (std::fabs((base.ratio - other.ratio) / std::max(base.ratio, 0.0001f)) >
                duplicate_check_max_ratio_difference)
                continue;
            const int distance = std::popcount(base.hash ^ other.hash);
            if (distance <= duplicate_check_max_hash_distance) list.push_back({l, distance});
        }
        if (list.size() < 2) continue;
        for (const auto& member : list) grouped[member.candidate] = true;
        std::stable_sort(list.begin(), list.end(), [&](const Member& a, const Member& b) {
            if (a.distance != b.distance) return a.distance < b.distance;
            return created_key(records[candidates[a.candidate].record]) <
                   created_key(records[candidates[b.candidate].record]);
        });
        DuplicateGroup group;
        group.representative = records[candidates[list.front().candidate].record];
        for (std::size_t m = 1; m < list.size(); ++m) {
            const float score =
                std::min(1.0f, std::max(0.0f, 1.0f - static_cast<float>(list[m].distance) / 64.0f));
            group.duplicates.push_back({records[candidates[list[m].candidate].record], score});
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

void sort_duplicate_groups(std::vector<DuplicateGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        if (a.duplicates.size() != b.duplicates.size()) return a.duplicates.size() > b.duplicates.size();
        if (a.duplicates.empty()) return false;
        return std::strong_order(a.duplicates.front().score, b.duplicates.front().score) > 0;
    });
}

std::expected<DuplicateCheckReport, std::string> find_duplicate_resources(platform::AppHandle& app,
                                                                          std::string_view category,
                                                                          std::string_view subcategory, bool all,
                                                                          const DuplicateCheckHooks& hooks) {
    auto records = duplicate_check_records(category, subcategory, all, hooks.max_records);
    if (!records) return std::unexpected(records.error());
    DuplicateCheckReport report;
    report.scanned = records->size();
    if (records->empty()) return report;

    const DuplicateProgressSink emit = [&app](const DuplicateCheckProgress& progress) {
        app.emit(duplicate_check_progress_event, json::to_compact(progress));
    };
    auto exact = find_exact_duplicates(*records, category, subcategory, all, emit, hooks);
    report.skipped = exact.skipped;
    report.groups = std::move(exact.groups);
    if (exact.cancelled) return report;

    bool cancelled = false;
    const auto candidates = look_alike_candidates(*records, exact.grouped, cancelled, hooks);
    if (cancelled) return report;
    auto similar = look_alike_groups(*records, candidates);
    std::move(similar.begin(), similar.end(), std::back_inserter(report.groups));
    sort_duplicate_groups(report.groups);
    return report;
}

}  // namespace vantorel::search
