#include "comfyui/python_locations.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "comfyui/path_keys.hpp"
#include "fakes/comfyui_trees.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

ComfyUiInstallation with_python(const std::optional<fs::path>& python, const fs::path& comfyui_root = {}) {
    ComfyUiInstallation installation;
    installation.comfyui_root = comfyui_root.string();
    if (python) installation.python_executable = python->string();
    return installation;
}

// An executable script, as a virtual environment's or a portable build's Python would be here.
fs::path runnable(ScratchDir& dir, const std::string& relative) {
    const auto path = dir.write(relative, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

TEST(KeepFirstExistingFile, ACandidateIsTriedOnce) {
    ScratchDir dir;
    const auto python = dir.write("a/python3", "");
    fs::create_directories(dir / "folder");
    std::unordered_set<std::string> seen;
    EXPECT_EQ(keep_first_existing_file(seen, dir / "missing"), std::nullopt);
    EXPECT_EQ(keep_first_existing_file(seen, dir / "folder"), std::nullopt);  // not a file
    EXPECT_EQ(keep_first_existing_file(seen, python), python);
    EXPECT_EQ(keep_first_existing_file(seen, python), std::nullopt);  // seen before, though it exists
    EXPECT_EQ(seen.size(), 3u);

    // Two candidate folders written alike give one try of each path.
    std::unordered_set<std::string> venv_seen;
    EXPECT_EQ(collect_venv_python_candidates({dir / "a", (dir / "a").string()}, venv_seen), std::nullopt);
    EXPECT_EQ(venv_seen.size(), 4u);
    std::unordered_set<std::string> portable_seen{path_compare_key(dir / "p" / "python_embeded" / "bin" / "python3")};
    const auto second = runnable(dir, "p/python_embedded/bin/python3");
    runnable(dir, "p/python_embeded/bin/python3");
    EXPECT_EQ(collect_portable_python_candidates({dir / "p"}, portable_seen), second);
}

TEST(CollectPythonCandidates, TheFoldersInOrderThenTheNamesInOrder) {
    ScratchDir dir;
    const auto late_name = runnable(dir, "one/venv/bin/python3");
    const auto early_name = runnable(dir, "one/.venv/bin/python");
    const auto second_folder = runnable(dir, "two/.venv/bin/python3");
    std::unordered_set<std::string> seen;
    EXPECT_EQ(collect_venv_python_candidates({dir / "one", dir / "two"}, seen), early_name);
    seen.clear();
    EXPECT_EQ(collect_venv_python_candidates({dir / "two", dir / "one"}, seen), second_folder);
    fs::remove(early_name);
    seen.clear();
    EXPECT_EQ(collect_venv_python_candidates({dir / "one"}, seen), late_name);
}

TEST(CollectPythonCandidates, OnlyWhatTheSystemCanRunCounts) {
    ScratchDir dir;
    // The Windows layouts are never candidates here, executable or not.
    for (const char* windows : {"w/.venv/Scripts/python.exe", "w/venv/Scripts/python.exe"}) runnable(dir, windows);
    runnable(dir, "w/python_embeded/python.exe");
    std::unordered_set<std::string> seen;
    EXPECT_EQ(collect_venv_python_candidates({dir / "w"}, seen), std::nullopt);
    EXPECT_EQ(collect_portable_python_candidates({dir / "w"}, seen), std::nullopt);
    EXPECT_EQ(find_windows_portable_python({dir / "w"}), dir / "w/python_embeded/python.exe");

    struct Case {
        const char* label;
        std::string content;
        fs::perms perms;
        bool runs;
    };
    const Case cases[] = {
        {"script", "#!/bin/sh\n", fs::perms::owner_all, true},
        {"ELF image", std::string("\x7f" "ELF\x02\x01", 6), fs::perms::owner_all, true},
        {"not executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write, false},
        {"Windows program with the executable bit", "MZ\x90\x00", fs::perms::owner_all, false},
        {"empty", "", fs::perms::owner_all, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto python = dir.write(std::string("c/") + c.label + "/.venv/bin/python", c.content);
        fs::permissions(python, c.perms);
        EXPECT_EQ(is_runnable_program(python), c.runs);
        std::unordered_set<std::string> tried;
        EXPECT_EQ(collect_venv_python_candidates({python.parent_path().parent_path().parent_path()}, tried).has_value(),
                  c.runs);
    }
    // A link is followed: a virtual environment's python is one.
    fs::create_directories(dir / "l/.venv/bin");
    fs::create_symlink(dir / "c/script/.venv/bin/python", dir / "l/.venv/bin/python");
    EXPECT_TRUE(is_runnable_program(dir / "l/.venv/bin/python"));
}

TEST(FindPythonSitePackages, FromTheFolderOfThePython) {
    ScratchDir dir;
    struct Case {
        const char* python;           // relative to the scratch folder
        std::vector<std::string> libs;  // site-packages folders made, relative
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"p/python_embeded/python.exe", {"p/python_embeded/Lib/site-packages"}, "p/python_embeded/Lib/site-packages"},
        {"v/.venv/Scripts/python.exe", {"v/.venv/Lib/site-packages"}, "v/.venv/Lib/site-packages"},
        {"w/venv/bin/python", {"w/venv/lib/site-packages"}, "w/venv/lib/site-packages"},
        {"x/venv/BIN/python", {"x/venv/lib/site-packages"}, "x/venv/lib/site-packages"},
        {"y/env/bin/python", {"y/env/lib/site-packages", "y/env/Lib/site-packages"}, "y/env/Lib/site-packages"},
        {"z/env/bin/python", {"z/env/bin/Lib/site-packages"}, std::nullopt},  // not beside bin
        {"q/env/bin/python", {}, std::nullopt},
        // A Linux virtual environment: under the interpreter's version.
        {"r/.venv/bin/python3", {"r/.venv/lib/python3.11/site-packages"}, "r/.venv/lib/python3.11/site-packages"},
        {"s/.venv/bin/python3", {"s/.venv/lib/python3.11/site-packages", "s/.venv/lib/site-packages"},
         "s/.venv/lib/site-packages"},
        {"t/.venv/bin/python3", {"t/.venv/lib/python3.11"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python);
        for (const auto& lib : c.libs) fs::create_directories(dir / lib);
        const auto found = find_python_site_packages(with_python(dir / c.python));
        EXPECT_EQ(found, c.expected ? std::optional<fs::path>(dir / *c.expected) : std::nullopt);
    }
    EXPECT_EQ(find_python_site_packages(with_python(std::nullopt)), std::nullopt);
    EXPECT_EQ(find_python_site_packages(with_python(fs::path("python"))), std::nullopt);
    EXPECT_EQ(find_python_site_packages(with_python(fs::path("bin/python"))), std::nullopt);
}

TEST(TemplateLocations, CoversInPackageOrderAndWorkflowPathsWithoutLooking) {
    ScratchDir dir;
    const auto python = dir / "top" / "python_embeded" / "python.exe";
    const auto site = dir / "top" / "python_embeded" / "Lib" / "site-packages";
    test::add_template_package(site, "comfyui_workflow_templates_media_image", {"flux_dev-1.webp", "both-1.webp"});
    test::add_template_package(site, "comfyui_workflow_templates_media_api", {"both-1.webp"});
    const auto installation = with_python(python);

    const auto image = site / "comfyui_workflow_templates_media_image" / "templates";
    EXPECT_EQ(find_template_cover_image(installation, "flux_dev"), image / "flux_dev-1.webp");
    EXPECT_EQ(find_template_cover_image(installation, " flux_dev\t"), image / "flux_dev-1.webp");
    EXPECT_EQ(find_template_cover_image(installation, "both"),
              site / "comfyui_workflow_templates_media_api" / "templates" / "both-1.webp");
    EXPECT_EQ(find_template_cover_image(installation, "missing"), std::nullopt);
    EXPECT_EQ(find_template_cover_image(installation, "  "), std::nullopt);
    EXPECT_EQ(find_template_cover_image(with_python(std::nullopt), "flux_dev"), std::nullopt);

    EXPECT_EQ(official_template_workflow_paths(dir / "base", {"python_embeded", "python_embedded"}, "flux.json"),
              (std::vector<fs::path>{
                  dir / "base" / "python_embeded" / "Lib" / "site-packages" / "comfyui_workflow_templates_json" /
                      "templates" / "flux.json",
                  dir / "base" / "python_embedded" / "Lib" / "site-packages" / "comfyui_workflow_templates_json" /
                      "templates" / "flux.json"}));
}

TEST(AllowComfyUiPreviewFolders, WorkFoldersWithTheirContentTemplateFoldersWithoutSubFolders) {
    ScratchDir dir;
    const auto root = dir / "top" / "ComfyUI";
    dir.write("top/ComfyUI/temp/a.png", "x");
    dir.write("top/ComfyUI/input/sub/b.png", "x");
    dir.write("top/ComfyUI/models/c.safetensors", "x");
    const auto site = dir / "top" / "python_embeded" / "Lib" / "site-packages";
    const auto api = test::add_template_package(site, "comfyui_workflow_templates_media_api", {"x-1.webp"});
    test::write_text(api / "deeper" / "y-1.webp", "x");
    const auto other = test::add_template_package(site, "comfyui_workflow_templates_media_other", {"z-1.webp"});
    const auto installation = with_python(dir / "top" / "python_embeded" / "python.exe", root);

    auto shell = platform::headless::HeadlessShell::create(1);
    ASSERT_TRUE(allow_comfyui_preview_folders(*shell, installation));
    const auto& scope = shell->asset_scope();
    EXPECT_TRUE(scope.is_allowed(root / "temp" / "a.png"));
    EXPECT_TRUE(scope.is_allowed(root / "input" / "sub" / "b.png"));
    EXPECT_FALSE(scope.is_allowed(root / "models" / "c.safetensors"));
    EXPECT_TRUE(scope.is_allowed(api / "x-1.webp"));
    EXPECT_TRUE(scope.is_allowed(other / "z-1.webp"));
    EXPECT_FALSE(scope.is_allowed(api / "deeper" / "y-1.webp"));
    EXPECT_EQ(scope.allowed_directories(), (std::vector<fs::path>{root / "temp", root / "input"}));
    EXPECT_EQ(scope.allowed_directories_without_subfolders(), (std::vector<fs::path>{api, other}));

    // Without a Python only the work folders are allowed.
    auto bare = platform::headless::HeadlessShell::create(1);
    ASSERT_TRUE(allow_comfyui_preview_folders(*bare, with_python(std::nullopt, root)));
    EXPECT_TRUE(bare->asset_scope().allowed_directories_without_subfolders().empty());
}

TEST(AllowComfyUiPreviewFolders, ARefusalStopsWithTheFolderNamed) {
    ScratchDir dir;
    const auto root = dir / "ComfyUI";
    fs::create_directories(root / "output");
    fs::create_directories(root / "input");
    const auto site = dir / "python_embeded" / "Lib" / "site-packages";
    const auto templates = test::add_template_package(site, "comfyui_workflow_templates_media_video", {});
    const auto installation = with_python(dir / "python_embeded" / "python.exe", root);

    auto shell = platform::headless::HeadlessShell::create(1);
    shell->asset_scope().refuse_path_for_test(root / "input", "scope refused");
    EXPECT_EQ(allow_comfyui_preview_folders(*shell, installation).error(), "无法授权 ComfyUI input 目录预览：scope refused");
    EXPECT_EQ(shell->asset_scope().allowed_directories(), std::vector<fs::path>{root / "output"});

    auto second = platform::headless::HeadlessShell::create(1);
    second->asset_scope().refuse_path_for_test(templates, "no covers");
    EXPECT_EQ(allow_comfyui_preview_folders(*second, installation).error(),
              "无法授权 ComfyUI 官方工作流封面目录预览：no covers");
}

}  // namespace
