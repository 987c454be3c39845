// The file name and target folder rules of downloads into a ComfyUI installation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comfyui/download_checks.hpp"
#include "comfyui/download_targets.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::comfyui;
using vantorel::test::ScratchDir;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(DownloadFileNames, SafeNamesFollowWindowsRulesEverywhere) {
    for (const auto& name : {std::string("nul .txt"), std::string("a\xC2\x85" "b"), std::string("a\x7F"),
                             repeat("模", 80) + "a", std::string("com1"), std::string("LPT1.")})
        EXPECT_FALSE(is_safe_file_name(name)) << name;
    for (const auto& name : {repeat("模", 80), std::string("LPT0.bin"), std::string("COM10.txt"), std::string("x.con")})
        EXPECT_TRUE(is_safe_file_name(name)) << name;
}

TEST(DownloadFileNames, AllowedPerKind) {
    const struct {
        const char* name;
        DownloadFileKind kind;
        bool allowed;
    } cases[] = {
        {"x.safetensors", DownloadFileKind::model, true},  {"x.GGUF", DownloadFileKind::model, true},
        {"x.png", DownloadFileKind::model, false},         {"x.json", DownloadFileKind::model, false},
        {"x.json", DownloadFileKind::input, true},         {"x.txt", DownloadFileKind::input, true},
        {"x.csv", DownloadFileKind::input, true},          {"x.safetensors", DownloadFileKind::input, true},
        {"x.ckpt", DownloadFileKind::input, false},        {"x.json", DownloadFileKind::workflow, true},
        {"x.PNG", DownloadFileKind::workflow, true},       {"x.jpg", DownloadFileKind::workflow, false},
        {"x.zip", DownloadFileKind::custom_node, true},    {"x.tar.gz", DownloadFileKind::custom_node, false},
        {".hidden.zip", DownloadFileKind::custom_node, false}, {"zip", DownloadFileKind::custom_node, false},
        {"a|b.zip", DownloadFileKind::custom_node, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_download_file_name(c.name, c.kind), c.allowed) << c.name;
    for (const auto kind : {DownloadFileKind::model, DownloadFileKind::input, DownloadFileKind::custom_node,
                            DownloadFileKind::workflow}) {
        EXPECT_FALSE(is_allowed_download_file_name("x.exe", kind));
        EXPECT_FALSE(is_allowed_download_file_name("run.py", kind));
    }
    EXPECT_FALSE(is_allowed_model_file_name("run.py", "models/checkpoints"));
    EXPECT_FALSE(is_allowed_model_file_name("x.exe", "input"));
    EXPECT_FALSE(is_allowed_model_file_name("x.png", "Input/masks"));  // letter case as written
}

TEST(DownloadFileNames, SanitisedFromAnyText) {
    const struct {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"  My Model: v2?.safetensors ", "My_Model_v2_.safetensors"},
        {"a__b", "a_b"},
        {"a _ b", "a_b"},
        {"...", std::nullopt},
        {"___", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"NUL", "_NUL"},
        {"CON.txt", "_CON.txt"},
        {"._model.ckpt._", "model.ckpt"},
        {"a\tb\u3000c", "a_b_c"},
        {"模型 v1", "模型_v1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_download_file_name(c.text), c.name) << c.text;

    // The first character that would pass 160 bytes ends the name.
    const auto long_title = sanitize_download_file_name(repeat("漢", 400));
    ASSERT_TRUE(long_title);
    EXPECT_EQ(*long_title, repeat("漢", 53));
    EXPECT_EQ(long_title->size(), 159u);
    EXPECT_EQ(sanitize_download_file_name(repeat("a", 200)), repeat("a", 160));
    // The "_" written just before the cut is trimmed with the others.
    EXPECT_EQ(sanitize_download_file_name(repeat("a", 159) + "::b"), repeat("a", 159));
}

TEST(DownloadFileNames, SafeRelativePaths) {
    EXPECT_FALSE(is_safe_relative_path(""));
    EXPECT_FALSE(is_safe_relative_path("/x"));
    EXPECT_FALSE(is_safe_relative_path("a/../b"));
    EXPECT_TRUE(is_safe_relative_path("a/./b"));
    EXPECT_TRUE(is_safe_relative_path("."));
}

class DownloadTargetFolders : public ::testing::Test {
protected:
    DownloadTargetFolders() {
        fs::create_directories(root_ / "models");
        fs::create_directories(root_ / "input");
    }

    std::string resolve(std::string_view text, std::span<const std::string_view> allowed = model_download_first_parts) {
        const auto resolved = resolve_download_target_directory(root_, text, allowed);
        return resolved ? resolved->string() : resolved.error();
    }

    ScratchDir dir_;
    fs::path root_ = dir_ / "ComfyUI";
};

TEST_F(DownloadTargetFolders, CreatesMissingLevelsAndAnswersTheCanonicalFolder) {
    EXPECT_EQ(resolve("models\\loras/sdxl"), (root_ / "models" / "loras" / "sdxl").string());
    EXPECT_TRUE(fs::is_directory(root_ / "models" / "loras" / "sdxl"));
    EXPECT_EQ(resolve(" input "), (root_ / "input").string());
    // The root is given through a link: the answer is below its canonical form.
    fs::create_directory_symlink(root_, dir_ / "root-link");
    const auto through_link = resolve_download_target_directory(dir_ / "root-link", "models", model_download_first_parts);
    ASSERT_TRUE(through_link);
    EXPECT_EQ(*through_link, root_ / "models");
}

TEST_F(DownloadTargetFolders, RefusedTexts) {
    const std::string not_allowed = "资源目标目录不在允许的 ComfyUI 目录中。";
    const std::string never_custom_nodes = "自动资源下载绝不写入或安装 custom_nodes。";
    const struct {
        const char* text;
        std::vector<std::string_view> allowed;
        std::string outcome;
    } cases[] = {
        {"", {"models"}, "资源目标目录无效。"},
        {"/models", {"models"}, "资源目标目录无效。"},
        {"models/", {"models"}, "资源目标目录无效。"},
        {"user/x", {"models", "input"}, not_allowed},
        {"models//x", {"models"}, not_allowed},
        {"models/../x", {"models"}, not_allowed},
        {"models/a:b", {"models"}, not_allowed},
        {"custom_nodes", {"models", "input"}, not_allowed},
        {"custom_nodes/x", {"custom_nodes"}, never_custom_nodes},
        {"models/custom_nodes", {"models", "input", "user", "custom_nodes"}, never_custom_nodes},
        {"models/Custom_Nodes", {"models"}, never_custom_nodes},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve(c.text, c.allowed), c.outcome) << c.text;
    EXPECT_FALSE(fs::exists(root_ / "user"));
    EXPECT_FALSE(fs::exists(root_ / "custom_nodes"));

    EXPECT_EQ(resolve("Custom_Nodes", custom_node_first_parts), (root_ / "Custom_Nodes").string());
    EXPECT_EQ(resolve("custom_nodes", online_resource_first_parts), (root_ / "custom_nodes").string());
    EXPECT_EQ(resolve("x", model_download_first_parts), not_allowed);
    const auto missing_root = resolve_download_target_directory(dir_ / "missing", "models", model_download_first_parts);
    ASSERT_FALSE(missing_root);
    EXPECT_EQ(missing_root.error(), "无法读取 ComfyUI 根目录：No such file or directory");
}

TEST_F(DownloadTargetFolders, LinksAndFilesOnTheWayAreRefused) {
    const std::string refused = "资源目标目录包含链接或非目录路径，已拒绝写入。";
    fs::create_directories(dir_ / "outside");
    fs::create_directories(root_ / "models" / "real");
    fs::create_directory_symlink(dir_ / "outside", root_ / "models" / "loras");
    fs::create_directory_symlink(root_ / "models" / "real", root_ / "models" / "inner");
    ScratchDir::write_at(root_ / "input" / "file", "x");
    EXPECT_EQ(resolve("models/loras"), refused);
    EXPECT_EQ(resolve("models/loras/sdxl"), refused);
    EXPECT_EQ(resolve("models/inner"), refused);  // even pointing back inside the root
    EXPECT_EQ(resolve("input/file"), refused);
    EXPECT_EQ(resolve("input/file/x"), refused);
    EXPECT_TRUE(fs::is_empty(dir_ / "outside"));

    // A linked first level is refused as well.
    fs::remove(root_ / "input" / "file");
    fs::rename(root_ / "input", dir_ / "real-input");
    fs::create_directory_symlink(dir_ / "real-input", root_ / "input");
    EXPECT_EQ(resolve("input/masks"), refused);
    EXPECT_FALSE(fs::exists(dir_ / "real-input" / "masks"));
}

TEST_F(DownloadTargetFolders, LevelsCreatedBeforeALaterFailureStay) {
    // Names of 240 bytes soon make the path longer than the system accepts.
    const std::string part(240, 'd');
    std::string text = "models";
    for (int i = 0; i < 20; ++i) text += "/" + part;
    const auto outcome = resolve(text);
    EXPECT_EQ(outcome, "无法检查资源目标目录：File name too long");
    EXPECT_TRUE(fs::is_directory(root_ / "models" / part / part / part));
}

}  // namespace
