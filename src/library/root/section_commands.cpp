/*
 * Lists the active workspace's custom sections and adds new ones, keeping the folder on disk and
 * the stored list in step. Creation first makes the checks that need no lock, then takes the
 * library lock and, under it, loads the store, tests for duplicates, makes the folder and writes
 * the store. The folder comes before the write, so a stop between the two leaves an unlisted
 * folder and not a listed section without one.
 */
#include "library/root/section_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "base/category_names.hpp"
#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "library/store/category_folders.hpp"
#include "library/store/category_store.hpp"
#include "library/store/library_lock.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;

// Empty, "." or "..", too long, changed by the safe-name rule, or holding "::".
bool is_valid_section_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (exceeds_tag_name_limit(name)) return false;
    // A name the rule would alter is refused, not altered, so a section never gets a name the user
    // did not type.
    if (base::sanitize_file_name(name) != name) return false;
    return name.find("::") == std::string::npos;
}

}  // namespace

ResourceSections list_local_resource_sections() { return load_resource_sections(base::active_workspace_dir()); }

std::expected<ResourceSections, std::string> create_local_resource_section(std::string_view category,
                                                                           std::string_view name,
                                                                           const base::RendererId& renderer) {
    const fs::path workspace_dir = base::active_workspace_dir();
    std::vector<std::string> enabled = base::enabled_renderers_of_workspace_folder(workspace_dir);
    // In the Blender workspace an empty list stands for "blender", so material sections can still
    // be made there. In another workspace an empty list refuses every material section.
    if (enabled.empty() && base::active_workspace() == base::workspace_blender) enabled = {"blender"};

    const auto category_value = base::Category::parse(category);
    const std::string& category_name = category_value.name();
    // Trimmed before the checks: " 木纹 " is tested, compared and stored as "木纹".
    const std::string section_name(platform::trim_unicode(name));
    if (category_name != base::category_model && category_name != base::category_material)
        return std::unexpected("请选择模型或材质。");
    if (!is_valid_section_name(section_name)) return std::unexpected("请输入有效的子分类名称，最多 6 个字。");
    // Refuses a name that parse_section already recognizes for this category, and the fixed labels
    // that are not custom sections.
    if (!parse_section(category_value, section_name).empty() ||
        section_name == base::subcategory_uncategorized || section_name == "全部" || section_name == "收藏")
        return std::unexpected("不能使用已有分类名称。");
    // Stays empty for a model section; the renderer argument is then ignored.
    std::string renderer_key;
    if (category_name == base::category_material) {
        renderer_key = renderer.family();
        if (std::find(enabled.begin(), enabled.end(), renderer_key) == enabled.end())
            return std::unexpected("请选择已启用的渲染器。");
    }

    // Waits for the lock and holds it until the return, so no other holder can change the store
    // between the load and the write below.
    auto lock = library::resource_library_lock().lock();
    if (!lock) return std::unexpected("资源正在更新，请稍后再试。");

    LocalResourceCategoryStore store = load_category_store(workspace_dir, true);
    // A category without sections gets an empty list here. The reference points into the store, so
    // the later push_back changes what is written.
    auto& list = store.sections[category_name];
    // The renderer is not compared: "Wood" made for one renderer also blocks "wood" for another
    // within the same category.
    const bool taken = std::any_of(list.begin(), list.end(), [&](const LocalResourceSection& existing) {
        return platform::equals_ignore_ascii_case(existing.name, section_name);
    });
    if (taken) return std::unexpected("这个子分类已经存在。");

    LocalResourceSection section{custom_section_id(workspace_dir, category_name, renderer_key, section_name),
                                 section_name, renderer_key};
    const auto folder = section_library_dir(workspace_dir, category_name, section);
    if (!folder) return std::unexpected("无法创建此子分类。");
    std::error_code error;
    // symlink_status does not follow links, so a dangling link at this path also counts as taken.
    if (fs::exists(fs::symlink_status(*folder, error))) return std::unexpected("已有同名文件夹，请使用其他子分类名称。");
    fs::create_directories(*folder, error);
    if (error) return std::unexpected("创建子分类失败：" + base::error_text(error));

    list.push_back(std::move(section));
    if (auto written = write_category_store(workspace_dir, store); !written) {
        std::error_code ignored;
        // remove deletes a folder only while it is empty, and parents made above stay. Its own
        // error is dropped so that the caller gets the reason the write failed.
        fs::remove(*folder, ignored);
        return std::unexpected(written.error());
    }
    return std::move(store.sections);
}

}  // namespace vantorel::library
