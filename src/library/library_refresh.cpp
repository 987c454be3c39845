#include "library/library_refresh.hpp"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/file_utils.hpp"
#include "app/folder_layout.hpp"
#include "app/shared_rules.hpp"
#include "app/shared_state.hpp"
#include "library/category_folders.hpp"
#include "library/image_folder_scan.hpp"
#include "library/import_acceptance.hpp"
#include "library/link_status.hpp"
#include "library/record_store.hpp"
#include "library/resource_index.hpp"
#include "library/resource_listing.hpp"
#include "library/resource_rows.hpp"
#include "preview/preview_timing.hpp"

namespace vantorel::library {

namespace {

void walk_model_archives(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                         const std::filesystem::path& folder, std::set<std::pair<dev_t, ino_t>>& visited) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !visited.emplace(info.st_dev, info.st_ino).second) return;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        std::error_code type_error;
        if (it->is_directory(type_error)) {
            walk_model_archives(records, category_folder, it->path(), visited);
        } else if (it->is_regular_file(type_error) && is_archive_with_preview(it->path())) {
            upsert_model_file_record(records, category_folder, it->path(), std::nullopt, "managed", "");
        }
    }
}

bool file_is_gone(const LocalResourceFile& record) {
    const std::string_view path = app::trim_unicode_whitespace(record.file_path);
    if (path.empty()) return true;
    std::error_code error;
    return !std::filesystem::exists(std::filesystem::path(std::string(path)), error);
}

}  // namespace

void scan_model_archives(std::vector<LocalResourceFile>& records, const std::filesystem::path& category_folder,
                         const std::filesystem::path& folder) {
    std::set<std::pair<dev_t, ino_t>> visited;
    walk_model_archives(records, category_folder, folder, visited);
}

std::expected<std::vector<LocalResourceFile>, std::string> refresh_library_records() {
    const auto workspace = app::active_workspace_dir();
    const auto shared = app::shared_library_dir();
    auto workspace_records = load_library_records(workspace);
    if (!workspace_records) return std::unexpected(workspace_records.error());
    auto shared_records = load_library_records(shared);
    if (!shared_records) return std::unexpected(shared_records.error());

    std::unordered_set<std::string> shared_ids;
    for (const auto& record : *shared_records) shared_ids.insert(record.resource_id);
    std::vector<LocalResourceFile> records;
    for (auto& record : *workspace_records) {
        if (!shared_ids.contains(record.resource_id)) records.push_back(std::move(record));
    }
    for (auto& record : *shared_records) records.push_back(std::move(record));

    ResourcePathIndex index = index_resources_by_path(records);
    for (const char* category : {"贴图", "HDR"}) {
        for (const auto& folder : category_library_dirs(shared, category))
            scan_image_folder_into_records(records, index, folder, folder, category, std::nullopt, "managed", "");
    }
    for (const auto& folder : category_library_dirs(shared, "灵感"))
        scan_inspiration_folder_into_records(records, index, folder, folder);
    for (const auto& folder : category_library_dirs(workspace, "模型")) {
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        scan_model_archives(records, folder, folder);
    }
    sort_records_by_category_and_title(records);
    return records;
}

std::vector<LocalResourceFile> refresh_linked_records(std::vector<LocalResourceFile>& records) {
    std::vector<LocalResourceFile> removed;
    for (auto& record : records) refresh_link_status(record);
    return removed;
}

std::expected<std::vector<LocalResourceFile>, std::string> persist_refreshed_records(
    std::vector<LocalResourceFile> records) {
    for (auto& record : records) refresh_link_status(record);
    std::erase_if(records, file_is_gone);
    sort_records_by_category_and_title(records);
    if (auto stored = replace_resource_records_by_library(records); !stored) return std::unexpected(stored.error());
    return records;
}

std::expected<LocalResourceSnapshot, std::string> run_library_refresh() {
    const auto started = std::chrono::steady_clock::now();
    auto held = app::local_resource_cache_lock_error(app::resource_library_lock().lock());
    if (!held) return std::unexpected(held.error());
    auto records = refresh_library_records();
    if (!records) return std::unexpected(records.error());
    auto kept = persist_refreshed_records(std::move(*records));
    if (!kept) return std::unexpected(kept.error());
    preview::record_preview_timing("local-resource-refresh", started, kept->size(), kept->size());
    return new_resource_listing();
}

}  // namespace vantorel::library
