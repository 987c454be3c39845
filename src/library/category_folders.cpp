#include "library/category_folders.hpp"

#include <array>
#include <utility>

#include "base/file_utils.hpp"
#include "library/category_sections.hpp"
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
    if (!dir.has_relative_path()) return std::nullopt;
    return dir.parent_path();
}

}  // namespace

bool is_shared_category(std::string_view category) {
    static constexpr std::array<std::string_view, 5> shared{"HDR", "HDRI", "贴图", "音效", "灵感"};
    const std::string_view trimmed = platform::trim_unicode(category);
    for (const auto name : shared)
        if (trimmed == name) return true;
    return false;
}

std::optional<fs::path> category_library_dir(const fs::path& dir, std::string_view category) {
    const std::string name(platform::trim_unicode(category));
    if (name == "插件") return dir / "plugins";
    fs::path base = dir;
    if (is_shared_category(name) && (last_component_is(dir, "max") || last_component_is(dir, "blender"))) {
        const auto parent = parent_of(dir);
        base = parent ? *parent / "shared" : dir / "shared";
    }
    if (name == "HDR" || name == "HDRI") return base / "Library" / "HDR";
    if (name == "几何节点" && last_component_is(dir, "max")) return std::nullopt;
    static constexpr std::array<std::string_view, 6> named{"材质", "模型", "几何节点", "贴图", "灵感", "音效"};
    for (const auto known : named) {
        if (name == known) return base / "Library" / std::string(known);
    }
    return std::nullopt;
}

std::vector<fs::path> category_library_dirs(const fs::path& dir, std::string_view category) {
    std::vector<fs::path> dirs;
    if (auto folder = category_library_dir(dir, category)) dirs.push_back(std::move(*folder));
    if (last_component_is(dir, "max") && platform::trim_unicode(category) == "模型")
        dirs.push_back(dir / "Library" / "Models");
    return dirs;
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
    return base::sanitize_file_name(canonical);
}

std::optional<fs::path> section_library_dir(const fs::path& dir, std::string_view category,
                                            const LocalResourceSection& section) {
    auto folder = category_library_dir(dir, category);
    if (!folder) return std::nullopt;
    if (category == "材质" && !section.renderer.empty()) {
        if (const std::string renderer_folder = section_folder_name("材质", section.renderer); !renderer_folder.empty())
            *folder /= renderer_folder;
    }
    return *folder / section.name;
}

}  // namespace vantorel::library
