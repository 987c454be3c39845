/*
 * Turns a category and a section into folder paths by path arithmetic alone. The text overloads
 * parse their words and hand over to the typed ones, which hold the rules. section_library_dir
 * builds on both results: the category folder first, then a renderer folder, then the section's
 * name. A category without a folder gives none, and that answer is passed on to the caller.
 */
#include "library/store/category_folders.hpp"

#include <array>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "library/store/category_sections.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

bool last_component_is(const fs::path& dir, std::string_view word) {
    const auto name = base::path_file_name(dir);
    return name && platform::equals_ignore_ascii_case(*name, word);
}

// The folder that holds `dir` ("" for a single relative name); none for "/" and "".
std::optional<fs::path> parent_of(fs::path dir) {
    // "a/max/" names the folder max, whose parent is a.
    while (dir.has_relative_path() && dir.filename().empty()) dir = dir.parent_path();
    // An empty path or a bare root has no component to climb from. A single name such as "max"
    // does, and its parent is the empty path.
    if (!dir.has_relative_path()) return std::nullopt;
    return dir.parent_path();
}

}  // namespace

bool is_shared_category(std::string_view category) { return is_shared_category(base::Category::parse(category)); }

bool is_shared_category(const base::Category& category) {
    for (const auto name : base::shared_categories)
        if (category == name) return true;
    return false;
}

std::optional<fs::path> category_library_dir(const fs::path& dir, std::string_view category) {
    return category_library_dir(dir, base::Category::parse(category));
}

std::optional<fs::path> category_library_dir(const fs::path& dir, const base::Category& category) {
    const std::string& name = category.name();
    // Decided before the shared redirect, and placed beside the Library folder, not in it.
    if (name == base::category_plugin) return dir / "plugins";
    fs::path library_parent = dir;
    if (is_shared_category(category) &&
        (last_component_is(dir, base::workspace_max) || last_component_is(dir, base::workspace_blender))) {
        // Shared resources sit next to the workspaces: 贴图 asked for "/lib/max" ends at
        // "/lib/shared/Library/贴图". A relative "max" has an empty parent, which gives
        // "shared/Library/贴图".
        const auto parent = parent_of(dir);
        library_parent = parent ? *parent / "shared" : dir / "shared";
    }
    // Both spellings lead to one folder, so this runs before the table, whose entries are their
    // own folder names.
    if (name == base::category_hdr || name == base::category_hdri)
        return library_parent / "Library" / std::string(base::category_hdr);
    // Has to stand before the table lookup, which would otherwise find the category and return a
    // folder.
    if (name == base::category_geometry_nodes && last_component_is(dir, base::workspace_max)) return std::nullopt;
    static constexpr std::array<std::string_view, 6> named{
        base::category_material, base::category_model,       base::category_geometry_nodes,
        base::category_texture,  base::category_inspiration, base::category_audio,
    };
    for (const auto known : named) {
        if (name == known) return library_parent / "Library" / std::string(known);
    }
    return std::nullopt;
}

std::vector<fs::path> category_library_dirs(const fs::path& dir, std::string_view category) {
    std::vector<fs::path> dirs;
    // The current folder goes in first, so a caller that takes the first entry gets it and not the
    // older one.
    if (auto folder = category_library_dir(dir, category)) dirs.push_back(std::move(*folder));
    if (last_component_is(dir, base::workspace_max) && platform::trim_unicode(category) == base::category_model)
        dirs.push_back(dir / "Library" / "Models");
    return dirs;
}

std::string section_folder_name(std::string_view category, std::string_view section) {
    const auto name = base::Category::parse(category);
    return section_folder_name(name, parse_section(name, section));
}

std::string section_folder_name(const base::Category& category, const base::Section& section) {
    const std::string& canonical = section.word();
    // An empty name tells the caller that the section has no folder of its own;
    // resolve_section_folder then stays in the category folder.
    if (canonical.empty()) return {};
    if (category == base::category_material) {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> names{{
            {"d5", "D5"}, {"vray", "V-Ray"}, {"corona", "Corona"}, {"fstorm", "FStorm"}, {"arnold", "Arnold"},
            {"blender", "Blender"}, {"enscape", "Enscape"}, {"redshift", "Redshift"}, {"max-native", "Max 原生"}}};
        // Only ids whose folder is spelled differently from the id need a row; an id not listed
        // falls through to the sanitized word below.
        for (const auto& [id, folder] : names) {
            if (canonical == id) return std::string(folder);
        }
    }
    return base::sanitize_file_name(canonical);
}

std::optional<fs::path> section_library_dir(const fs::path& dir, std::string_view category,
                                            const LocalResourceSection& section) {
    auto folder = category_library_dir(dir, category);
    if (!folder) return std::nullopt;
    // Adds the renderer level: a 材质 section named Wood with renderer "vray" ends at
    // Library/材质/V-Ray/Wood, and without a renderer at Library/材质/Wood.
    if (category == base::category_material && !section.renderer.empty()) {
        if (const std::string renderer_folder = section_folder_name(base::category_material, section.renderer);
            !renderer_folder.empty())
            *folder /= renderer_folder;
    }
    return *folder / section.name;
}

}  // namespace vantorel::library
