/*
 * Checks how custom sections are created under the categories 模型 and 材质, and how paths and records
 * are later matched to them. A successful create makes a folder in the workspace's Library, saves
 * the section and answers the saved map; a refused or failed one must leave no new section or
 * folder behind. Material sections also carry a renderer, which has to be enabled for the active
 * workspace, so some tests rewrite the settings between calls. The ids answered by a create are
 * then used for the renderer check.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "library/root/section_commands.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/category_store.hpp"
#include "library/store/library_lock.hpp"
#include "records/json_codec.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::LibrarySandbox;

// Settings naming the sandbox's root, the active workspace and the enabled renderers of one
// workspace.
void write_settings(LibrarySandbox& sandbox, const std::string& workspace, const std::vector<std::string>& renderers) {
    // The sandbox and the settings file have to name the same workspace, so both are set here. The
    // file is written from fresh settings, so renderers given in an earlier call are not carried
    // over.
    sandbox.set_active_workspace(workspace);
    ManagerSettings settings;
    settings.root_directory = sandbox.library_root().string();
    settings.active_workspace = workspace;
    settings.enabled_renderers_by_workspace[workspace] = renderers;
    ConfigSandbox::write(sandbox.config().config_dir() / "settings.json", serialize_manager_settings_pretty(settings));
}

// The path is hashed as text with forward slashes and need not exist. The id is "custom-" followed
// by the first 16 hex digits of the SHA-256.
std::string expected_id(const fs::path& path) {
    return "custom-" + base::bytes_sha256_hex(path.generic_string()).substr(0, 16);
}

// Reduces a create to one text, "ok" or the error message, so table rows can be compared directly.
// A missing renderer is parsed as an empty text.
std::string create_error(std::string_view category, std::string_view name, std::optional<std::string> renderer) {
    auto created = create_local_resource_section(category, name, base::RendererId::parse(renderer.value_or("")));
    return created ? std::string("ok") : created.error();
}

TEST(CustomSections, IdFolderAndAnswer) {
    LibrarySandbox sandbox("max");
    const fs::path w = sandbox.make_workspace("max");

    auto created = create_local_resource_section(" 材质 ", " 木纹 ", base::RendererId::parse("V-Ray"));
    ASSERT_TRUE(created.has_value()) << created.error();
    // This refers into the map held by created, so it must not be used once created is assigned
    // again below.
    const LocalResourceSection& vray = created->at("材质").at(0);
    // The id and the folder come from different paths. The id uses 材质/vray/木纹 with the renderer's
    // key and without Library, while the folder is Library/材质/V-Ray/木纹 with its display name.
    // Changing the first form would change the ids of existing sections.
    EXPECT_EQ(vray.id, expected_id(w / "材质/vray/木纹"));
    EXPECT_EQ(vray.name, "木纹");
    EXPECT_EQ(vray.renderer, "vray");
    EXPECT_TRUE(fs::is_directory(w / "Library/材质/V-Ray/木纹"));

    created = create_local_resource_section("模型", "家具", base::RendererId());
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->at("模型").at(0).id, expected_id(w / "模型/家具"));
    EXPECT_EQ(created->at("模型").at(0).renderer, "");
    EXPECT_TRUE(fs::is_directory(w / "Library/模型/家具"));

    created = create_local_resource_section("材质", "石头", base::RendererId::parse("corona"));
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_TRUE(fs::is_directory(w / "Library/材质/Corona/石头"));
    // The answer is the saved map, in creation order within a category.
    EXPECT_EQ(vantorel::json::to_compact(*created), vantorel::json::to_compact(load_resource_sections(w)));
    EXPECT_EQ(created->at("材质").size(), 2u);
    EXPECT_EQ(vantorel::json::to_compact(list_local_resource_sections()), vantorel::json::to_compact(*created));
}

TEST(CustomSections, RefusedInputs) {
    LibrarySandbox sandbox("max");
    const fs::path w = sandbox.make_workspace("max");
    // A folder on disk with no section saved for it. It has its own refusal, separate from the one
    // for a name that a section already holds.
    fs::create_directories(w / "Library/模型/已有");
    ASSERT_EQ(create_error("模型", "Foo", std::nullopt), "ok");
    ASSERT_EQ(create_error("材质", "foo", "vray"), "ok");  // another category: allowed

    const std::string name_message = "请输入有效的子分类名称，最多 6 个字。";
    struct Case {
        std::string category;
        std::string name;
        std::optional<std::string> renderer;
        std::string message;
    };
    // Section names are compared without case inside one category: foo meets Foo in 模型, and FOO
    // for corona meets foo for vray in 材质. The seven-character name is one over the limit of six.
    // The row with fstorm fails because that renderer isn't enabled, while corona gets past that
    // check and fails on the duplicate name.
    const std::vector<Case> cases{
        {"插件", "x", std::nullopt, "请选择模型或材质。"},
        {"我的", "x", std::nullopt, "请选择模型或材质。"},
        {"模型", "", std::nullopt, name_message},
        {"模型", "..", std::nullopt, name_message},
        {"模型", "abc.", std::nullopt, name_message},
        {"模型", "a:b", std::nullopt, name_message},
        {"模型", "a::b", std::nullopt, name_message},
        {"模型", "七个字的名字啊", std::nullopt, name_message},
        {"模型", "场景", std::nullopt, "不能使用已有分类名称。"},
        {"模型", "scene", std::nullopt, "不能使用已有分类名称。"},
        {"模型", "single", std::nullopt, "不能使用已有分类名称。"},
        {"材质", "vr", "vray", "不能使用已有分类名称。"},
        {"模型", "收藏", std::nullopt, "不能使用已有分类名称。"},
        {"模型", "全部", std::nullopt, "不能使用已有分类名称。"},
        {"模型", "未分类", std::nullopt, "不能使用已有分类名称。"},
        {"材质", "x", "fstorm", "请选择已启用的渲染器。"},
        {"材质", "x", std::nullopt, "请选择已启用的渲染器。"},
        {"模型", "foo", std::nullopt, "这个子分类已经存在。"},
        {"材质", "FOO", "corona", "这个子分类已经存在。"},  // across renderers of one category
        {"模型", "已有", std::nullopt, "已有同名文件夹，请使用其他子分类名称。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(create_error(c.category, c.name, c.renderer), c.message) << c.category << " " << c.name;
    // Foo from the setup is still the single section of 模型, so none of the refused rows was saved
    // there.
    EXPECT_EQ(load_resource_sections(w).at("模型").size(), 1u);

    // The blender workspace without enabled renderers takes sections of the renderer blender.
    write_settings(sandbox, "blender", {});
    EXPECT_EQ(create_error("材质", "x", "vray"), "请选择已启用的渲染器。");
    EXPECT_EQ(create_error("材质", "x", "blender"), "ok");
    // Once vray is enabled for blender, the renderer refused a few lines above is accepted.
    write_settings(sandbox, "blender", {"vray"});
    EXPECT_EQ(create_error("材质", "y", "vray"), "ok");
}

TEST(CustomSections, FailedStoreWriteRemovesTheNewFolder) {
    LibrarySandbox sandbox("max");
    const fs::path w = sandbox.make_workspace("max");
    // A regular file takes the name profiles, so no folder can be made there and saving the
    // section fails.
    ConfigSandbox::write(w / "profiles", "not a folder");
    EXPECT_NE(create_error("模型", "家具", std::nullopt), "ok");
    // The section's folder must be gone after the failure, or the next attempt with this name
    // would be refused because of an existing folder. The blocking file itself has to stay as it
    // was.
    EXPECT_FALSE(fs::exists(w / "Library/模型/家具"));
    EXPECT_TRUE(fs::is_regular_file(w / "profiles"));
}

// The workspace is made before the lock is poisoned, so the refusal comes from the create itself.
// The child exits with 0 only if the message matches and no folder was made.
TEST(CustomSections, PoisonedLibraryLock) {
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(
        {
            LibrarySandbox sandbox("max");
            const fs::path w = sandbox.make_workspace("max");
            library::resource_library_lock().poison_for_test();
            const bool refused = create_error("模型", "家具", std::nullopt) == "资源正在更新，请稍后再试。";
            std::_Exit(refused && !fs::exists(w / "Library/模型/家具") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CustomSections, PathsAndRenderersOfSections) {
    LibrarySandbox sandbox("max");
    const fs::path w = sandbox.make_workspace("max");
    auto created = create_local_resource_section("材质", "石头", base::RendererId::parse("vray"));
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string vray_id = created->at("材质").at(0).id;
    created = create_local_resource_section("材质", "木纹", base::RendererId::parse("corona"));
    ASSERT_TRUE(created.has_value()) << created.error();
    // Index 1 is the corona section, because sections of one category keep their creation order
    // across renderers.
    const std::string corona_id = created->at("材质").at(1).id;

    const fs::path materials = w / "Library/材质";
    // The file is never created; matching works on the path alone. Below the section's folder 石头,
    // the first folder, 砖, becomes the component and x.vrmat is left out.
    const fs::path file = materials / "V-Ray/石头/砖/x.vrmat";
    auto match = match_section_for_folder(materials, file, "材质");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->section.id, vray_id);
    EXPECT_EQ(match->component, "砖");
    // The section's folder itself matches with no component below it.
    match = match_section_for_folder(materials, materials / "V-Ray/石头", "材质");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->component, std::nullopt);
    // 石头 was created for vray, so the same name under Corona doesn't match. The renderer's folder
    // is part of the match.
    EXPECT_FALSE(match_section_for_folder(materials, materials / "Corona/石头/砖/x.vrmat", "材质").has_value());
    EXPECT_FALSE(match_section_for_folder(materials, materials / "V-Ray/其他/砖", "材质").has_value());

    match = find_section_for_library_path(file, "材质");
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(match->section.id, vray_id);
    EXPECT_EQ(match->component, "砖");
    // The path ends like a valid one but lies outside the workspace's Library, so no section is
    // found.
    EXPECT_FALSE(find_section_for_library_path(w / "elsewhere/材质/V-Ray/石头/砖/x", "材质").has_value());

    LocalResourceFile vray_material;
    vray_material.category = "材质";
    vray_material.renderer = "vray";
    // The target may be given as a section id or as a renderer name. The vray material is accepted
    // by its own renderer in both forms, with an empty target, and under 模型 even with the corona
    // id.
    EXPECT_TRUE(check_material_section_renderer({vray_material}, "材质", vray_id).has_value());
    EXPECT_TRUE(check_material_section_renderer({vray_material}, "材质", "V-Ray").has_value());
    EXPECT_TRUE(check_material_section_renderer({vray_material}, "模型", corona_id).has_value());
    EXPECT_TRUE(check_material_section_renderer({vray_material}, "材质", "").has_value());
    EXPECT_EQ(check_material_section_renderer({vray_material}, "材质", corona_id).error(),
              "此子分类仅接收 Corona 材质，请选择对应渲染器的子分类。");
    EXPECT_EQ(check_material_section_renderer({vray_material}, "材质", "corona").error(),
              "此子分类仅接收 Corona 材质，请选择对应渲染器的子分类。");
    // The id has the right form but belongs to no saved section, so it gets its own message
    // instead of the one about the renderer.
    EXPECT_EQ(check_material_section_renderer({vray_material}, "材质", "custom-0000000000000000").error(),
              "子分类不存在，请重新选择。");
}

}  // namespace
