#include "library/category_placement.hpp"

#include <array>
#include <vector>

#include "app/file_utils.hpp"
#include "app/folder_layout.hpp"
#include "library/category_folders.hpp"
#include "library/category_sections.hpp"
#include "library/image_folder_scan.hpp"
#include "library/resource_vocabulary.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

bool last_component_is(const std::filesystem::path& dir, std::string_view word) {
    const auto name = app::path_file_name(dir);
    return name && platform::equals_ignore_ascii_case(*name, word);
}

std::optional<std::filesystem::path> category_library_dir(const std::filesystem::path& dir, std::string_view category) {
    const std::string name(platform::trim_unicode(category));
    std::filesystem::path base = dir;
    if (is_shared_category(name) && (last_component_is(dir, "max") || last_component_is(dir, "blender")))
        base = dir.has_parent_path() ? dir.parent_path() / "shared" : dir / "shared";
    if (name == "插件") return dir / "plugins";
    if (name == "HDR" || name == "HDRI") return base / "Library" / "HDR";
    if (name == "几何节点" && last_component_is(dir, "max")) return std::nullopt;
    static constexpr std::array<std::string_view, 6> named{"材质", "模型", "几何节点", "贴图", "灵感", "音效"};
    for (const auto known : named) {
        if (name == known) return base / "Library" / std::string(known);
    }
    return std::nullopt;
}

std::string section_folder_name(std::string_view category, std::string_view section) {
    const std::string canonical = normalize_category_section(category, section);
    if (canonical.empty()) return {};
    if (platform::trim_unicode(category) == "材质") {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> names{{
            {"d5", "D5"}, {"vray", "V-Ray"}, {"corona", "Corona"}, {"fstorm", "FStorm"}, {"arnold", "Arnold"},
            {"blender", "Blender"}, {"enscape", "Enscape"}, {"redshift", "Redshift"}, {"max-native", "Max 原生"}}};
        for (const auto& [id, folder] : names) {
            if (canonical == id) return std::string(folder);
        }
    }
    return app::sanitize_file_name(canonical);
}

}  // namespace

bool is_builtin_category(std::string_view name) {
    const std::string_view trimmed = platform::trim_unicode(name);
    static constexpr std::array<std::string_view, 5> common{"灵感", "贴图", "材质", "HDR", "模型"};
    for (const auto known : common) {
        if (trimmed == known) return true;
    }
    return trimmed == "几何节点" && app::active_workspace() == "blender";
}

std::optional<std::filesystem::path> resolve_section_folder(std::string_view category, std::string_view section) {
    const std::filesystem::path base = is_shared_category(category) ? app::shared_library_dir() : app::active_workspace_dir();
    if (section.starts_with("custom-")) {
        const auto sections = load_resource_sections(base);
        const auto list = sections.find(std::string(category));
        if (list == sections.end()) return std::nullopt;
        for (const auto& entry : list->second) {
            if (entry.id != section) continue;
            auto folder = category_library_dir(base, category);
            if (!folder) return std::nullopt;
            if (category == "材质" && !entry.renderer.empty()) {
                const std::string renderer_folder = section_folder_name("材质", entry.renderer);
                if (!renderer_folder.empty()) *folder /= renderer_folder;
            }
            return *folder / entry.name;
        }
        return std::nullopt;
    }
    auto folder = category_library_dir(base, category);
    if (!folder) return std::nullopt;
    const std::string name = section_folder_name(category, section);
    return name.empty() ? *folder : *folder / name;
}

FolderSectionAndSubcategory section_and_subcategory_for_folder(const std::filesystem::path& category_folder,
                                                               const std::filesystem::path& folder,
                                                               std::string_view category) {
    const auto below = relative_path_components(category_folder, folder);
    auto component = [&](std::size_t i) -> std::optional<std::string> {
        if (i < below.size()) return app::lossy_utf8(below[i]);
        return std::nullopt;
    };
    const std::string_view name = platform::trim_unicode(category);
    const auto first = component(0);
    if (name == "模型") {
        if (first) {
            if (auto section = parse_model_section(*first)) return {*section, component(1)};
        }
        return {"单体", first};
    }
    if (name == "材质") {
        if (first) {
            const std::string key = app::renderer_family_key(*first);
            if (!key.empty()) return {key, component(1)};
        }
        return {"", first};
    }
    if (name == "灵感") {
        if (first) {
            if (auto section = parse_inspiration_section(*first)) return {*section, component(1)};
        }
        return {"", first};
    }
    return {"", first};
}

}  // namespace vantorel::library
