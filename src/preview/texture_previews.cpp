#include "preview/texture_previews.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_timing.hpp"
#include "preview/local_preview_queue.hpp"
#include "preview/preview_cache_use.hpp"
#include "preview/preview_work.hpp"

namespace vantorel::preview {

namespace {

namespace fs = std::filesystem;

// The ids in their order, blank ones and exact repeats left out, at most the limit.
std::vector<std::string> select_ids(const std::vector<std::string>& resource_ids) {
    std::vector<std::string> selected;
    std::unordered_set<std::string> taken;
    for (const auto& id : resource_ids) {
        if (selected.size() == max_texture_preview_resources) break;
        if (platform::trim_unicode(id).empty() || !taken.insert(id).second) continue;
        selected.push_back(id);
    }
    return selected;
}

bool same_path(const fs::path& a, const fs::path& b) { return base::path_component_texts(a) == base::path_component_texts(b); }

// A non-blank target whose last write is not earlier than the file's.
bool is_fresh(const fs::path& file, const std::string& target) {
    return !platform::trim_unicode(target).empty() && base::target_is_up_to_date(file, fs::path(target));
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// What the check makes of one record: answered as it is (possibly with the preview left out),
// a preview to make, or nothing.
struct CheckOutcome {
    std::optional<LocalResourceFile> valid;
    std::optional<preview::PreviewWorkItem> work;
};

CheckOutcome check_record(const std::string& id, LocalResourceFile record, bool thumbnail_only) {
    const std::string kind = base::normalize_resource_kind(record.asset_type, base::resource_kind_for_category(record.category));
    if (kind != "texture" && kind != "hdr") return {};
    const fs::path file(record.file_path);
    if (!is_existing_file(file)) return {};

    const bool distinct =
        !same_path(fs::path(record.thumbnail_path), file) && !same_path(fs::path(record.preview_path), file);
    const bool thumbnail_fresh = is_fresh(file, record.thumbnail_path);
    const bool preview_fresh = is_fresh(file, record.preview_path);
    if (distinct && thumbnail_fresh && preview_fresh) return {std::move(record), std::nullopt};
    if (distinct && thumbnail_fresh && thumbnail_only && kind == "texture") {
        record.preview_path.clear();
        return {std::move(record), std::nullopt};
    }
    const bool beside_file = platform::trim_unicode(record.import_mode) != "link";
    return {std::nullopt, preview::PreviewWorkItem{id, file, kind, beside_file}};
}

}  // namespace

std::expected<std::vector<LocalResourceFile>, std::string> ensure_texture_previews(
    const std::vector<std::string>& resource_ids, bool thumbnail_only) {
    auto access = library::try_enter_library_access();
    if (!access) return std::unexpected(access.error());

    const std::vector<std::string> ids = select_ids(resource_ids);
    if (ids.empty()) return std::vector<LocalResourceFile>{};

    std::vector<LocalResourceFile> answered;
    std::vector<preview::PreviewWorkItem> work;
    {
        auto held = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
        if (!held) return std::unexpected(held.error());
        // Under the lock the root and the workspace stay as they are: the settings are read once
        // and each library is asked once for all the ids.
        const base::ManagerSettingsScope settings_read_once;
        auto records = library::find_resource_records(ids);
        for (const auto& id : ids) {
            const auto record = records.find(id);
            if (record == records.end()) continue;
            CheckOutcome outcome = check_record(id, std::move(record->second), thumbnail_only);
            if (outcome.valid) {
                preview::note_preview_cache_use({outcome.valid->thumbnail_path, outcome.valid->preview_path});
                answered.push_back(std::move(*outcome.valid));
            } else if (outcome.work) {
                work.push_back(std::move(*outcome.work));
            }
        }
    }

    std::erase_if(work, [](const preview::PreviewWorkItem& item) {
        return preview::is_resource_in_local_preview_queue(item.resource_id);
    });

    std::vector<preview::PreviewWorkResult> generated;
    for (const auto& item : work) {
        if (auto result = preview::ensure_preview_for_item(thumbnail_only, item)) generated.push_back(std::move(*result));
    }
    if (generated.empty()) return answered;

    auto held = library::local_resource_cache_lock_error(library::resource_library_lock().lock());
    if (!held) return std::unexpected(held.error());
    std::vector<LocalResourceFile> changed;
    for (const auto& result : generated) {
        auto record = library::find_resource_record(result.resource_id);
        if (!record) continue;
        // The file may have been renamed or moved while the preview was made.
        if (base::canonical_slash_path(fs::path(record->file_path)) != base::canonical_slash_path(result.file_path))
            continue;
        record->thumbnail_path = result.thumbnail_path;
        if (!result.preview_path.empty()) {
            record->preview_path = result.preview_path;
        } else if (!base::target_is_up_to_date(fs::path(record->file_path), fs::path(record->preview_path))) {
            record->preview_path.clear();
        }
        preview::note_preview_cache_use({record->thumbnail_path, record->preview_path});
        changed.push_back(std::move(*record));
    }
    if (auto stored = library::save_resource_records_by_library(changed); !stored) return std::unexpected(stored.error());
    preview::enforce_preview_cache_limits(false);
    answered.insert(answered.end(), changed.begin(), changed.end());
    return answered;
}

std::expected<std::vector<LocalResourceFile>, std::string> ensure_local_resource_previews(
    const std::vector<std::string>& resource_ids, bool thumbnail_only) {
    const auto started = std::chrono::steady_clock::now();
    auto answered = ensure_texture_previews(resource_ids, thumbnail_only);
    if (answered)
        preview::record_preview_timing("local-resource-preview-ensure", started, answered->size(), resource_ids.size());
    return answered;
}

}  // namespace vantorel::preview
