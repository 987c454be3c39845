#include "library/store/category_sections.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "base/path_segments.hpp"
#include "base/renderer_ids.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/category_store.hpp"
#include "library/store/file_records.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/guarded.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;

// Last-write time, size and identity of a store file. Store files are replaced by a rename, so a
// rewrite of equal size within one timestamp tick still shows as another inode.
struct FileSignature {
    long long seconds = 0;
    long nanoseconds = 0;
    long long size = 0;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileSignature&) const = default;
};

struct CachedSections {
    std::optional<FileSignature> signature;
    ResourceSections sections;
};

Guarded<std::map<std::string, CachedSections>>& resource_sections_cache() {
    static Guarded<std::map<std::string, CachedSections>> cache;
    return cache;
}

std::atomic<std::uint64_t>& store_reads() {
    static std::atomic<std::uint64_t> reads{0};
    return reads;
}

std::optional<FileSignature> file_signature(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileSignature{static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec,
                         static_cast<long long>(info.st_size), static_cast<unsigned long long>(info.st_dev),
                         static_cast<unsigned long long>(info.st_ino)};
}

ResourceSections read_sections(const fs::path& store_path) {
    store_reads().fetch_add(1);
    auto text = base::read_optional_text_file(store_path);
    if (!text || !*text) return {};
    auto store = json::from_text<LocalResourceCategoryStore>(**text);
    if (!store) return {};
    return std::move(store->sections);
}

// The folder that holds `dir`; none for a path without a parent.
std::optional<fs::path> parent_folder(const fs::path& dir) {
    fs::path path = dir;
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    if (!path.has_relative_path()) return std::nullopt;
    return path.parent_path();
}

// Empty, "." or "..", too long, changed by the safe-name rule, or holding "::".
bool is_valid_section_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (exceeds_tag_name_limit(name)) return false;
    if (base::sanitize_file_name(name) != name) return false;
    return name.find("::") == std::string::npos;
}

}  // namespace

std::string normalize_category_section(std::string_view category, std::string_view section) {
    const std::string_view name = base::trim_unicode_whitespace(category);
    if ((name == base::category_model || name == base::category_material) && section.starts_with("custom-"))
        return std::string(section);
    if (name == base::category_model) return parse_model_section(section).value_or("");
    if (name == base::category_material) return base::renderer_family_key(section);
    if (name == base::category_inspiration) return parse_inspiration_section(section).value_or("");
    return {};
}

base::Section parse_section(const base::Category& category, std::string_view section) {
    return base::Section::canonical(normalize_category_section(category.name(), section));
}

ResourceSections load_resource_sections(const fs::path& library_dir) {
    const fs::path store_path = base::resource_categories_path(library_dir);
    const std::optional<FileSignature> signature = file_signature(store_path);
    // A holder that failed midway leaves the map as it was; the cache goes on with it.
    auto cache = resource_sections_cache().lock_ignoring_poison();
    const std::string key = store_path.native();
    if (const auto found = cache->find(key); found != cache->end() && found->second.signature == signature) {
        return found->second.sections;
    }
    ResourceSections sections = read_sections(store_path);
    (*cache)[key] = CachedSections{signature, sections};
    return sections;
}

std::uint64_t resource_sections_file_reads() { return store_reads().load(); }

std::optional<LocalResourceSection> find_custom_section(std::string_view category, std::string_view section_id) {
    const auto sections = load_resource_sections(base::active_workspace_dir());
    const auto list = sections.find(std::string(category));
    if (list == sections.end()) return std::nullopt;
    for (const auto& section : list->second) {
        if (section.id == section_id) return section;
    }
    return std::nullopt;
}

std::string custom_section_id(const fs::path& workspace_dir, std::string_view category, std::string_view renderer,
                              std::string_view name) {
    fs::path path = workspace_dir;
    for (const std::string_view part : {category, renderer, name}) {
        if (!part.empty()) path /= std::string(part);
    }
    return path_resource_id("custom", path);
}

std::optional<SectionMatch> match_section_for_folder(const fs::path& category_folder, const fs::path& path,
                                                     std::string_view category) {
    const auto library_parent = parent_folder(category_folder);
    if (!library_parent) return std::nullopt;
    const auto library_dir = parent_folder(*library_parent);
    if (!library_dir) return std::nullopt;
    const std::vector<std::string> components = base::relative_path_segments(category_folder, path);
    const ResourceSections sections = load_resource_sections(*library_dir);
    const auto list = sections.find(std::string(category));
    if (list == sections.end() || list->second.empty()) return std::nullopt;
    const bool material = platform::trim_unicode(category) == base::category_material;
    const std::size_t matched = material ? 2 : 1;
    if (components.size() < matched) return std::nullopt;
    for (const auto& section : list->second) {
        const bool hit = material ? base::renderer_family_key(components[0]) == section.renderer &&
                                        components[1] == section.name
                                  : components[0] == section.name;
        if (!hit) continue;
        SectionMatch match{section, std::nullopt};
        if (components.size() > matched) match.component = components[matched];
        return match;
    }
    return std::nullopt;
}

std::optional<SectionMatch> find_section_for_library_path(const fs::path& path, std::string_view category) {
    std::optional<fs::path> folder = path;
    while (folder) {
        const auto parent = parent_folder(*folder);
        if (parent && base::path_file_name(*folder) == std::string(category) &&
            base::path_file_name(*parent) == std::string("Library")) {
            if (auto match = match_section_for_folder(*folder, path, category)) return match;
        }
        folder = parent;
    }
    return std::nullopt;
}

std::expected<void, std::string> check_material_section_renderer(const std::vector<LocalResourceFile>& records,
                                                                 std::string_view category, std::string_view section) {
    if (platform::trim_unicode(category) != base::category_material || section.empty()) return {};
    std::string target;
    if (section.starts_with("custom-")) {
        const auto custom = find_custom_section(base::category_material, section);
        if (!custom) return std::unexpected("子分类不存在，请重新选择。");
        target = custom->renderer;
    } else {
        target = base::renderer_family_key(section);
    }
    for (const auto& record : records) {
        if (base::renderer_family_key(resource_renderer_key(record)) != target) {
            return std::unexpected("此子分类仅接收 " + section_folder_name(base::category_material, target) +
                                   " 材质，请选择对应渲染器的子分类。");
        }
    }
    return {};
}

ResourceSections list_local_resource_sections() { return load_resource_sections(base::active_workspace_dir()); }

std::expected<ResourceSections, std::string> create_local_resource_section(std::string_view category,
                                                                           std::string_view name,
                                                                           const base::RendererId& renderer) {
    const fs::path workspace_dir = base::active_workspace_dir();
    std::vector<std::string> enabled = base::enabled_renderers_of_workspace_folder(workspace_dir);
    if (enabled.empty() && base::active_workspace() == base::workspace_blender) enabled = {"blender"};

    const auto category_value = base::Category::parse(category);
    const std::string& category_name = category_value.name();
    const std::string section_name(platform::trim_unicode(name));
    if (category_name != base::category_model && category_name != base::category_material)
        return std::unexpected("请选择模型或材质。");
    if (!is_valid_section_name(section_name)) return std::unexpected("请输入有效的子分类名称，最多 6 个字。");
    if (!parse_section(category_value, section_name).empty() ||
        section_name == base::subcategory_uncategorized || section_name == "全部" || section_name == "收藏")
        return std::unexpected("不能使用已有分类名称。");
    std::string renderer_key;
    if (category_name == base::category_material) {
        renderer_key = renderer.family();
        if (std::find(enabled.begin(), enabled.end(), renderer_key) == enabled.end())
            return std::unexpected("请选择已启用的渲染器。");
    }

    auto lock = library::resource_library_lock().lock();
    if (!lock) return std::unexpected("资源正在更新，请稍后再试。");

    LocalResourceCategoryStore store = load_category_store(workspace_dir, true);
    auto& list = store.sections[category_name];
    const bool taken = std::any_of(list.begin(), list.end(), [&](const LocalResourceSection& existing) {
        return platform::equals_ignore_ascii_case(existing.name, section_name);
    });
    if (taken) return std::unexpected("这个子分类已经存在。");

    LocalResourceSection section{custom_section_id(workspace_dir, category_name, renderer_key, section_name),
                                 section_name, renderer_key};
    const auto folder = section_library_dir(workspace_dir, category_name, section);
    if (!folder) return std::unexpected("无法创建此子分类。");
    std::error_code error;
    if (fs::exists(fs::symlink_status(*folder, error))) return std::unexpected("已有同名文件夹，请使用其他子分类名称。");
    fs::create_directories(*folder, error);
    if (error) return std::unexpected("创建子分类失败：" + base::error_text(error));

    list.push_back(std::move(section));
    if (auto written = write_category_store(workspace_dir, store); !written) {
        std::error_code ignored;
        fs::remove(*folder, ignored);
        return std::unexpected(written.error());
    }
    return std::move(store.sections);
}

}  // namespace vantorel::library
