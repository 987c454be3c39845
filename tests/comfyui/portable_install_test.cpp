#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "comfyui/comfyui_commands.hpp"
#include "comfyui/download_test_files.hpp"
#include "comfyui/install_settings.hpp"
#include "comfyui/portable_install.hpp"
#include "extensions/install_receipts.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_github.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
using test::GithubReply;
namespace fs = std::filesystem;

constexpr const char* latest = "api.github.test/repos/Comfy-Org/ComfyUI/releases/latest";
const std::string asset_name(portable_variant_asset_name(ComfyUiPortableVariant::Amd));
const std::string asset_path = "/Comfy-Org/ComfyUI/releases/download/v9/" + asset_name;

enum class Layout { Portable, Venv, NoMain };

// A 7z with the portable layout made at test time by the real archiver.
std::string make_archive(const fs::path& work, Layout layout) {
    const fs::path tree = work / "tree";
    fs::remove_all(tree);
    const fs::path top = tree / "ComfyUI_windows_portable";
    if (layout == Layout::Venv) {
        test::make_venv_tree(top / "ComfyUI");
        // Listed where the embedded Python belongs, but a folder: only the environment's Python runs.
        test::write_text(top / "python_embeded" / "python.exe" / "Lib" / "os.py", "");
    } else {
        test::make_portable_tree(top);
    }
    if (layout == Layout::NoMain) fs::remove(top / "ComfyUI" / "main.py");
    test::write_text(top / "models" / "checkpoints" / "a.safetensors", "m");
    test::write_text(top / "web" / "index.html", "<html>");
    test::write_text(top / "web" / "extensions" / "core.js", "js");
    test::write_text(top / "extra_model_paths.yaml", "a: 1");
    fs::create_directories(top / "user");
    const fs::path archive = work / "portable.7z";
    fs::remove(archive);
    const std::string make = "cd '" + tree.string() + "' && /usr/bin/bsdtar --format 7zip -cf '" + archive.string() +
                             "' ComfyUI_windows_portable";
    EXPECT_EQ(std::system(make.c_str()), 0);
    return test::read_text(archive);
}

// The fake hosts publishing `archive` as the AMD asset of release v9.
void publish(test::FakeGithub& github, const std::string& archive, std::optional<std::string> digest,
             std::uint64_t size = 0) {
    json asset{{"name", asset_name},
               {"browser_download_url", "https://github.test" + asset_path},
               {"size", size ? size : archive.size()}};
    if (digest) asset["digest"] = "sha256:" + *digest;
    github.set(latest, GithubReply::of(json{{"tag_name", "v9"}, {"assets", {asset}}}.dump()));
    // As GitHub does: the release download redirects to the release-asset host.
    github.set("github.test" + asset_path, GithubReply::redirect("https://assets.github.test/package"));
    github.set("assets.github.test/package", GithubReply::of(archive));
}

// The Windows route: the 7z portable package and its embedded Python (the fake trees add a
// python_embeded/bin/python3 that runs here).
ComfyUiInstallSettings windows_route() {
    ComfyUiInstallSettings settings;
    settings.route = ComfyUiInstallRoute::WindowsPortable;
    return settings;
}

struct InstallFixture : ::testing::Test {
    ScopedComfyUiInstallSettings route{windows_route()};
    test::ComfyUiCommands commands;
    test::ScratchDir hosts;
    test::FakeGithubScope fake{hosts.root()};
    fs::path location = commands.box() / "disk";
    std::string archive = make_archive(commands.box() / "archive", Layout::Portable);

    InstallFixture() { fs::create_directories(location); }

    std::shared_ptr<platform::headless::HeadlessShell> shell() { return commands.runner().shell(); }
    void pick(const fs::path& folder) { shell()->push_folder_answer(std::optional<std::string>(folder.string())); }
    platform::Answer install(const std::string& run_id = "run-1", const std::string& variant = "amd") {
        return commands.call("download_and_install_comfyui_portable", {{"variant", variant}, {"runId", run_id}});
    }
    std::string canonical_target() const { return (fs::canonical(location) / "ComfyUI_windows_portable").string(); }
    std::vector<std::string> stage_texts() {
        std::vector<std::string> texts;
        for (const auto& event : shell()->events()) {
            if (event.name != "comfyui-download-progress") continue;
            const auto payload = json::parse(event.payload);
            const std::string name = payload["fileName"];
            if (name != asset_name) texts.push_back(name);
        }
        return texts;
    }
    std::expected<ComfyUiPortableInstallResult, std::string> run_extension(const std::string& chosen,
                                                                          CancelFlag flag = nullptr) {
        if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
        return run_extension_install_task(nullptr, commands.state(), ComfyUiPortableVariant::Amd, "ext", flag, chosen);
    }
};

TEST_F(InstallFixture, PortableInstallThroughTheDispatcher) {
    publish(fake.github, archive, base::bytes_sha256_hex(archive));
    pick(location);
    const auto answer = install();
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = json::parse(answer.text);
    EXPECT_EQ(result["rootDirectory"], canonical_target());
    EXPECT_EQ(result["archiveBytes"], archive.size());
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_EQ(result["status"]["rootDirectory"], canonical_target());
    EXPECT_EQ(result["status"]["valid"], true);
    EXPECT_EQ(test::entries_of(location), std::vector<std::string>{"ComfyUI_windows_portable"});
    EXPECT_TRUE(fs::is_regular_file(location / "ComfyUI_windows_portable/ComfyUI/main.py"));

    const auto settings = json::parse(test::read_text(commands.settings_path()));
    EXPECT_EQ(settings["rootDirectory"], canonical_target());
    EXPECT_EQ(settings["port"], 8188);
    EXPECT_FALSE(extensions::read_extension_install_receipt("comfyui").value());  // the portable install keeps none

    EXPECT_EQ(shell()->picker_titles(), std::vector<std::string>{"选择 ComfyUI 安装位置（建议使用大容量磁盘）"});
    for (const auto& event : shell()->events()) {
        if (event.name == "comfyui-download-progress") {
            EXPECT_EQ(json::parse(event.payload)["runId"], "run-1");
        }
    }
    EXPECT_EQ(stage_texts(), (std::vector<std::string>{"正在校验安装包…", "正在解压安装包…", "正在完成安装…"}));
    // The run is gone once the command answered.
    EXPECT_TRUE(commands.state().runtime().lock_ignoring_poison()->download_runs.empty());
}

TEST_F(InstallFixture, ExtensionInstallWritesTheReceipt) {
    publish(fake.github, archive, std::nullopt);
    const std::string chosen = location.string() + "/.";  // kept as picked
    const auto result = run_extension(chosen);
    ASSERT_TRUE(result) << result.error();
    const auto receipt = extensions::read_extension_install_receipt("comfyui").value();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->variant, "amd");
    EXPECT_EQ(receipt->version, "v9");
    EXPECT_TRUE(receipt->installed_by_manager);
    EXPECT_EQ(receipt->install_root, chosen);
    EXPECT_EQ(receipt->normalized_root, canonical_target());
    EXPECT_EQ(receipt->archive_bytes, archive.size());
    std::vector<std::string> files = receipt->program_files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"ComfyUI/main.py", "python_embeded/bin/python3",
                                               "python_embeded/bin/python3.fake.json", "python_embeded/python.exe",
                                               "web/index.html"}));
    EXPECT_EQ(receipt->data_directories,
              (std::vector<std::string>{"models", "custom_nodes", "input", "output", "temp", "user", "workflows",
                                        "web/extensions", "extra_model_paths.yaml"}));
    EXPECT_GT(receipt->installed_at, 1'600'000'000u);

    // A second install refuses over the receipt and leaves it as it was.
    fs::create_directories(commands.box() / "elsewhere");
    EXPECT_EQ(run_extension((commands.box() / "elsewhere").string()).error(), "ComfyUI 已经安装，如需更换位置请先卸载。");
    auto linked = *receipt;
    linked.installed_by_manager = false;
    ASSERT_TRUE(extensions::write_extension_install_receipt(linked));
    EXPECT_EQ(run_extension((commands.box() / "elsewhere").string()).error(),
              "ComfyUI 已关联现有安装，如需安装官方便携版请先移除关联。");
    EXPECT_EQ(extensions::read_extension_install_receipt("comfyui").value(), linked);  // untouched
    EXPECT_TRUE(fs::is_empty(commands.box() / "elsewhere"));
}

TEST_F(InstallFixture, LocationRefusalsCreateNothing) {
    publish(fake.github, archive, std::nullopt);
    const std::string taken = "所选位置已有 ComfyUI_windows_portable 文件夹，未覆盖已有内容。";
    test::write_text(commands.box() / "a-file", "x");
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> prepare;
        std::string message;  // prefix
    };
    const Case cases[] = {
        {"a file", [](const fs::path&) {}, "所选安装位置不是文件夹。"},
        {"missing", [](const fs::path&) {}, "无法读取所选安装位置："},
        {"folder", [](const fs::path& at) { fs::create_directories(at / "ComfyUI_windows_portable"); }, taken},
        {"file", [](const fs::path& at) { test::write_text(at / "ComfyUI_windows_portable", ""); }, taken},
        {"dangling link", [](const fs::path& at) { fs::create_symlink(at / "nowhere", at / "ComfyUI_windows_portable"); }, taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path at = commands.box() / ("loc-" + c.label);
        if (c.label == "a file") {
            at = commands.box() / "a-file";
        } else if (c.label != "missing") {
            fs::create_directories(at);
        }
        c.prepare(at);
        const auto before = fs::is_directory(at) ? test::entries_of(at) : std::vector<std::string>{};
        auto flag = std::make_shared<std::atomic<bool>>(false);
        for (const bool extension : {false, true}) {
            const auto result = extension ? run_extension(at.string())
                                          : run_portable_install_task(nullptr, commands.state(), ComfyUiPortableVariant::Amd,
                                                                      "r", flag, at.string());
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
            if (fs::is_directory(at)) {
                EXPECT_EQ(test::entries_of(at), before);
            }
        }
    }
    EXPECT_TRUE(fake.github.requests().empty());
}

TEST_F(InstallFixture, FailuresLeaveTheLocationAsItWas) {
    const std::string wrong(64, 'b');
    // A digest mismatch from the official host, and through a mirror: refused before any listing.
    publish(fake.github, archive, wrong);
    ComfyUiPortableEndpoints logged = test::FakeGithub::endpoints();
    const fs::path archiver_log = commands.box() / "archiver.log";
    const fs::path archiver = commands.box() / "tar";
    test::write_text(archiver, "#!/bin/sh\necho \"$@\" >> '" + archiver_log.string() + "'\nexec /usr/bin/bsdtar \"$@\"\n");
    ::chmod(archiver.c_str(), 0755);
    logged.archiver = archiver.string();
    ScopedComfyUiPortableEndpoints with_log(logged);
    const std::string mismatch = "安装包校验不通过，请重新下载。期望 " + wrong + "，实际 " + base::bytes_sha256_hex(archive) + "。";
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto portable = [&] {
        return run_portable_install_task(nullptr, commands.state(), ComfyUiPortableVariant::Amd, "r", flag,
                                         location.string());
    };
    EXPECT_EQ(portable().error(), mismatch);
    fake.github.refuse("github.test");
    fake.github.set("mirror1.test/https://github.test" + asset_path, GithubReply::of(archive));
    fake.reseat();
    EXPECT_EQ(portable().error(), mismatch);
    const auto asked = fake.github.targets();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "mirror1.test/https://github.test" + asset_path), asked.end());
    EXPECT_FALSE(fs::exists(archiver_log));
    EXPECT_TRUE(fs::is_empty(location));

    // No digest and the official host refused: no mirror is asked.
    publish(fake.github, archive, std::nullopt);
    const auto before = fake.github.targets().size();
    EXPECT_FALSE(portable());
    for (std::size_t i = before; i < fake.github.targets().size(); ++i)
        EXPECT_FALSE(fake.github.targets()[i].starts_with("mirror")) << fake.github.targets()[i];
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(InstallFixture, ExtractedContentAndTheTargetAreChecked) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto portable = [&] {
        return run_portable_install_task(nullptr, commands.state(), ComfyUiPortableVariant::Amd, "r", flag,
                                         location.string());
    };
    publish(fake.github, make_archive(commands.box() / "venv-archive", Layout::Venv), std::nullopt);
    const auto venv = portable();
    ASSERT_FALSE(venv);
    EXPECT_EQ(venv.error(), "ComfyUI 安装包未包含可用的便携运行环境。");
    EXPECT_TRUE(fs::is_empty(location));
    publish(fake.github, make_archive(commands.box() / "nomain-archive", Layout::NoMain), std::nullopt);
    EXPECT_EQ(portable().error(), "ComfyUI 安装包内容不完整。");
    EXPECT_TRUE(fs::is_empty(location));

    // A target made by someone else during the download stays untouched. Made at the first
    // progress event, which the download sends while it runs.
    publish(fake.github, archive, std::nullopt);
    const fs::path target = location / "ComfyUI_windows_portable";
    ComfyUiDownloadReporter reporter(
        [&](std::string_view, std::string_view) {
            if (!fs::exists(target)) test::write_text(target / "mine.txt", "mine");
        },
        "r", flag);
    EXPECT_EQ(check_portable_install_location(commands.state(), location.string(), ComfyUiPortableVariant::Amd, reporter)
                  .error(),
              "安装期间目标文件夹已出现，未覆盖已有内容。");
    EXPECT_EQ(test::entries_of(location), std::vector<std::string>{"ComfyUI_windows_portable"});
    EXPECT_EQ(test::entries_of(target), std::vector<std::string>{"mine.txt"});
}

TEST_F(InstallFixture, StagingFolderAttempts) {
    const auto fixed = [] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789)); };
    const std::string stem = ".vantorel-comfyui-install-" + std::to_string(::getpid()) + "-1700000000123456789-";
    fs::create_directories(location / (stem + "0"));
    const auto made = create_install_staging_folder(location, fixed);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, location / (stem + "1"));
    for (int i = 2; i < 100; ++i) fs::create_directories(location / (stem + std::to_string(i)));
    EXPECT_EQ(create_install_staging_folder(location, fixed).error(), "无法创建 ComfyUI 安装位置。");
    const auto before_1970 = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); };
    EXPECT_TRUE(create_install_staging_folder(location, before_1970).error().starts_with("无法创建 ComfyUI 安装位置："));
    EXPECT_TRUE(create_install_staging_folder(location / "missing").error().starts_with("无法创建 ComfyUI 安装位置："));
    EXPECT_TRUE(build_comfyui_extension_receipt("/x", "/x/y", ComfyUiPortableVariant::Intel, "", 0, {}, before_1970)
                    .error()
                    .starts_with("无法记录安装时间："));
}

TEST_F(InstallFixture, CancellationDuringDownloadAndExtraction) {
    // During the download, through either command: cancelled at the first progress event.
    publish(fake.github, archive, std::nullopt, 64u << 20);
    fake.github.set("assets.github.test/package", GithubReply::generated(64u << 20));
    shell()->set_event_listener([this](const platform::headless::EmittedEvent& event) {
        if (event.name == "comfyui-download-progress") (void)cancel_comfyui_download(commands.state(), "run-c");
    });
    for (const std::string command : {"download_and_install_comfyui_portable", "install_comfyui_extension"}) {
        SCOPED_TRACE(command);
        pick(location);
        const auto answer = commands.call(command, {{"variant", "amd"}, {"runId", "run-c"}});
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto result = json::parse(answer.text);
        EXPECT_EQ(result["rootDirectory"], "");
        EXPECT_EQ(result["archiveBytes"], 0);
        EXPECT_EQ(result["cancelled"], true);
        EXPECT_EQ(result["status"]["phase"], "unconfigured");
        EXPECT_TRUE(fs::is_empty(location));
        EXPECT_FALSE(extensions::read_extension_install_receipt("comfyui").value());
    }
    shell()->set_event_listener(nullptr);

    // During the extraction: an archiver that waits on a latch before it unpacks.
    publish(fake.github, archive, std::nullopt);
    const fs::path latch = commands.box() / "latch";
    const fs::path extracting = commands.box() / "extracting";
    const fs::path archiver = commands.box() / "latched-tar";
    test::write_text(archiver, "#!/bin/sh\ncase \"$1\" in -xf) : > '" + extracting.string() +
                                   "'; i=0; while [ ! -e '" + latch.string() +
                                   "' ] && [ $i -lt 1000 ]; do /bin/sleep 0.01; i=$((i+1)); done;; esac\nexec /usr/bin/bsdtar \"$@\"\n");
    ::chmod(archiver.c_str(), 0755);
    auto endpoints = test::FakeGithub::endpoints();
    endpoints.archiver = archiver.string();
    ScopedComfyUiPortableEndpoints latched(endpoints);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::expected<ComfyUiPortableInstallResult, std::string> outcome;
    std::thread worker([&] {
        outcome = run_portable_install_task(nullptr, commands.state(), ComfyUiPortableVariant::Amd, "r", flag,
                                            location.string());
    });
    EXPECT_TRUE(test::eventually([&] { return fs::exists(extracting); }));
    flag->store(true);
    test::write_text(latch, "");
    worker.join();
    EXPECT_EQ(outcome.error(), "ComfyUI 下载已取消。");
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(InstallFixture, FailuresAfterTheRenameKeepTheFolder) {
    publish(fake.github, archive, std::nullopt);
    // The settings cannot be saved: a folder in the settings file's place.
    fs::create_directories(commands.settings_path() / "blocked");
    const auto saved = run_extension(location.string());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("无法保存 ComfyUI 配置：")) << saved.error();
    EXPECT_TRUE(fs::is_directory(location / "ComfyUI_windows_portable"));
    EXPECT_FALSE(extensions::read_extension_install_receipt("comfyui").value());  // deleted again
    fs::remove_all(commands.settings_path());

    // The status fails: the runtime state is poisoned right after the rename.
    const fs::path second = commands.box() / "second";
    fs::create_directories(second);
    test::ComfyUiCommands* owner = &commands;
    ScopedAfterInstallRenameForTest poison([owner] { owner->state().runtime().poison_for_test(); });
    const auto status = run_extension(second.string());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "ComfyUI 运行时状态锁已损坏。");
    EXPECT_TRUE(fs::is_directory(second / "ComfyUI_windows_portable"));
    EXPECT_FALSE(extensions::read_extension_install_receipt("comfyui").value());
}

TEST_F(InstallFixture, CommandRefusalsAndFailures) {
    publish(fake.github, archive, std::nullopt);
    std::size_t pickers = 0;
    for (const std::string command : {"download_and_install_comfyui_portable", "install_comfyui_extension"}) {
        SCOPED_TRACE(command);
        // A cancelled picker: null, no run registered.
        shell()->push_folder_answer(std::optional<std::string>{});
        EXPECT_EQ(commands.call(command, {{"variant", "amd"}, {"runId", "run-1"}}), platform::Answer::success("null"));
        // A variant naming no flavour fails only after the choice.
        pick(location);
        EXPECT_EQ(commands.call(command, {{"variant", "AMD"}, {"runId", "run-1"}}),
                  platform::Answer::failure("请选择支持的 ComfyUI 显卡版本。"));
        EXPECT_EQ(shell()->picker_titles().size(), pickers += 2);
        EXPECT_TRUE(commands.state().runtime().lock_ignoring_poison()->download_runs.empty());
        EXPECT_TRUE(fs::is_empty(location));
    }

    // A worker that throws.
    commands.state().fail_blocking_work_for_test("boom");
    pick(location);
    EXPECT_EQ(install("run-1", " amd "), platform::Answer::failure("ComfyUI 安装线程异常：boom"));
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(InstallFixture, AnUnregisterFailureOverridesTheWorkersResult) {
    publish(fake.github, archive, std::string(64, 'c'));
    // Poisoned while the worker downloads: the worker answers the mismatch, the command the lock.
    shell()->set_event_listener([this](const platform::headless::EmittedEvent&) { commands.state().runtime().poison_for_test(); });
    pick(location);
    EXPECT_EQ(install(), platform::Answer::failure("ComfyUI 运行时状态锁已损坏。"));
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(InstallFixture, AManagedServerRefusesBeforeThePicker) {
    publish(fake.github, archive, std::nullopt);
    test::make_venv_tree(commands.box() / "venv");
    commands.write_settings(commands.box() / "venv", test::free_local_port());
    ASSERT_TRUE(commands.call("start_comfyui").ok);
    const std::string running = "ComfyUI 正在运行，请先停止后再安装。";
    EXPECT_EQ(install(), platform::Answer::failure(running));
    EXPECT_EQ(commands.call("install_comfyui_extension", {{"variant", "amd"}, {"runId", "e"}}),
              platform::Answer::failure(running));
    EXPECT_TRUE(shell()->picker_titles().empty());
    EXPECT_EQ(run_extension(location.string()).error(), running);
    EXPECT_TRUE(fs::is_empty(location));
    EXPECT_TRUE(fake.github.requests().empty());
}

TEST_F(InstallFixture, ASecondRunUnderTheSameIdTakesTheCancellation) {
    publish(fake.github, archive, std::nullopt);
    // Every extraction notes its start, then waits for the latch.
    const fs::path latch = commands.box() / "latch";
    const fs::path extracting = commands.box() / "extracting";
    const fs::path archiver = commands.box() / "latched-tar";
    test::write_text(archiver, "#!/bin/sh\ncase \"$1\" in -xf) echo x >> '" + extracting.string() +
                                   "'; i=0; while [ ! -e '" + latch.string() +
                                   "' ] && [ $i -lt 1000 ]; do /bin/sleep 0.01; i=$((i+1)); done;; esac\nexec /usr/bin/bsdtar \"$@\"\n");
    ::chmod(archiver.c_str(), 0755);
    auto endpoints = test::FakeGithub::endpoints();
    endpoints.archiver = archiver.string();
    ScopedComfyUiPortableEndpoints latched(endpoints);
    const auto extractions = [&] {
        const std::string text = test::read_text(extracting);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    };

    const fs::path first = commands.box() / "first";
    const fs::path second = commands.box() / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    pick(first);
    pick(second);
    const json args{{"variant", "amd"}, {"runId", "same"}};
    const auto call_one = shell()->invoke("main", "download_and_install_comfyui_portable", args);
    ASSERT_TRUE(test::eventually([&] { return extractions() == 1; }));
    const auto call_two = shell()->invoke("main", "download_and_install_comfyui_portable", args);
    ASSERT_TRUE(test::eventually([&] { return extractions() == 2; }));
    EXPECT_EQ(commands.call("cancel_comfyui_download", {{"runId", "same"}}), platform::Answer::success("true"));
    test::write_text(latch, "");
    ASSERT_TRUE(test::eventually([&] { return call_one.answer() && call_two.answer(); }));

    const auto one = *call_one.answer();
    const auto two = *call_two.answer();
    ASSERT_TRUE(one.ok) << one.text;
    ASSERT_TRUE(two.ok) << two.text;
    EXPECT_EQ(json::parse(one.text)["cancelled"], false);
    EXPECT_EQ(json::parse(one.text)["rootDirectory"], (fs::canonical(first) / "ComfyUI_windows_portable").string());
    EXPECT_EQ(json::parse(two.text)["cancelled"], true);
    EXPECT_TRUE(fs::is_empty(second));
    EXPECT_TRUE(commands.state().runtime().lock_ignoring_poison()->download_runs.empty());
}

struct ExtensionInstallCommand : InstallFixture {
    platform::Answer install_extension(const std::string& run_id = "run-e", const std::string& variant = "amd") {
        return commands.call("install_comfyui_extension", {{"variant", variant}, {"runId", run_id}});
    }
};

TEST_F(ExtensionInstallCommand, InstallsWithAReceiptAndUninstalls) {
    publish(fake.github, archive, std::nullopt);
    pick(location);
    const auto answer = install_extension("run-e", " amd ");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = json::parse(answer.text);
    EXPECT_EQ(result["rootDirectory"], canonical_target());
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_EQ(shell()->picker_titles(), std::vector<std::string>{"选择 ComfyUI 安装位置（建议使用大容量磁盘）"});
    const auto receipt = extensions::read_extension_install_receipt("comfyui").value();
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->installed_by_manager);
    EXPECT_TRUE(commands.state().runtime().lock_ignoring_poison()->download_runs.empty());
    const auto state = commands.value("get_comfyui_extension_state");
    EXPECT_EQ(state["receipt"]["installedByManager"], true);
    EXPECT_EQ(commands.call("link_existing_comfyui_extension"),
              platform::Answer::failure("ComfyUI 已由管理器安装，无需再关联现有目录。"));

    // A second install fails inside its task, after the picker, with the install's own message.
    fs::create_directories(commands.box() / "second");
    pick(commands.box() / "second");
    EXPECT_EQ(install_extension(), platform::Answer::failure("ComfyUI 已经安装，如需更换位置请先卸载。"));
    EXPECT_EQ(shell()->picker_titles().size(), 2u);

    // The uninstall keeps a model the user added unless the data goes too.
    const fs::path target = location / "ComfyUI_windows_portable";
    test::write_text(target / "models" / "loras" / "mine.safetensors", "mine");
    const auto kept = commands.value("uninstall_comfyui_extension", {{"purgeData", false}});
    EXPECT_EQ(kept["phase"], "unconfigured");
    EXPECT_TRUE(fs::is_regular_file(target / "models" / "loras" / "mine.safetensors"));
    EXPECT_FALSE(fs::exists(target / "ComfyUI"));
    EXPECT_FALSE(fs::exists(target / "python_embeded"));
    EXPECT_FALSE(fs::exists(target / "user"));
    EXPECT_FALSE(extensions::read_extension_install_receipt("comfyui").value());
    EXPECT_FALSE(fs::exists(commands.settings_path()));
    EXPECT_EQ(commands.call("uninstall_comfyui_extension", {{"purgeData", true}}),
              platform::Answer::failure("没有可卸载的 ComfyUI 扩展记录。"));

    // Installed again and purged: nothing of it stays.
    fs::remove_all(target);
    pick(location);
    ASSERT_TRUE(install_extension().ok);
    EXPECT_EQ(commands.value("uninstall_comfyui_extension", {{"purgeData", true}})["phase"], "unconfigured");
    EXPECT_TRUE(fs::is_empty(location));
}

TEST_F(ExtensionInstallCommand, ALinkReceiptAndACrashedWorker) {
    publish(fake.github, archive, std::nullopt);
    // A link receipt: refused inside the task.
    auto linked = build_comfyui_extension_receipt(location.string(), location, ComfyUiPortableVariant::Amd, "", 0, {});
    ASSERT_TRUE(linked);
    linked->installed_by_manager = false;
    linked->variant = "linked";
    ASSERT_TRUE(extensions::write_extension_install_receipt(*linked));
    pick(location);
    EXPECT_EQ(install_extension(),
              platform::Answer::failure("ComfyUI 已关联现有安装，如需安装官方便携版请先移除关联。"));
    ASSERT_TRUE(extensions::delete_extension_install_receipt("comfyui"));

    // A worker that throws: the diagnostic line and the fixed answer.
    commands.state().fail_blocking_work_for_test("boom");
    pick(location);
    ::testing::internal::CaptureStderr();
    const auto crashed = install_extension();
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(crashed, platform::Answer::failure("ComfyUI 安装未完成，请重试。"));
    EXPECT_NE(diagnostics.find("[extension] ComfyUI 安装任务异常：boom\n"), std::string::npos) << diagnostics;
    EXPECT_TRUE(commands.state().runtime().lock_ignoring_poison()->download_runs.empty());
    EXPECT_TRUE(fs::is_empty(location));
}

TEST(ReleaseTagFromAssetUrl, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://github.com/Comfy-Org/ComfyUI/releases/download/v0.3.10/ComfyUI_windows_portable_nvidia.7z", "v0.3.10"},
        {"https://github.com//Comfy-Org//ComfyUI/releases/download/v1//a.7z", "v1"},
        {"https://github.com/Comfy-Org/ComfyUI/releases/download/v1/sub/a.7z", ""},
        {"https://github.com/Comfy-Org/ComfyUI/releases/download/a.7z", ""},
        {"https://github.com/Comfy-Org/ComfyUI/releases/latest/v1/a.7z", ""},
        {"https://github.com/Comfy-Org/ComfyUI/tags/download/v1/a.7z", ""},
        {"https://github.com/", ""},
    };
    for (const auto& [text, tag] : cases) {
        const auto url = platform::parse_url(text);
        ASSERT_TRUE(url) << text;
        EXPECT_EQ(release_tag_from_asset_url(*url), tag) << text;
    }
}

TEST(PortableProgramFiles, Table) {
    const std::vector<PackageEntry> entries{
        {"ComfyUI_windows_portable", true},
        {"ComfyUI_windows_portable/ComfyUI", true},
        {"ComfyUI_windows_portable/ComfyUI/main.py", false},
        {"ComfyUI_windows_portable/python_embeded/python.exe", false},
        {"ComfyUI_windows_portable/web/index.html", false},
        {"ComfyUI_windows_portable/web/extensions/core.js", false},
        {"ComfyUI_windows_portable/web/extensionsX.js", false},
        {"ComfyUI_windows_portable/models", false},
        {"ComfyUI_windows_portable/models/a.safetensors", false},
        {"ComfyUI_windows_portable/modelsfile.txt", false},
        {"ComfyUI_windows_portable/extra_model_paths.yaml", false},
        {"ComfyUI_windows_portable/extra_model_paths.yaml.example", false},
        {"ComfyUI_windows_portable/", false},
        {"ComfyUI_windows_portableX/a.txt", false},
        {"other/a.txt", false},
        {"ComfyUI_windows_portable/user/default/settings.json", false},
    };
    EXPECT_EQ(portable_program_files(entries),
              (std::vector<std::string>{"ComfyUI/main.py", "python_embeded/python.exe", "web/index.html",
                                        "web/extensionsX.js", "modelsfile.txt", "extra_model_paths.yaml.example"}));
}

}  // namespace
