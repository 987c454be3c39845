/*
 * Supports an import from judging the source to measuring the result. `import_item_status` rates a
 * path for a category, and `import_destination_path` picks a free target and creates its folder
 * without copying anything. The listing functions give a folder's entries in an order that does
 * not depend on the file system, and `resource_disk_size` adds up the parts that make up a
 * resource. Failures to open or list a folder come back as text in `std::expected`, except in
 * `list_dir_sorted`, which answers an empty list.
 */
#include "library/store/import_status.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/material_files.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

ImportItemStatus ready() { return {"ready", "", true}; }
// Pending and accepted are separate: a pending item with `accepted` true may go ahead with a hint,
// while false turns it down.
ImportItemStatus pending(std::string_view issue, bool accepted) { return {"pending", std::string(issue), accepted}; }

// A free path for the source in the tag folder: the plug-in folder's tag (其他 without one), else
// the section folder's tag (the section folder itself without one), else a folder named after the
// category; the folder is created.
std::expected<std::filesystem::path, std::string> destination_in(const std::filesystem::path& source, bool plugin,
                                                                 const std::optional<std::filesystem::path>& folder,
                                                                 std::string_view category,
                                                                 const base::SubcategoryName& subcategory) {
    // For the plug-in tag `tools` the target is `plugins/tools`; for a section folder `S` and the
    // same tag it is `S/tools`. Without a section folder the target is `resources/` and the
    // category, and the subcategory is not used.
    std::filesystem::path target;
    if (plugin) {
        target = workspace_plugins_dir() /
                 base::sanitize_file_name(subcategory.empty() ? std::string_view("其他") : subcategory.name());
    } else if (folder) {
        target = subcategory.empty() ? *folder : *folder / base::sanitize_file_name(subcategory.name());
    } else {
        target = base::active_workspace_dir() / "resources" / base::sanitize_file_name(category);
    }
    // The folder is opened before a free name is sought in it, and a failure ends the call with a
    // text that names the folder.
    if (auto opened = open_library_folder(target); !opened)
        return std::unexpected(library_folder_failure_text(target, opened.error()));
    const auto name = base::path_file_name(source);
    // A source path without a final name still needs a file name, so a fixed one stands in.
    const std::string safe = base::sanitize_file_name(name ? base::lossy_utf8(*name) : std::string("导入资源"));
    return unique_available_path(target / safe);
}

}  // namespace

// The category is compared exactly as passed, without trimming, so a padded name falls through to
// the last line and counts as ready.
ImportItemStatus import_item_status(const std::filesystem::path& path, std::string_view category) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    // A failed status query and a missing path get the same answer. Status follows links, so a
    // dangling link counts as missing too.
    if (error || !std::filesystem::exists(status)) return pending("路径不存在或已经被移动，请先修复路径。", false);
    const bool folder = std::filesystem::is_directory(status);
    const std::string extension = base::lowercase_extension(path);
    if (category == base::category_hdr || category == base::category_hdri) {
        // A wrong extension is only a hint here, so the file stays accepted; plug-ins and models
        // refuse it.
        if (!folder && !is_hdr_image_extension(path)) return pending("HDRI 建议使用 .hdr 或 .exr 文件。", true);
        return ready();
    }
    if (category == base::category_plugin) {
        if (folder || extension == "py" || extension == "zip") return ready();
        return pending("插件建议拖入 .zip、.py 或插件文件夹。", false);
    }
    if (category == base::category_model) {
        // A folder is taken without looking inside, although the hint asks for an archive and a
        // preview in it; a single archive must have its preview beside it.
        if (folder || (is_archive_extension(extension) && find_preview_image_beside(path))) return ready();
        return pending("模型资源请拖入包含模型压缩包和同名预览图的文件夹，或直接拖入 ZIP、7Z、RAR 等压缩包及同名 JPG/PNG 预览图。",
                       false);
    }
    if (category == base::category_material || category == base::category_geometry_nodes) {
        // This test comes before the folder test, so a folder whose name ends in `.blend` gets
        // this answer as well.
        if (extension == "blend")
            return pending("这个 .blend 可能包含多个材质或几何节点，需要后续选择 datablock。", true);
        if (!folder) return ready();
        // An error during this test counts as no `meta.json`; the folder is then still accepted,
        // but pending.
        if (std::filesystem::is_regular_file(path / "meta.json", error)) return ready();
        return pending("文件夹没有 meta.json，已作为待处理资源导入，稍后可补全规则。", true);
    }
    return ready();
}

std::expected<std::vector<std::filesystem::directory_entry>, std::string> read_dir_sorted(
    const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::unexpected(error.message());
    // Each sort key is made once: a folder may hold a hundred thousand entries.
    std::vector<std::pair<std::optional<std::string>, std::filesystem::directory_entry>> keyed;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        // An error partway ends the listing, and the entries read until then are still sorted and
        // returned. Only a folder that cannot be opened gives an error.
        if (error) break;
        auto name = base::path_file_name(it->path());
        keyed.emplace_back(name ? std::optional<std::string>(base::lossy_utf8(*name)) : std::nullopt, *it);
    }
    // Names compare byte by byte, so `B` comes before `a` and `10` before `2`; an entry without a
    // name comes first. The sort is stable because names with different invalid bytes can give the
    // same replaced text, and such entries keep their listing order.
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::filesystem::directory_entry> entries;
    entries.reserve(keyed.size());
    for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
    return entries;
}

// A folder that cannot be opened gives the same empty list as an empty one; a caller that must
// tell them apart needs `read_dir_sorted`.
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    auto entries = read_dir_sorted(folder);
    if (!entries) return paths;
    paths.reserve(entries->size());
    for (const auto& entry : *entries) paths.push_back(entry.path());
    return paths;
}

std::filesystem::path workspace_plugins_dir() { return base::active_workspace_dir() / "plugins"; }

std::expected<std::filesystem::path, std::string> import_destination_path(const std::filesystem::path& source,
                                                                          std::string_view category,
                                                                          std::string_view section,
                                                                          std::string_view subcategory) {
    const bool plugin = category == base::category_plugin;
    // Plug-ins have their own folder, so the section is not looked up for them.
    return destination_in(source, plugin, plugin ? std::nullopt : resolve_section_folder(category, section), category,
                          base::SubcategoryName::parse(subcategory));
}

// Works like the text form above, but takes names that are already parsed, so the subcategory is
// not parsed again.
std::expected<std::filesystem::path, std::string> import_destination_path(const std::filesystem::path& source,
                                                                          const base::Category& category,
                                                                          const base::Section& section,
                                                                          const base::SubcategoryName& subcategory) {
    const bool plugin = category == base::category_plugin;
    return destination_in(source, plugin, plugin ? std::nullopt : resolve_section_folder(category, section),
                          category.name(), subcategory);
}

std::uint64_t resource_disk_size(const std::filesystem::path& path, std::string_view category) {
    // Only a material that is a material file has companions to add; any other resource, also a
    // .blend material, is measured by its own path alone.
    if (category != base::category_material || !is_material_file_extension(base::lowercase_extension(path)))
        return path_total_size(path);
    std::vector<std::filesystem::path> parts{path};
    if (auto preview = find_preview_image_beside(path)) parts.push_back(*preview);
    for (auto& dir : material_texture_dirs(path)) parts.push_back(std::move(dir));
    std::set<std::string> counted;
    std::uint64_t total = 0;
    for (const auto& part : parts) {
        // A part counts once per canonical path. With a file of 2000 bytes, a preview of 300 and a
        // texture folder of 5000 reached under two spellings, the total is 7300, not 12300.
        if (counted.insert(base::canonical_slash_path(part)).second) total += path_total_size(part);
    }
    return total;
}

}  // namespace vantorel::library
