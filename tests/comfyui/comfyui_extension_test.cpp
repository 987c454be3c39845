#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/extension_state.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/portable_install.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/install_receipts.hpp"
#include "fakes/comfyui_trees.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_extension_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ComfyUiExtension : ::testing::Test {
    test::ComfyUiCommands commands;
    fs::path receipt_file = commands.settings_path().parent_path() / "extensions" / "comfyui.json";

    std::shared_ptr<platform::headless::HeadlessShell> shell() { return commands.runner().shell(); }
    void pick(std::optional<std::string> folder) { shell()->push_folder_answer(std::move(folder)); }
    std::optional<extensions::ExtensionInstallReceipt> receipt() {
        return extensions::read_extension_install_receipt("comfyui").value();
    }
    // A ComfyUI checkout with its virtual environment.
    fs::path make_checkout(const std::string& name) {
        const fs::path root = commands.box() / name;
        test::make_venv_tree(root);
        return fs::canonical(root);
    }
    void write_receipt(bool by_manager, const fs::path& root) {
        auto made = make_linked_comfyui_receipt(root.string());
        made.installed_by_manager = by_manager;
        if (by_manager) made.variant = "amd";
        ASSERT_TRUE(extensions::write_extension_install_receipt(made));
    }
    // A server of this program, live until the fixture ends.
    void start_managed_server() {
        const fs::path root = make_checkout("served");
        commands.write_settings(root, test::free_local_port());
        ASSERT_TRUE(commands.call("start_comfyui").ok);
    }
};

TEST_F(ComfyUiExtension, StateWithoutSettingsWritesNothing) {
    const auto state = commands.value("get_comfyui_extension_state");
    EXPECT_EQ(state["extension"]["id"], "comfyui");
    EXPECT_TRUE(state["extension"]["install"].is_null());
    EXPECT_TRUE(state["receipt"].is_null());
    EXPECT_TRUE(state["installation"].is_null());
    EXPECT_EQ(state["status"]["phase"], "unconfigured");
    EXPECT_FALSE(fs::exists(receipt_file.parent_path()));
    std::vector<std::string> keys;
    for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.size(), 4u);
}

TEST_F(ComfyUiExtension, StateLinksAValidConfiguredRoot) {
    const fs::path root = make_checkout("mine");
    commands.write_settings(root, 8190);
    const auto state = commands.value("get_comfyui_extension_state");
    const auto written = receipt();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->variant, "linked");
    EXPECT_FALSE(written->installed_by_manager);
    EXPECT_EQ(written->version, "");
    EXPECT_EQ(written->install_root, root.string());
    EXPECT_EQ(written->normalized_root, root.string());
    EXPECT_EQ(written->archive_bytes, 0u);
    EXPECT_TRUE(written->program_files.empty());
    EXPECT_TRUE(written->data_directories.empty());
    EXPECT_GT(written->installed_at, 1'600'000'000u);
    EXPECT_EQ(state["receipt"], json::parse(vantorel::json::to_compact(*written)));
    EXPECT_EQ(state["installation"]["valid"], true);
    // Once linked, later states keep that receipt as it is.
    const std::string before = read_extension_file(receipt_file);
    (void)commands.value("get_comfyui_extension_state");
    EXPECT_EQ(read_extension_file(receipt_file), before);
}

TEST_F(ComfyUiExtension, StateFailuresAndInvalidRoots) {
    // A root without main.py: no link.
    fs::create_directories(commands.box() / "empty");
    commands.write_settings(commands.box() / "empty", 8188);
    const auto invalid = commands.value("get_comfyui_extension_state");
    EXPECT_EQ(invalid["installation"]["valid"], false);
    EXPECT_TRUE(invalid["receipt"].is_null());
    EXPECT_FALSE(fs::exists(receipt_file));

    // The automatic link cannot be written: the whole query fails.
    commands.write_settings(make_checkout("mine"), 8188);
    test::write_text(receipt_file.parent_path(), "a file");
    const auto blocked = commands.call("get_comfyui_extension_state");
    EXPECT_FALSE(blocked.ok);
    EXPECT_TRUE(blocked.text.starts_with("无法创建扩展记录目录：")) << blocked.text;
    fs::remove(receipt_file.parent_path());

    // A catalogue without the entry.
    const json other{{"version", 1},
                     {"extensions",
                      {{{"id", "tool"}, {"name", "T"}, {"summary", "s"}, {"version", ""}, {"kind", "app"},
                        {"officialUrl", "https://github.com/o/t"},
                        {"downloads",
                         {{{"id", "t"}, {"kind", "app"}, {"sourceUrl", "https://github.com/o/t/releases"},
                           {"assetName", "t.zip"}, {"fileName", "t.zip"}, {"targetRelativeDir", ""}}}}}}}};
    extensions::ScopedExtensionCatalogForTest seam(other.dump());
    EXPECT_EQ(commands.call("get_comfyui_extension_state"), platform::Answer::failure("扩展目录中没有该条目。"));
}

TEST_F(ComfyUiExtension, LinkRefusals) {
    const fs::path root = make_checkout("mine");
    write_receipt(true, root);
    EXPECT_EQ(commands.call("link_existing_comfyui_extension"),
              platform::Answer::failure("ComfyUI 已由管理器安装，无需再关联现有目录。"));
    write_receipt(false, root);
    EXPECT_EQ(commands.call("link_existing_comfyui_extension"),
              platform::Answer::failure("ComfyUI 已经关联了一个目录。"));
    EXPECT_TRUE(shell()->picker_titles().empty());
    ASSERT_TRUE(extensions::delete_extension_install_receipt("comfyui"));

    // Cancelled: null.
    pick(std::nullopt);
    EXPECT_EQ(commands.call("link_existing_comfyui_extension"), platform::Answer::success("null"));
    EXPECT_EQ(shell()->picker_titles(), std::vector<std::string>{"选择已有的 ComfyUI 安装目录"});

    // A folder without main.py: the detection's issue, nothing changed.
    commands.write_settings(root, 9000);
    const std::string settings = read_extension_file(commands.settings_path());
    fs::create_directories(commands.box() / "not-comfyui");
    pick((commands.box() / "not-comfyui").string());
    const auto refused = commands.call("link_existing_comfyui_extension");
    ASSERT_FALSE(refused.ok);
    const auto detected = detect_comfyui_installation((commands.box() / "not-comfyui").string(), 8188);
    ASSERT_TRUE(detected);
    ASSERT_TRUE(detected->issue);
    EXPECT_EQ(refused.text, *detected->issue);
    EXPECT_EQ(read_extension_file(commands.settings_path()), settings);
    EXPECT_FALSE(fs::exists(receipt_file));
    // A relative folder: the detection's own failure.
    pick(std::string("relative/folder"));
    EXPECT_EQ(commands.call("link_existing_comfyui_extension"),
              platform::Answer::failure("ComfyUI 根目录必须使用绝对路径。"));
}

TEST_F(ComfyUiExtension, LinkAndRemoveTheLink) {
    const fs::path root = make_checkout("mine");
    const fs::path other = make_checkout("other");
    commands.write_settings(other, 9000);
    const std::string picked = root.string() + "/";  // kept exactly as the picker gave it
    pick(picked);
    const auto state = commands.value("link_existing_comfyui_extension");
    const auto settings = json::parse(read_extension_file(commands.settings_path()));
    EXPECT_EQ(settings["rootDirectory"], root.string());
    EXPECT_EQ(settings["port"], 8188);
    const auto written = receipt();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->install_root, picked);
    EXPECT_EQ(written->normalized_root, root.string());
    EXPECT_EQ(written->variant, "linked");
    EXPECT_EQ(state["receipt"]["installRoot"], picked);
    EXPECT_EQ(state["installation"]["configuredRoot"], root.string());
    EXPECT_EQ(state["status"]["phase"], "stopped");

    // The link goes with the settings; the folder stays as it was.
    const auto status = commands.value("remove_comfyui_extension_link");
    EXPECT_EQ(status["phase"], "unconfigured");
    EXPECT_FALSE(fs::exists(receipt_file));
    EXPECT_FALSE(fs::exists(commands.settings_path()));
    EXPECT_TRUE(fs::is_regular_file(root / "main.py"));
    EXPECT_TRUE(fs::is_directory(root / "models"));

    EXPECT_EQ(commands.call("remove_comfyui_extension_link"), platform::Answer::failure("没有可移除的 ComfyUI 关联。"));
    write_receipt(true, root);
    EXPECT_EQ(commands.call("remove_comfyui_extension_link"),
              platform::Answer::failure("这是管理器安装的版本，请使用卸载。"));
    EXPECT_TRUE(fs::exists(receipt_file));
    // Removing a link whose settings file is already gone still succeeds.
    write_receipt(false, root);
    EXPECT_EQ(commands.value("remove_comfyui_extension_link")["phase"], "unconfigured");
}

TEST_F(ComfyUiExtension, AManagedServerRefusesEveryChange) {
    start_managed_server();
    EXPECT_EQ(commands.call("link_existing_comfyui_extension"),
              platform::Answer::failure("ComfyUI 正在运行，请先停止后再关联。"));
    EXPECT_TRUE(shell()->picker_titles().empty());
    write_receipt(false, commands.box() / "served");
    EXPECT_EQ(commands.call("remove_comfyui_extension_link"),
              platform::Answer::failure("ComfyUI 正在运行，请先停止后再移除关联。"));
    write_receipt(true, commands.box() / "served");
    EXPECT_EQ(commands.call("uninstall_comfyui_extension", {{"purgeData", true}}),
              platform::Answer::failure("ComfyUI 正在运行，请先停止后再卸载。"));
    EXPECT_TRUE(fs::exists(receipt_file));
    EXPECT_TRUE(fs::exists(commands.settings_path()));
    EXPECT_TRUE(fs::is_regular_file(commands.box() / "served" / "main.py"));
}

// An installation as the portable extension install leaves it, with its receipt and settings.
struct Uninstall : ComfyUiExtension {
    fs::path location = commands.box() / "disk";
    fs::path root = location / "ComfyUI_windows_portable";
    fs::path outside = commands.box() / "elsewhere";
    std::vector<std::string> program_files{"ComfyUI/main.py", "python_embeded/python.exe",
                                           "python_embeded/bin/python3", "python_embeded/bin/python3.fake.json",
                                           "web/index.html"};

    Uninstall() {
        test::make_portable_tree(root);
        test::write_text(root / "web" / "index.html", "<html>");
        test::write_text(root / "web" / "extensions" / "core.js", "js");
        test::write_text(root / "extra_model_paths.yaml", "a: 1");
        fs::create_directories(root / "user");
        test::write_text(root / "models" / "checkpoints" / "mine.safetensors", "user model");
        test::write_text(outside / "shared.safetensors", "elsewhere");
        commands.write_settings(root, 8188);
        write_install_receipt(program_files);
    }
    void write_install_receipt(std::vector<std::string> files) {
        auto made = build_comfyui_extension_receipt(location.string(), fs::canonical(root),
                                                    ComfyUiPortableVariant::Amd, "v9", 10, std::move(files));
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(extensions::write_extension_install_receipt(*made));
    }
    platform::Answer uninstall(bool purge) { return commands.call("uninstall_comfyui_extension", {{"purgeData", purge}}); }
    void expect_uninstalled(const platform::Answer& answer) {
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(json::parse(answer.text)["phase"], "unconfigured");
        EXPECT_FALSE(fs::exists(receipt_file));
        EXPECT_FALSE(fs::exists(commands.settings_path()));
    }
};

TEST_F(Uninstall, RefusalsDeleteNothing) {
    write_receipt(false, root);
    EXPECT_EQ(uninstall(true), platform::Answer::failure("这是关联的现有安装，请使用“移除关联”。"));
    ASSERT_TRUE(extensions::delete_extension_install_receipt("comfyui"));
    EXPECT_EQ(uninstall(true), platform::Answer::failure("没有可卸载的 ComfyUI 扩展记录。"));
    EXPECT_TRUE(fs::is_regular_file(root / "ComfyUI" / "main.py"));
    EXPECT_TRUE(fs::exists(commands.settings_path()));
}

TEST_F(Uninstall, KeepingTheData) {
    expect_uninstalled(uninstall(false));
    EXPECT_TRUE(fs::is_regular_file(root / "models" / "checkpoints" / "mine.safetensors"));
    EXPECT_TRUE(fs::is_regular_file(root / "web" / "extensions" / "core.js"));
    EXPECT_TRUE(fs::is_regular_file(root / "extra_model_paths.yaml"));
    EXPECT_FALSE(fs::exists(root / "ComfyUI"));
    EXPECT_FALSE(fs::exists(root / "python_embeded"));
    EXPECT_FALSE(fs::exists(root / "user"));  // emptied folders go, data or not
    EXPECT_FALSE(fs::exists(root / "web" / "index.html"));
}

TEST_F(Uninstall, PurgingTheData) {
    // "models" links to a folder elsewhere: only the link goes. "custom_nodes" is missing.
    fs::remove_all(root / "models");
    fs::create_directory_symlink(outside, root / "models");
    expect_uninstalled(uninstall(true));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(fs::exists(location));
    EXPECT_EQ(read_extension_file(outside / "shared.safetensors"), "elsewhere");
}

TEST_F(Uninstall, AFolderDeletedByHand) {
    fs::remove_all(root);
    expect_uninstalled(uninstall(true));
}

TEST_F(Uninstall, ABadEntryStopsAndASecondRunFinishes) {
    write_install_receipt({"ComfyUI/main.py", "../elsewhere/shared.safetensors", "web/index.html"});
    EXPECT_EQ(uninstall(true), platform::Answer::failure("扩展安装信息异常，请重新安装该扩展。"));
    EXPECT_FALSE(fs::exists(root / "ComfyUI" / "main.py"));  // removed before the bad entry
    EXPECT_TRUE(fs::exists(root / "web" / "index.html"));
    EXPECT_TRUE(fs::exists(root / "models" / "checkpoints" / "mine.safetensors"));  // no data touched
    EXPECT_TRUE(fs::exists(outside / "shared.safetensors"));
    EXPECT_TRUE(fs::exists(receipt_file));
    EXPECT_TRUE(fs::exists(commands.settings_path()));

    // A program file that cannot be removed (a folder stands in its place): the first run stops
    // there; once the cause is gone, a second run finishes, removed files counting as removed.
    write_install_receipt(program_files);
    fs::remove(root / "python_embeded" / "python.exe");
    test::write_text(root / "python_embeded" / "python.exe" / "inner", "x");
    const auto stopped = uninstall(false);
    ASSERT_FALSE(stopped.ok);
    EXPECT_TRUE(stopped.text.starts_with("无法删除安装文件：")) << stopped.text;
    EXPECT_TRUE(fs::exists(receipt_file));
    fs::remove_all(root / "python_embeded" / "python.exe");
    expect_uninstalled(uninstall(true));
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(Uninstall, AProgramFileThroughALinkIsRefused) {
    // An archive may carry a folder link: an entry through it would delete outside files.
    fs::create_directory_symlink(outside, root / "linked");
    write_install_receipt({"linked/shared.safetensors"});
    EXPECT_EQ(uninstall(true), platform::Answer::failure("扩展安装信息异常，请重新安装该扩展。"));
    EXPECT_TRUE(fs::exists(outside / "shared.safetensors"));
    // A data entry below a link is skipped whole.
    write_install_receipt({});
    fs::remove_all(root / "web");
    fs::create_directories(outside / "extensions");
    test::write_text(outside / "extensions" / "theirs.js", "js");
    fs::create_directory_symlink(outside, root / "web");
    expect_uninstalled(uninstall(true));
    EXPECT_TRUE(fs::exists(outside / "extensions" / "theirs.js"));
    EXPECT_TRUE(fs::is_symlink(root / "web"));
}

}  // namespace
