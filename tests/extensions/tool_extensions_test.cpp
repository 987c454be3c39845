#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_registry.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/extension_processes.hpp"
#include "extensions/install_receipts.hpp"
#include "extensions/tool_extensions.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/process_ended.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::extensions;
using platform::Answer;
using nlohmann::json;
namespace fs = std::filesystem;

std::string read_tool_file(const fs::path& path) { return test::ScratchDir::read(path); }
void write_tool_file(const fs::path& path, const std::string& text) { test::ScratchDir::write_at(path, text); }
using test::eventually;
using test::process_ended;

const Answer null_answer = Answer::success("null");
Answer failure(const std::string& message) { return Answer::failure(message); }

// ---------------------------------------------------------------------------------------------
// The catalogue.

TEST(ExtensionCatalogDocument, HoldsTheElevenEntriesAndPassesItsChecks) {
    const auto catalog = load_extension_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    std::vector<std::string> ids;
    for (const auto& entry : catalog->extensions) ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"comfyui", "yt-dlp", "gallery-dl", "whisper-cpp", "blockbench", "handbrake",
                                             "awesomebump", "material-maker", "sumatrapdf", "typst", "gpt-sovits"}));
    std::size_t downloads = 0;
    for (const auto& entry : catalog->extensions) {
        EXPECT_EQ(entry.kind, "app");
        EXPECT_EQ(entry.version, "");
        EXPECT_TRUE(entry.official_url.starts_with("https://")) << entry.id;
        if (entry.id != "comfyui") {
            EXPECT_FALSE(entry.download_page_url.empty()) << entry.id;
            ASSERT_EQ(entry.downloads.size(), 1u) << entry.id;
            // An entry with a Linux build lists its Linux download; one without keeps its own.
            EXPECT_EQ(entry.downloads[0].id, entry.id + (entry.available ? "-linux" : "-windows"));
            ASSERT_TRUE(entry.install) << entry.id;
        }
        for (const auto& download : entry.downloads) {
            ++downloads;
            bool allowed = false;
            for (const auto host : allowed_release_hosts())
                allowed = allowed || download.source_url.starts_with("https://" + std::string(host) + "/");
            EXPECT_TRUE(allowed) << download.source_url;
            EXPECT_EQ(download.kind, "app");
            EXPECT_EQ(download.target_relative_dir, "");
        }
    }
    EXPECT_EQ(downloads, 14u);

    const auto& sumatra = catalog->extensions[8];
    EXPECT_EQ(sumatra.downloads[0].asset_name, "SumatraPDF-3.6.1-64.zip");
    EXPECT_EQ(sumatra.downloads[0].file_name, "SumatraPDF.exe");
    EXPECT_EQ(sumatra.downloads[0].bytes, 20'292'984u);
    const auto& sovits = catalog->extensions[10];
    EXPECT_EQ(sovits.downloads[0].dependencies, std::vector<std::string>{"nvidia-gpu"});
    EXPECT_EQ(sovits.downloads[0].installed_bytes, 13'391'573'606u);
    EXPECT_EQ(sovits.install->launch, "go-webui.bat");
    EXPECT_EQ(sovits.install->requirements.size(), 4u);
    EXPECT_EQ(catalog->extensions[5].install->requires_dotnet_desktop, "10.0");
    EXPECT_EQ(catalog->extensions[5].install->requirements,
              std::vector<std::string>{".NET 桌面运行时 10.0（可用下方按钮下载）"});
}

TEST(ExtensionCatalogDocument, AnsweredWholeThroughTheCommand) {
    const test::CommandRunner runner([](commands::CommandRegistry& registry) {
        register_tool_extension_commands(registry,
                                         std::make_shared<const ToolExtensionServices>(ToolExtensionServices::real()));
    });
    const auto answer = runner.call("get_extension_catalog", json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto catalog = nlohmann::ordered_json::parse(answer.text);
    EXPECT_EQ(catalog["version"], 1);
    ASSERT_EQ(catalog["extensions"].size(), 11u);
    const auto& comfyui = catalog["extensions"][0];
    EXPECT_EQ(comfyui["id"], "comfyui");
    EXPECT_TRUE(comfyui["install"].is_null());
    EXPECT_EQ(comfyui["downloadPageUrl"], "");
    EXPECT_EQ(comfyui["downloads"].size(), 4u);
    EXPECT_EQ(comfyui["dataDirectories"],
              (nlohmann::ordered_json{"models", "custom_nodes", "input", "output", "workflows"}));
    EXPECT_TRUE(comfyui["downloads"][0]["sha256"].is_null());

    const std::vector<std::string> entry_keys{"id",           "name",            "summary",   "version",
                                              "kind",         "officialUrl",     "downloadPageUrl",
                                              "install",      "dataDirectories", "downloads", "available"};
    for (const auto& entry : catalog["extensions"]) {
        std::vector<std::string> keys;
        for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, entry_keys) << entry["id"];
        for (const auto& download : entry["downloads"])
            EXPECT_EQ(download.size(), download.contains("checksumUrl") ? 12u : 11u);
    }
    const auto& whisper = catalog["extensions"][3];
    EXPECT_EQ(whisper["dataDirectories"], nlohmann::ordered_json{"models"});
    ASSERT_EQ(whisper["install"]["models"].size(), 2u);
    EXPECT_EQ(whisper["install"]["models"][0]["name"], "ggml-base.bin");
    EXPECT_EQ(whisper["install"]["models"][0]["label"], "base · 141 MB · 速度快，适合英文");
    EXPECT_EQ(whisper["install"]["models"][0]["bytes"], 147'951'465u);
    EXPECT_EQ(whisper["install"]["models"][1]["label"], "small · 465 MB · 中文更准");
    EXPECT_EQ(whisper["install"]["models"][1]["bytes"], 487'601'967u);
    EXPECT_EQ(whisper["install"]["models"][0].size(), 5u);
    EXPECT_EQ(whisper["install"].size(), 9u);
    EXPECT_EQ(catalog["extensions"][10]["install"]["webUiUrl"], "http://127.0.0.1:9874");
}

TEST(ExtensionCatalogDocument, EveryEntryOnLinux) {
    struct Row {
        std::string id;
        bool available;
        std::string kind, launch, asset, checksum;
    };
    const std::vector<Row> expected{
        {"comfyui", true, "", "", "ComfyUI_windows_portable_nvidia.7z", ""},  // installed and linked by its own commands
        {"yt-dlp", true, "single-executable", "yt-dlp", "yt-dlp_linux",
         "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS"},
        {"gallery-dl", true, "single-executable", "gallery-dl", "gallery-dl.bin", ""},
        {"whisper-cpp", false, "archive", "whisper-cli.exe", "whisper-bin-x64.zip", ""},
        {"blockbench", true, "single-executable", "Blockbench.AppImage", "Blockbench_5.2.2.AppImage", ""},
        {"handbrake", false, "archive", "HandBrake.exe", "HandBrake-1.11.2-x86_64-Win_GUI.zip", ""},
        {"awesomebump", true, "archive", "RunAwesomeBump.sh", "AwesomeBumpV5.Bin64Linux.tar.gz", ""},
        {"material-maker", true, "archive", "material_maker.x86_64", "material_maker_1_7_linux.tar.gz", ""},
        {"sumatrapdf", false, "single-executable", "SumatraPDF.exe", "SumatraPDF-3.6.1-64.zip", ""},
        {"typst", true, "archive", "typst", "typst-x86_64-unknown-linux-musl.tar.xz", ""},
        {"gpt-sovits", false, "archive", "go-webui.bat", "GPT-SoVITS-v4-20250529.7z", ""},
    };
    const auto catalog = load_extension_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    std::vector<Row> rows;
    for (const auto& entry : catalog->extensions) {
        rows.push_back({entry.id, entry.available, entry.install ? entry.install->kind : "",
                        entry.install ? entry.install->launch : "", entry.downloads.front().asset_name,
                        entry.downloads.front().checksum_url});
        EXPECT_FALSE(entry.linux_build) << entry.id;  // chosen once, at loading
    }
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(rows[i].id, expected[i].id);
        EXPECT_EQ(rows[i].available, expected[i].available);
        EXPECT_EQ(rows[i].kind, expected[i].kind);
        EXPECT_EQ(rows[i].launch, expected[i].launch);
        EXPECT_EQ(rows[i].asset, expected[i].asset);
        EXPECT_EQ(rows[i].checksum, expected[i].checksum);
        const auto found = find_installable_catalog_entry(expected[i].id);
        if (expected[i].id == "comfyui") EXPECT_EQ(found.error(), "该扩展暂不支持从本地安装包安装。");
        else if (!expected[i].available) EXPECT_EQ(found.error(), "该工具暂不提供 Linux 版本。");
        else EXPECT_TRUE(found) << found.error();
    }
}

TEST(ExtensionCatalogDocument, TheLinuxColumnIsChosenInOnePlaceAndChecked) {
    auto document = json::parse(embedded_extension_catalog());
    // A Linux download outside the official hosts, or a checksum file there, is refused like a
    // Windows one; so is a Linux launch that is blank.
    const std::vector<std::pair<std::string, std::function<void(json&)>>> damages{
        {"source", [](json& linux) { linux["downloads"][0]["sourceUrl"] = "https://example.com/yt-dlp_linux"; }},
        {"checksum", [](json& linux) { linux["downloads"][0]["checksumUrl"] = "http://github.com/x/SHA2-256SUMS"; }},
        {"launch", [](json& linux) { linux["launch"] = " "; }},
        {"no app download", [](json& linux) { linux["downloads"][0]["kind"] = "model"; }},
    };
    const std::vector<std::string> messages{"扩展目录包含非官方下载来源。", "扩展目录包含非官方下载来源。",
                                            "扩展信息不完整，请稍后重试。", "扩展目录缺少本体下载条目。"};
    for (std::size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(damages[i].first);
        json damaged = document;
        damages[i].second(damaged["extensions"][1]["linux"]);
        const ScopedExtensionCatalogForTest seam(damaged.dump());
        EXPECT_EQ(load_extension_catalog().error(), messages[i]);
    }
    // An entry without a column is the same everywhere.
    json plain = document;
    plain["extensions"][1].erase("linux");
    const ScopedExtensionCatalogForTest seam(plain.dump());
    const auto found = find_installable_catalog_entry("yt-dlp");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->install.launch, "yt-dlp.exe");
    EXPECT_EQ(found->entry.downloads.front().asset_name, "yt-dlp.exe");
}

TEST(ExtensionCatalogDocument, DotnetStatusKeepsItsKeyOrder) {
    const DotnetDesktopRuntimeStatus status{true, "10.0.1", 10};
    EXPECT_EQ(vantorel::json::to_compact(status), R"({"installed":true,"version":"10.0.1","requiredMajor":10})");
}

// ---------------------------------------------------------------------------------------------
// The lifecycle commands, with receipts in a private configuration folder and the fake tool.

struct ToolExtensions : ::testing::Test {
    test::ConfigSandbox config;
    fs::path box = config.root() / "tools";
    fs::path reports = config.root() / "reports";
    std::vector<std::chrono::milliseconds> pauses;
    std::shared_ptr<ToolExtensionServices> services = [this] {
        auto made = std::make_shared<ToolExtensionServices>(ToolExtensionServices::real());
        made->launcher = platform::DesktopLauncher(
            platform::DesktopPrograms{opener(), platform::FileManagerBus{"unix:path=/nonexistent", {}}});
        made->pause = [this](std::chrono::milliseconds wait) { pauses.push_back(wait); };
        return made;
    }();
    test::CommandRunner runner{[this](commands::CommandRegistry& registry) {
        register_tool_extension_commands(registry, services);
    }};

    ToolExtensions() {
        fs::create_directories(box);
        fs::create_directories(reports);
        config.env().set("FAKE_TOOL_DIR", reports.string());
    }
    ~ToolExtensions() override {
        write_tool_file(reports / "quit", "");
        auto map = tool_extension_processes().lock_ignoring_poison();
        map->clear();
    }

    fs::path opener() {
        const fs::path path = config.root() / "opener";
        write_tool_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (config.root() / "opener.log").string() + "'\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    Answer call(const std::string& command, json args = json::object()) { return runner.call(command, std::move(args)); }
    json states() {
        const auto answer = call("get_tool_extension_states");
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? json::parse(answer.text) : json();
    }
    json state_of(const std::string& id) {
        for (const auto& state : states())
            if (state["id"] == id) return state;
        return json();
    }

    // An installed tool: its folder, a receipt, and the fake tool under `launch` when given.
    fs::path install(const std::string& id, const std::string& folder, const std::string& launch,
                     std::vector<std::string> program_files = {}, std::vector<std::string> data = {}) {
        const fs::path root = box / folder;
        fs::create_directories(root);
        if (!launch.empty()) {
            fs::create_directories((root / launch).parent_path());
            fs::copy_file(VANTOREL_FAKE_TOOL, root / launch, fs::copy_options::overwrite_existing);
            fs::permissions(root / launch, fs::perms::owner_all);
        }
        ExtensionInstallReceipt receipt;
        receipt.extension_id = id;
        receipt.variant = "local-package";
        receipt.installed_by_manager = true;
        receipt.install_root = box.string();
        receipt.normalized_root = root.string();
        receipt.program_files = std::move(program_files);
        receipt.data_directories = std::move(data);
        receipt.installed_at = 1;
        EXPECT_TRUE(write_extension_install_receipt(receipt));
        return root;
    }
    fs::path receipt_file(const std::string& id) { return config.config_dir() / "extensions" / (id + ".json"); }

    // The pids of the fake tools started so far.
    std::vector<pid_t> started_tools() {
        std::vector<pid_t> pids;
        for (const auto& item : fs::directory_iterator(reports)) {
            const std::string name = item.path().filename().string();
            if (name.starts_with("tool-")) pids.push_back(std::stoi(name.substr(5)));
        }
        return pids;
    }
    pid_t wait_for_tools(std::size_t count) {
        EXPECT_TRUE(eventually([&] { return started_tools().size() >= count; }));
        const auto pids = started_tools();
        return pids.empty() ? 0 : pids.back();
    }
};

TEST_F(ToolExtensions, ReceiptsAsTheCommandsSeeThem) {
    install("blockbench", "Blockbench", "Blockbench.AppImage");
    // A receipt naming another extension: not installed, and launch says why.
    auto text = read_tool_file(receipt_file("blockbench"));
    text.replace(text.find("\"blockbench\""), 12, "\"sumatrapdf\"");
    write_tool_file(receipt_file("blockbench"), text);
    const json state = state_of("blockbench");
    EXPECT_FALSE(state["installed"]);
    EXPECT_EQ(state["installRoot"], "");
    EXPECT_FALSE(state["launchAvailable"]);
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", "blockbench"}}),
              failure("扩展安装信息与目录不一致，请重新安装该扩展。"));

    for (const std::string& id : std::vector<std::string>{"YT", "", "a_b", "a.b", std::string(65, 'a')})
        EXPECT_EQ(call("open_extension_directory", {{"extensionId", id}}), failure("扩展信息异常，请重新打开该页面。"))
            << id;
    EXPECT_EQ(call("open_extension_directory", {{"extensionId", std::string(64, 'a')}}), failure("该扩展尚未安装。"));
}

TEST_F(ToolExtensions, StateListFollowsReceiptsAndFiles) {
    json list = states();
    ASSERT_EQ(list.size(), 11u);
    EXPECT_EQ(list[0].size(), 11u);
    for (const auto& state : list) EXPECT_FALSE(state["installed"]) << state["id"];
    const json whisper_before = list[3];
    ASSERT_EQ(whisper_before["models"].size(), 2u);
    EXPECT_FALSE(whisper_before["models"][0]["present"]);
    EXPECT_EQ(whisper_before["models"][0]["bytes"], 147'951'465u);
    EXPECT_EQ(list[5]["requiresDotnetDesktop"], "10.0");
    EXPECT_EQ(list[10]["webUiUrl"], "http://127.0.0.1:9874");
    EXPECT_FALSE(list[0]["cli"]);  // ComfyUI has no install spec

    // Command-line tools are never launchable, their launch files present or not.
    const fs::path whisper = install("whisper-cpp", "whisper.cpp", "whisper-cli.exe");
    install("yt-dlp", "yt-dlp", "yt-dlp.exe");
    const fs::path blockbench = install("blockbench", "Blockbench", "Blockbench.AppImage");
    install("sumatrapdf", "SumatraPDF", "");  // installed, launch file missing
    write_tool_file(whisper / "models" / "ggml-base.bin", "model");

    list = states();
    EXPECT_TRUE(list[3]["installed"]);
    EXPECT_EQ(list[3]["installRoot"], whisper.string());
    EXPECT_TRUE(list[3]["cli"]);
    EXPECT_FALSE(list[3]["launchAvailable"]);
    EXPECT_FALSE(list[1]["launchAvailable"]);
    EXPECT_TRUE(list[3]["models"][0]["present"]);
    EXPECT_FALSE(list[3]["models"][1]["present"]);
    EXPECT_TRUE(list[4]["launchAvailable"]);
    EXPECT_EQ(list[4]["installRoot"], blockbench.string());
    EXPECT_TRUE(list[8]["installed"]);
    EXPECT_FALSE(list[8]["launchAvailable"]);
    // No Linux build: not launchable even with its Windows launch file in place.
    install("handbrake", "HandBrake", "HandBrake.exe");
    EXPECT_FALSE(state_of("handbrake")["launchAvailable"]);
    EXPECT_TRUE(state_of("handbrake")["installed"]);
    EXPECT_FALSE(list[4]["running"]);
}

TEST_F(ToolExtensions, LaunchRefusals) {
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", "yt-dlp"}}),
              failure("该扩展是命令行工具，请在命令行中使用，或打开安装目录。"));
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", " blockbench "}}), failure("该扩展尚未安装。"));
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", "comfyui"}}), failure("该扩展暂不支持从本地安装包安装。"));
    // No Linux build: refused before the receipt is read, even with a launch file in place.
    const fs::path sovits = install("gpt-sovits", "GPT-SoVITS", "");
    write_tool_file(sovits / "go-webui.bat", "@echo off\n");
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", "gpt-sovits"}}), failure("该工具暂不提供 Linux 版本。"));
    install("material-maker", "Material Maker", "");
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", "material-maker"}}), failure("未找到启动文件，请重新安装。"));
    {
        // A Linux column naming a Windows program, batch or command file: refused, nothing started.
        auto document = json::parse(embedded_extension_catalog());
        for (const std::string launch : {"go-webui.bat", "Tool.EXE", "run.cmd"}) {
            SCOPED_TRACE(launch);
            document["extensions"][10]["linux"] = {{"kind", "archive"}, {"launch", launch},
                                                   {"downloads", document["extensions"][10]["downloads"]}};
            const ScopedExtensionCatalogForTest seam(document.dump());
            write_tool_file(sovits / launch, "@echo off\n");
            EXPECT_EQ(call("launch_tool_extension", {{"extensionId", "gpt-sovits"}}),
                      failure("无法启动扩展：该启动文件是 Windows 程序，无法在 Linux 上运行，请安装该工具的 Linux 版本。"));
        }
    }
    const fs::path blockbench = install("blockbench", "Blockbench", "Blockbench.AppImage");
    fs::permissions(blockbench / "Blockbench.AppImage", fs::perms::owner_read | fs::perms::owner_write);
    const auto answer = call("launch_tool_extension", {{"extensionId", "blockbench"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("无法启动扩展：")) << answer.text;
    EXPECT_TRUE(started_tools().empty());
    EXPECT_TRUE(tool_extension_processes().lock_ignoring_poison()->empty());
}

TEST_F(ToolExtensions, LaunchRunAndStop) {
    const fs::path root = install("blockbench", "Blockbench", "Blockbench.AppImage");
    write_tool_file(reports / "spawn-child", "");
    EXPECT_EQ(call("launch_tool_extension", {{"extensionId", " blockbench "}}), null_answer);
    const pid_t tool = wait_for_tools(1);
    ASSERT_TRUE(eventually([&] { return fs::exists(reports / "cwd"); }));
    EXPECT_EQ(read_tool_file(reports / "cwd"), root.string());
    const pid_t child = std::stoi(read_tool_file(reports / "child.pid"));
    EXPECT_TRUE(state_of("blockbench")["running"]);

    EXPECT_EQ(call("stop_tool_extension", {{"extensionId", "blockbench"}}), null_answer);
    EXPECT_TRUE(eventually([&] { return process_ended(tool) && process_ended(child); }));
    EXPECT_FALSE(state_of("blockbench")["running"]);
    EXPECT_TRUE(tool_extension_processes().lock_ignoring_poison()->empty());

    EXPECT_EQ(call("stop_tool_extension", {{"extensionId", "typst"}}), null_answer);  // never launched
    EXPECT_EQ(call("stop_tool_extension", {{"extensionId", "  "}}), failure("扩展信息异常，请重新打开该页面。"));
}

TEST_F(ToolExtensions, AToolThatEndsByItselfStaysRecordedButNotRunning) {
    install("blockbench", "Blockbench", "Blockbench.AppImage");
    ASSERT_EQ(call("launch_tool_extension", {{"extensionId", "blockbench"}}), null_answer);
    wait_for_tools(1);
    EXPECT_TRUE(state_of("blockbench")["running"]);
    write_tool_file(reports / "quit", "");
    EXPECT_TRUE(eventually([&] { return !state_of("blockbench")["running"].get<bool>(); }));
    EXPECT_TRUE(tool_extension_processes().lock_ignoring_poison()->contains("blockbench"));
}

TEST_F(ToolExtensions, ASecondLaunchRecordsOnlyTheNewerProcess) {
    install("blockbench", "Blockbench", "Blockbench.AppImage");
    ASSERT_EQ(call("launch_tool_extension", {{"extensionId", "blockbench"}}), null_answer);
    wait_for_tools(1);
    ASSERT_EQ(call("launch_tool_extension", {{"extensionId", "blockbench"}}), null_answer);
    wait_for_tools(2);
    pid_t recorded = 0;
    {
        auto map = tool_extension_processes().lock_ignoring_poison();
        ASSERT_EQ(map->size(), 1u);
        recorded = map->at("blockbench").pid();
    }
    const auto pids = started_tools();
    ASSERT_EQ(pids.size(), 2u);
    const pid_t older = pids[0] == recorded ? pids[1] : pids[0];
    EXPECT_NE(older, recorded);
    EXPECT_EQ(call("stop_tool_extension", {{"extensionId", "blockbench"}}), null_answer);
    EXPECT_TRUE(eventually([&] { return process_ended(recorded); }));
    EXPECT_FALSE(process_ended(older));  // the earlier one was let go, not ended
}

TEST_F(ToolExtensions, PoisonedProcessMap) {
    install("blockbench", "Blockbench", "Blockbench.AppImage");
    // A poisoned lock is never repaired: the poisoned paths run in a fresh copy of this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            tool_extension_processes().poison_for_test();
            const bool stop = call("stop_tool_extension", {{"extensionId", "blockbench"}}) ==
                              failure("无法读取扩展运行状态，请重试。");
            const bool uninstall = call("uninstall_tool_extension", {{"extensionId", "blockbench"}, {"purgeData", false}}) ==
                                   failure("无法读取扩展运行状态，请重试。");
            const bool kept = fs::exists(receipt_file("blockbench"));
            std::_Exit(stop && uninstall && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ToolExtensions, OpenFolder) {
    const fs::path root = install("blockbench", "Blockbench", "");
    EXPECT_EQ(call("open_extension_directory", {{"extensionId", "blockbench"}}), null_answer);
    EXPECT_TRUE(eventually([&] { return read_tool_file(config.root() / "opener.log") == root.string() + "\n"; }));
    EXPECT_EQ(call("open_extension_directory", {{"extensionId", "typst"}}), failure("该扩展尚未安装。"));

    services->launcher = platform::DesktopLauncher(platform::DesktopPrograms{config.root() / "no-opener", {}});
    const auto answer = call("open_extension_directory", {{"extensionId", "blockbench"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("无法打开扩展目录：")) << answer.text;

    fs::remove_all(root);
    EXPECT_EQ(call("open_extension_directory", {{"extensionId", "blockbench"}}), failure("扩展安装目录已不存在。"));
}

TEST_F(ToolExtensions, UninstallKeepsDataUnlessPurged) {
    const fs::path root = install("whisper-cpp", "whisper.cpp", "whisper-cli.exe", {"whisper-cli.exe", "bin\\tool.exe"},
                                  {"models"});
    write_tool_file(root / "bin" / "tool.exe", "x");
    write_tool_file(root / "models" / "ggml-base.bin", "model");
    EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "whisper-cpp"}, {"purgeData", false}}), null_answer);
    EXPECT_FALSE(fs::exists(root / "whisper-cli.exe"));
    EXPECT_FALSE(fs::exists(root / "bin"));
    EXPECT_TRUE(fs::exists(root / "models" / "ggml-base.bin"));
    EXPECT_FALSE(fs::exists(receipt_file("whisper-cpp")));
    EXPECT_TRUE(pauses.empty());  // nothing was running
    EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "whisper-cpp"}, {"purgeData", false}}),
              failure("没有可卸载的扩展记录。"));

    install("whisper-cpp", "whisper.cpp", "whisper-cli.exe", {"whisper-cli.exe"}, {"models"});
    EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "whisper-cpp"}, {"purgeData", true}}), null_answer);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ToolExtensions, UninstallOfAFolderDeletedByHandRemovesTheReceipt) {
    const fs::path root = install("typst", "Typst", "typst.exe", {"typst.exe"});
    fs::remove_all(root);
    EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "typst"}, {"purgeData", true}}), null_answer);
    EXPECT_FALSE(fs::exists(receipt_file("typst")));
}

TEST_F(ToolExtensions, UnsafeProgramFileEntriesKeepTheReceipt) {
    for (const std::string entry : {"../x", "/x", "C:/x", "a//b", "./a"}) {
        const fs::path root = install("typst", "Typst", "typst.exe", {"typst.exe", entry});
        EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "typst"}, {"purgeData", false}}),
                  failure("扩展安装信息异常，请重新安装该扩展。"))
            << entry;
        EXPECT_TRUE(fs::exists(receipt_file("typst"))) << entry;
    }
}

TEST_F(ToolExtensions, PurgeNeverLeavesTheInstallation) {
    const fs::path outside = config.root() / "outside";
    write_tool_file(outside / "keep.txt", "mine");
    write_tool_file(config.root() / "sibling" / "keep.txt", "mine");
    const fs::path root = install("typst", "Typst", "typst.exe", {"typst.exe"},
                                  {"../sibling", (outside).string(), "linked/inner", "link", "data"});
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_directory_symlink(outside, root / "link");
    write_tool_file(root / "data" / "a.txt", "x");
    EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "typst"}, {"purgeData", true}}), null_answer);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(config.root() / "sibling" / "keep.txt"));
    EXPECT_FALSE(fs::exists(root / "data"));
    EXPECT_FALSE(fs::is_symlink(root / "link"));  // a link as the last part goes itself
    EXPECT_TRUE(fs::is_symlink(root / "linked"));  // not data: left, so the root stays
    EXPECT_FALSE(fs::exists(receipt_file("typst")));
}

TEST_F(ToolExtensions, UninstallEndsTheRunningToolFirst) {
    const fs::path root = install("blockbench", "Blockbench", "Blockbench.AppImage", {"Blockbench.AppImage"});
    write_tool_file(reports / "spawn-child", "");
    ASSERT_EQ(call("launch_tool_extension", {{"extensionId", "blockbench"}}), null_answer);
    const pid_t tool = wait_for_tools(1);
    const pid_t child = std::stoi(read_tool_file(reports / "child.pid"));
    services->pause = [&](std::chrono::milliseconds wait) {
        pauses.push_back(wait);
        EXPECT_TRUE(process_ended(tool));
        EXPECT_TRUE(fs::exists(root / "Blockbench.AppImage"));  // no file touched before the wait
    };
    EXPECT_EQ(call("uninstall_tool_extension", {{"extensionId", "blockbench"}, {"purgeData", false}}), null_answer);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(600)});
    EXPECT_TRUE(eventually([&] { return process_ended(child); }));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(tool_extension_processes().lock_ignoring_poison()->empty());
}

}  // namespace
