/*
 * Answers placement questions for the library in use, in both directions. Going from a category
 * and section to a folder, a custom id is looked up among the stored sections, while any other
 * section becomes a folder name below the category folder. Going from a folder back to a section,
 * stored custom sections are tried first and the words in the path after them. Each lookup asks
 * for the active workspace or shared folder anew, so no path is kept here between calls.
 */
#include "library/store/category_placement.hpp"

#include <array>
#include <vector>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "base/renderer_ids.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

// The folder of the custom section with exactly that id among the sections stored under exactly
// that category, in the library that holds the category.
std::optional<std::filesystem::path> custom_section_folder(std::string_view category, std::string_view id) {
    // The same folder serves as the store to read and as the root of the result, so a section is
    // never looked up in one library and placed in another.
    const std::filesystem::path base = is_shared_category(category) ? base::shared_library_dir() : base::active_workspace_dir();
    const auto sections = load_resource_sections(base);
    const auto list = sections.find(std::string(category));
    if (list == sections.end()) return std::nullopt;
    for (const auto& entry : list->second) {
        // The first entry with the id decides; its stored renderer and name, not the id, make up
        // the path.
        if (entry.id == id) return section_library_dir(base, category, entry);
    }
    return std::nullopt;
}

}  // namespace

bool is_builtin_category(std::string_view name) {
    const std::string_view trimmed = platform::trim_unicode(name);
    static constexpr std::array<std::string_view, 5> common{base::category_inspiration, base::category_texture,
                                                            base::category_material, base::category_hdr,
                                                            base::category_model};
    for (const auto known : common) {
        if (trimmed == known) return true;
    }
    // Built in for one workspace only, so the answer for this category changes with the active
    // workspace.
    return trimmed == base::category_geometry_nodes && base::active_workspace() == base::workspace_blender;
}

std::optional<std::filesystem::path> active_category_library_dir(std::string_view category) {
    return category_library_dir(base::active_workspace_dir(), category);
}

std::optional<std::filesystem::path> resolve_section_folder(std::string_view category, std::string_view section) {
    // A custom section is looked up under the category as given, untrimmed.
    if (section.starts_with("custom-")) return custom_section_folder(category, section);
    // Custom ids had to be caught on the raw text: normalize_category_section keeps them for 模型
    // and 材质 only, and for another category the id would be lost here and the plain category
    // folder returned.
    const auto name = base::Category::parse(category);
    return resolve_section_folder(name, parse_section(name, section));
}

std::optional<std::filesystem::path> resolve_section_folder(const base::Category& category,
                                                            const base::Section& section) {
    if (section.is_custom_id()) return custom_section_folder(category.name(), section.word());
    const std::filesystem::path base = is_shared_category(category) ? base::shared_library_dir() : base::active_workspace_dir();
    auto folder = category_library_dir(base, category);
    if (!folder) return std::nullopt;
    const std::string name = section_folder_name(category, section);
    // A category without section words, such as 贴图, gets an empty name for any section that is not
    // custom, and so its own folder.
    return name.empty() ? *folder : *folder / name;
}

std::string section_renderer(std::string_view category, std::string_view section) {
    // A custom section without a renderer falls through to normalization, which hands the id back
    // unchanged for 模型 and 材质.
    if (auto custom = find_custom_section(category, section); custom && !custom->renderer.empty())
        return custom->renderer;
    return normalize_category_section(category, section);
}

std::string section_renderer(const base::Category& category, const base::Section& section) {
    if (auto custom = find_custom_section(category.name(), section.word()); custom && !custom->renderer.empty())
        return custom->renderer;
    // The section is canonical already, so its word needs no second normalization.
    return section.word();
}

FolderSectionAndSubcategory section_and_subcategory_for_folder(const std::filesystem::path& category_folder,
                                                               const std::filesystem::path& folder,
                                                               std::string_view category) {
    // A custom section whose folder holds the folder wins over the section words.
    if (auto custom = match_section_for_folder(category_folder, folder, category))
        return {custom->section.id, std::move(custom->component)};
    const auto below = relative_path_components(category_folder, folder);
    // Reads past the end give none, which is how the category folder itself comes out without a
    // subcategory.
    auto component = [&](std::size_t i) -> std::optional<std::string> {
        if (i < below.size()) return base::lossy_utf8(below[i]);
        return std::nullopt;
    };
    const std::string_view name = platform::trim_unicode(category);
    const auto first = component(0);
    if (name == base::category_model) {
        if (first) {
            // 模型/场景/Kitchen gives section 场景 and subcategory Kitchen.
            if (auto section = parse_model_section(*first)) return {*section, component(1)};
        }
        // Without a section word the first component moves up to be the subcategory: 模型/Chairs
        // gives 单体 and Chairs. Only 模型 has such a default section; the branches below leave it
        // empty.
        return {std::string(base::section_single), first};
    }
    if (name == base::category_material) {
        if (first) {
            const std::string key = base::renderer_family_key(*first);
            // The family key is returned, not the folder's spelling. An empty key means that the
            // component names no renderer family, and it then counts as the subcategory.
            if (!key.empty()) return {key, component(1)};
        }
        return {"", first};
    }
    if (name == base::category_inspiration) {
        if (first) {
            if (auto section = parse_inspiration_section(*first)) return {*section, component(1)};
        }
        return {"", first};
    }
    // Components deeper than the subcategory are dropped, here as in the branches above.
    return {"", first};
}

}  // namespace vantorel::library
