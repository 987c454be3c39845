/*
 * Widens the asset protocol's allow-list so that pages can load message images and library
 * resources kept outside the data folder. The entry point opens the data folder first, because its
 * path then serves as the filter for all three libraries. Each library gets two passes over one
 * set of records: folders are collected, sorted and allowed, then the files that no allowed folder
 * covers. The list of allowed folders links the passes, so the folder pass has to finish first.
 */
#include "app/asset_protocol_scope.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "account/message_folders.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "library/root/library_layout.hpp"
#include "library/store/legacy_records.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::app {

namespace {

namespace fs = std::filesystem;

bool lies_inside_any(const std::vector<fs::path>& folders, const fs::path& path) {
    return std::ranges::any_of(folders, [&](const fs::path& folder) { return platform::lies_inside(folder, path); });
}

// The trimmed text as a path; none for a blank text.
std::optional<fs::path> trimmed_path(const std::string& text) {
    const std::string_view trimmed = platform::trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    return fs::path(trimmed);
}

std::vector<LocalResourceFile> library_records(const fs::path& library_dir) {
    // A successful load counts even when it holds no records; the legacy list is read only when
    // the load yields no value.
    if (auto records = library::load_library_records(library_dir)) return std::move(*records);
    return library::load_legacy_resource_files(library_dir);
}

// One library's pass: its resource folders, then its resource files.
void allow_library_resources(platform::AssetScope& scope, const fs::path& data_dir, const fs::path& library_dir) {
    const std::vector<LocalResourceFile> records = library_records(library_dir);

    std::unordered_set<std::string> seen;
    std::vector<fs::path> candidates;
    for (const auto& record : records) {
        for (const std::string* text : {&record.file_path, &record.asset_directory, &record.origin_path}) {
            const auto path = trimmed_path(*text);
            if (!path || platform::lies_inside(data_dir, *path)) continue;
            // Marked as seen before the disk is asked, so a path repeated across records or fields
            // is checked once, whether or not it exists.
            if (!seen.insert(base::canonical_slash_path(*path)).second) continue;
            std::error_code ec;
            // The error_code overload reports a missing or unreadable path as false instead of
            // throwing.
            if (fs::is_directory(*path, ec)) candidates.push_back(*path);
        }
    }
    // Path order, component by component: a folder sorts before the folders inside it.
    std::ranges::stable_sort(candidates, [](const fs::path& a, const fs::path& b) {
        return base::path_component_texts(a) < base::path_component_texts(b);
    });

    std::vector<fs::path> allowed;
    for (const auto& folder : candidates) {
        // Given /m and /m/tex, sorting puts /m first; once it is allowed, /m/tex is skipped here.
        // Had /m been refused, it would not be in the list and /m/tex would get its own try.
        if (lies_inside_any(allowed, folder)) continue;
        if (auto done = scope.allow_directory(folder); done) {
            allowed.push_back(folder);
        } else {
            fmt::print(stderr, "[Vantorel assets] unable to allow linked directory {}: {}\n", folder.string(),
                       done.error());
        }
    }

    for (const auto& record : records) {
        for (const std::string* text : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                                        &record.render_preview_path, &record.render_thumbnail_path,
                                        &record.blend_path}) {
            const auto path = trimmed_path(*text);
            // Files under a refused folder pass this test, so they can still be allowed one by
            // one.
            if (!path || platform::lies_inside(data_dir, *path) || lies_inside_any(allowed, *path)) continue;
            std::error_code ec;
            // A file_path that names a folder belongs to the first pass and stops here.
            if (!fs::is_regular_file(*path, ec)) continue;
            if (auto done = scope.allow_file(*path); !done)
                fmt::print(stderr, "[Vantorel assets] unable to allow linked file {}: {}\n", path->string(),
                           done.error());
        }
    }
}

}  // namespace

std::expected<void, std::string> allow_library_assets_in_scope(platform::AppHandle& app) {
    const fs::path root = base::manager_root_directory();
    auto data_dir = library::allow_manager_data_dir_for_webview(app);
    if (!data_dir) return std::unexpected(data_dir.error());

    const fs::path images = account::message_images_dir();
    // Created before permission is asked; a failure of either step ends the call before any
    // library is read.
    if (auto created = base::ensure_dir_created(images); !created) return std::unexpected(created.error());
    if (auto allowed = app.asset_scope().allow_directory(images); !allowed)
        return std::unexpected("无法授权本地消息图片目录 " + images.string() + "：" + allowed.error());

    const std::array<fs::path, 3> libraries{base::workspace_dir(root, base::workspace_blender),
                                            base::workspace_dir(root, base::workspace_max),
                                            base::shared_library_dir_under(root)};
    // The seen and allowed lists start empty for each library, so a folder linked from two
    // libraries is submitted twice.
    for (const auto& library_dir : libraries) allow_library_resources(app.asset_scope(), *data_dir, library_dir);
    return {};
}

}  // namespace vantorel::app
