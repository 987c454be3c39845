// The Linux install: the release's source archive from a loopback HTTPS release server, the
// real venv module of the system Python, and a recording pip in place of the environment's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/download_test_files.hpp"
#include "comfyui/install_process.hpp"
#include "comfyui/install_settings.hpp"
#include "comfyui/pip_progress.hpp"
#include "comfyui/portable_install.hpp"
#include "comfyui/portable_package.hpp"
#include "comfyui/python_locations.hpp"
#include "comfyui/source_install.hpp"
#include "records/json_codec.hpp"
#include "extensions/install_receipts.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_github.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
using test::GithubReply;
namespace fs = std::filesystem;

constexpr const char* latest = "api.github.test/repos/Comfy-Org/ComfyUI/releases/latest";
constexpr const char* tarball = "api.github.test/repos/Comfy-Org/ComfyUI/tarball/v9";
constexpr const char* codeload = "codeload.github.test/Comfy-Org/ComfyUI/legacy.tar.gz/refs/tags/v9";
constexpr const char* top_folder = "comfyanonymous-ComfyUI-0123abc";
constexpr const char* cpu_index = "https://index.test/whl/cpu";
constexpr const char* rocm_index = "https://index.test/whl/rocm";

fs::path write_script(const fs::path& at, const std::string& body) {
    test::write_text(at, "#!/bin/sh\n" + body);
    ::chmod(at.c_str(), 0755);
    return at;
}

// A ComfyUI-shaped source tree: main.py serves /system_stats on the port it is given.
constexpr const char* main_py = R"(import http.server, json, sys
port = int(sys.argv[sys.argv.index("--port") + 1])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/system_stats":
            self.send_response(404)
            self.end_headers()
            return
        body = json.dumps({"system": {"os": "posix"}, "devices": []}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)";

// The tree as a .tar.gz made by the real archiver.
std::string make_source_archive(const fs::path& work) {
    const fs::path tree = work / "tree";
    fs::remove_all(tree);
    const fs::path top = tree / top_folder;
    test::write_text(top / "main.py", main_py);
    test::write_text(top / "requirements.txt", "aiohttp\n");
    test::write_text(top / "comfy" / "sd.py", "# model code\n");
    test::write_text(top / "models" / "checkpoints" / "put_checkpoints_here", "");
    test::write_text(top / "custom_nodes" / "example_node.py.example", "");
    test::write_text(top / "extra_model_paths.yaml.example", "a: 1\n");
    const fs::path archive = work / "source.tar.gz";
    fs::remove(archive);
    const std::string make = "cd '" + tree.string() + "' && /usr/bin/bsdtar -czf '" + archive.string() + "' " + top_folder;
    EXPECT_EQ(std::system(make.c_str()), 0);
    return test::read_text(archive);
}

// An archive whose entries the archiver would not write itself: Python's tarfile writes the
// members named in `members` ("file:<name>", "link:<name>", "dir:<name>").
std::string make_crafted_archive(const fs::path& work, const std::vector<std::string>& members) {
    fs::create_directories(work);
    const fs::path archive = work / "crafted.tar.gz";
    std::string script = "import io, sys, tarfile\nt = tarfile.open(sys.argv[1], 'w:gz')\n";
    for (const auto& member : members) {
        const auto colon = member.find(':');
        const std::string kind = member.substr(0, colon);
        const std::string name = member.substr(colon + 1);
        script += "i = tarfile.TarInfo(" + json(name).dump() + ")\n";
        if (kind == "file") script += "data = b'print(1)\\n'\ni.size = len(data)\nt.addfile(i, io.BytesIO(data))\n";
        if (kind == "dir") script += "i.type = tarfile.DIRTYPE\nt.addfile(i)\n";
        if (kind == "link") script += "i.type = tarfile.SYMTYPE\ni.linkname = '/etc'\nt.addfile(i)\n";
    }
    script += "t.close()\n";
    test::write_text(work / "craft.py", script);
    const std::string run = "/usr/bin/python3 '" + (work / "craft.py").string() + "' '" + archive.string() + "'";
    EXPECT_EQ(std::system(run.c_str()), 0);
    return test::read_text(archive);
}

void publish(test::FakeGithub& github, const std::string& archive) {
    github.set(latest, GithubReply::of(json{{"tag_name", "v9"},
                                            {"assets", json::array()},
                                            {"tarball_url", std::string("https://") + tarball}}
                                           .dump()));
    // As GitHub does: the API's tarball address redirects to its source-archive host.
    github.set(tarball, GithubReply::redirect(std::string("https://") + codeload));
    github.set(codeload, GithubReply::of(archive));
}

// A pip that records its arguments (the sandbox's PATH finds nothing: every program by its path) (one per line, "--" after each call) and does what its mode
// file says: "ok" prints what pip prints into a pipe, "fail" fails, "fail-r" fails for a
// requirements file only, "hang" never ends.
struct RecordingPip {
    fs::path folder;
    fs::path program = folder / "pip";
    fs::path log = folder / "pip.log";
    fs::path mode = folder / "pip.mode";

    explicit RecordingPip(fs::path at) : folder(std::move(at)) {
        set_mode("ok");
        write_script(program, "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> '" + log.string() +
                                  "'\nmode=$(/bin/cat '" + mode.string() +
                                  "')\n"
                                  "case \"$mode\" in\n"
                                  "  hang) echo 'Collecting torch'; echo '  Downloading torch.whl (1 MB)'; exec /bin/sleep 600;;\n"
                                  "  fail) echo 'ERROR: No matching distribution found for torch' >&2; exit 1;;\n"
                                  "  fail-r) case \"$*\" in *' -r '*) echo 'ERROR: Could not find aiohttp' >&2; "
                                  "exit 1;; esac;;\n"
                                  "esac\n"
                                  "echo 'Collecting torch'\n"
                                  "echo '  Downloading torch-2.5.1-cp311-cp311-linux_x86_64.whl (906.4 MB)'\n"
                                  "echo 'Collecting filelock'\n"
                                  "echo '  Using cached filelock-3.16.1-py3-none-any.whl (16 kB)'\n"
                                  "echo 'Installing collected packages: filelock, torch'\n"
                                  "echo 'Successfully installed filelock-3.16.1 torch-2.5.1'\n");
    }
    void set_mode(const std::string& text) const { test::write_text(mode, text); }
    // Each call's arguments.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out(1);
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            if (line == "--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }
};

std::vector<std::string> pip_install(std::vector<std::string> rest) {
    std::vector<std::string> arguments{"install", "--disable-pip-version-check", "--no-input", "--progress-bar", "off"};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
}

struct SourceInstall : ::testing::Test {
    test::ComfyUiCommands commands;
    test::ScratchDir hosts;
    test::FakeGithubScope fake{hosts.root()};
    RecordingPip pip{commands.box() / "pip"};
    std::optional<ScopedComfyUiInstallSettings> settings_scope;
    fs::path location = commands.box() / "disk";
    std::string archive = make_source_archive(commands.box() / "archive");

    SourceInstall() {
        fs::create_directories(location);
        settings_scope.emplace(settings());
        publish(fake.github, archive);
    }

    ComfyUiInstallSettings settings() const {
        ComfyUiInstallSettings settings;
        settings.route = ComfyUiInstallRoute::LinuxSource;
        settings.pip_program_for_test = pip.program;
        settings.pytorch_indexes.cpu = cpu_index;
        settings.pytorch_indexes.rocm = rocm_index;
        settings.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(1ULL << 40); };
        return settings;
    }
    void use(const ComfyUiInstallSettings& changed) {
        settings_scope.reset();
        settings_scope.emplace(changed);
    }

    std::shared_ptr<platform::headless::HeadlessShell> shell() { return commands.runner().shell(); }
    void pick(const fs::path& folder) { shell()->push_folder_answer(std::optional<std::string>(folder.string())); }
    fs::path target() const { return fs::canonical(location) / "ComfyUI"; }
    std::vector<json> progress() {
        std::vector<json> events;
        for (const auto& event : shell()->events())
            if (event.name == "comfyui-download-progress") events.push_back(json::parse(event.payload));
        return events;
    }
    std::expected<ComfyUiPortableInstallResult, std::string> run(ComfyUiPortableVariant variant = ComfyUiPortableVariant::Cpu) {
        return run_portable_install_task(nullptr, commands.state(), variant, "run",
                                         std::make_shared<std::atomic<bool>>(false), location.string());
    }
};

TEST_F(SourceInstall, TheInstallCommandBuildsAComfyUiThatStarts) {
    pick(location);
    const auto answer =
        commands.call("download_and_install_comfyui_portable", {{"variant", "cpu"}, {"runId", "run-1"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto result = json::parse(answer.text);
    EXPECT_EQ(result["rootDirectory"], target().string());
    EXPECT_EQ(result["archiveBytes"], archive.size());
    EXPECT_EQ(result["cancelled"], false);
    EXPECT_EQ(result["status"]["valid"], true);
    EXPECT_EQ(result["status"]["runnable"], true);

    // Only the new folder is left, with the environment that the system Python made.
    EXPECT_EQ(test::entries_of(location), std::vector<std::string>{"ComfyUI"});
    EXPECT_TRUE(is_runnable_program(target() / ".venv" / "bin" / "python"));
    EXPECT_TRUE(fs::is_regular_file(target() / "main.py"));
    EXPECT_EQ(json::parse(test::read_text(commands.settings_path()))["rootDirectory"], target().string());
    EXPECT_FALSE(extensions::read_extension_install_receipt("comfyui").value());  // the portable command keeps none

    // pip: the flavour's PyTorch build from its index, then the release's requirements.
    EXPECT_EQ(pip.calls(), (std::vector<std::vector<std::string>>{
                               pip_install({"torch", "torchvision", "torchaudio", "--index-url", cpu_index}),
                               pip_install({"-r", (target() / "requirements.txt").string()})}));

    // Every stage reported under the run id; pip's lines became percentages.
    std::vector<std::string> stages;
    bool pytorch_downloading = false;
    for (const auto& event : progress()) {
        EXPECT_EQ(event["runId"], "run-1");
        const std::string name = event["fileName"];
        if (stages.empty() || stages.back() != name) stages.push_back(name);
        if (name == "正在安装 PyTorch（CPU）…" && event["percent"] == 85 && event["downloaded"] == 906'400'000u)
            pytorch_downloading = true;
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"ComfyUI-v9.tar.gz", "正在校验安装包…", "正在解压安装包…",
                                                "正在创建 Python 环境…", "正在安装 PyTorch（CPU）…",
                                                "正在安装 ComfyUI 依赖…", "正在完成安装…"}));
    EXPECT_TRUE(pytorch_downloading);

    // The server of the new installation starts from its environment and answers.
    const auto port = test::free_local_port();
    commands.write_settings(target(), port);
    const auto started = commands.call("start_comfyui");
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(json::parse(started.text)["launchExecutable"], (target() / ".venv" / "bin" / "python").string());
    EXPECT_TRUE(test::eventually(
        [&] { return commands.value("get_comfyui_status")["phase"] == "running"; }, std::chrono::seconds(60)));
    const auto stopped = commands.call("stop_comfyui");
    EXPECT_TRUE(stopped.ok) << stopped.text;
}

TEST_F(SourceInstall, TheExtensionInstallWritesTheLinuxReceipt) {
    const auto result = run_extension_install_task(nullptr, commands.state(), ComfyUiPortableVariant::Amd, "ext",
                                                   std::make_shared<std::atomic<bool>>(false), location.string());
    ASSERT_TRUE(result) << result.error();
    const auto receipt = extensions::read_extension_install_receipt("comfyui").value();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->variant, "amd");
    EXPECT_EQ(receipt->version, "v9");
    EXPECT_TRUE(receipt->installed_by_manager);
    EXPECT_EQ(receipt->install_root, location.string());
    EXPECT_EQ(receipt->normalized_root, target().string());
    EXPECT_EQ(receipt->archive_bytes, archive.size());
    auto files = receipt->program_files;
    std::sort(files.begin(), files.end());
    // The archive's files minus the data entries; the environment is not the archive's.
    EXPECT_EQ(files, (std::vector<std::string>{"comfy/sd.py", "extra_model_paths.yaml.example", "main.py",
                                               "requirements.txt"}));
    EXPECT_EQ(pip.calls().at(0), pip_install({"torch", "torchvision", "torchaudio", "--index-url", rocm_index}));

    // A folder named ComfyUI refuses a second install at another location with the Linux name.
    ASSERT_TRUE(extensions::delete_extension_install_receipt("comfyui"));
    EXPECT_EQ(run().error(), "所选位置已有 ComfyUI 文件夹，未覆盖已有内容。");
}

TEST_F(SourceInstall, EachFailingStepLeavesNothingBehind) {
    const fs::path seams = commands.box() / "seams";
    const auto python_version = [&](const std::string& name, const std::string& version, const std::string& venv) {
        return write_script(seams / name, "case \"$1\" in -c) echo '" + version + "';; *) " + venv + ";; esac\n");
    };
    struct Case {
        std::string label;
        std::function<void(ComfyUiInstallSettings&)> arrange;
        std::string message;  // the start of the answer
    };
    const Case cases[] = {
        {"no system Python", [&](ComfyUiInstallSettings& s) { s.system_python = seams / "missing-python3"; },
         "未找到系统 Python（" + (seams / "missing-python3").string() + "）"},
        {"a Python older than 3.10",
         [&](ComfyUiInstallSettings& s) { s.system_python = python_version("old", "3 8", "exit 0"); },
         "系统 Python（" + (seams / "old").string() + "）的版本是 3.8。ComfyUI 需要 Python 3.10 或更新版本"},
        {"no venv module",
         [&](ComfyUiInstallSettings& s) {
             s.system_python = python_version("no-venv", "3 11", "echo 'Error: ensurepip is not available' >&2; exit 1");
         },
         "创建 Python 虚拟环境失败（需要 venv 模块，请先安装：sudo apt install python3 python3-venv）："
         "Error: ensurepip is not available"},
        {"pip fails", [&](ComfyUiInstallSettings&) { pip.set_mode("fail"); },
         "安装 PyTorch 失败：ERROR: No matching distribution found for torch"},
        {"pip fails on the requirements", [&](ComfyUiInstallSettings&) { pip.set_mode("fail-r"); },
         "安装 ComfyUI 依赖失败：ERROR: Could not find aiohttp"},
        {"pip hangs past its limit",
         [&](ComfyUiInstallSettings& s) {
             pip.set_mode("hang");
             s.pytorch_time_limit = std::chrono::milliseconds(1500);
         },
         "安装 PyTorch 超时（超过 1 秒），已停止。"},
        {"a full disk",
         [&](ComfyUiInstallSettings& s) {
             s.free_space = [](const fs::path&) { return std::optional<std::uint64_t>(2'000'000'000); };
         },
         "所选位置剩余空间不足：安装 ComfyUI 与 PyTorch 至少需要 12.9 GB，当前可用 2.0 GB。"},
        {"an entry that climbs out",
         [&](ComfyUiInstallSettings&) {
             publish(fake.github, make_crafted_archive(seams / "climb", {"file:top/main.py", "file:top/../../evil.py"}));
         },
         "ComfyUI 安装包包含不安全路径。"},
        {"an absolute entry",
         [&](ComfyUiInstallSettings&) {
             publish(fake.github, make_crafted_archive(seams / "absolute", {"file:top/main.py", "file:/tmp/evil.py"}));
         },
         "ComfyUI 安装包包含不安全路径。"},
        {"a link",
         [&](ComfyUiInstallSettings&) {
             publish(fake.github, make_crafted_archive(seams / "link", {"file:top/main.py", "link:top/etc"}));
         },
         "ComfyUI 安装包包含链接或特殊文件，已拒绝安装。"},
        {"two top folders",
         [&](ComfyUiInstallSettings&) {
             publish(fake.github, make_crafted_archive(seams / "two", {"file:top/main.py", "file:other/x.py"}));
         },
         "ComfyUI 安装包内容不完整。"},
        {"no main.py in the top folder",
         [&](ComfyUiInstallSettings&) {
             publish(fake.github, make_crafted_archive(seams / "nomain", {"dir:top", "file:top/app/main.py"}));
         },
         "ComfyUI 安装包内容不完整。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        pip.set_mode("ok");
        publish(fake.github, archive);
        auto changed = settings();
        c.arrange(changed);
        use(changed);
        const auto result = run();
        ASSERT_FALSE(result) << result->root_directory;
        EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
        EXPECT_TRUE(fs::is_empty(location));  // neither the staging folder nor the target
        EXPECT_FALSE(fs::exists(commands.settings_path()));
    }
}

TEST_F(SourceInstall, CancellingTheRunDuringTheDownloadTheUnpackingOrPip) {
    // During the download: cancelled at its first progress event.
    fake.github.set(codeload, GithubReply::generated(64u << 20));
    // Cancels at the first event of the stage (for pip: the first that shows some progress).
    const auto cancel_on = [this](std::string prefix) {
        shell()->set_event_listener([this, prefix](const platform::headless::EmittedEvent& event) {
            if (event.name != "comfyui-download-progress") return;
            const auto payload = json::parse(event.payload);
            const bool pip = prefix.starts_with("正在安装");
            if (payload["fileName"].get<std::string>().starts_with(prefix) && (!pip || payload["downloaded"] != 0))
                (void)cancel_comfyui_download(commands.state(), "run-c");
        });
    };
    cancel_on("ComfyUI-v9");
    pick(location);
    auto answer = commands.call("download_and_install_comfyui_portable", {{"variant", "cpu"}, {"runId", "run-c"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["cancelled"], true);
    EXPECT_TRUE(fs::is_empty(location));

    // While pip runs (and would run for ten minutes): it is ended, the half-made folder removed.
    publish(fake.github, archive);
    pip.set_mode("hang");
    cancel_on("正在安装 PyTorch");
    pick(location);
    answer = commands.call("download_and_install_comfyui_portable", {{"variant", "cpu"}, {"runId", "run-c"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["cancelled"], true);
    EXPECT_EQ(json::parse(answer.text)["status"]["phase"], "unconfigured");
    EXPECT_TRUE(fs::is_empty(location));

    // While the archiver unpacks (and would take ten minutes).
    const fs::path archiver = write_script(commands.box() / "slow-tar",
                                           "case \"$1\" in -xf) exec /bin/sleep 600;; esac\nexec /usr/bin/bsdtar \"$@\"\n");
    auto endpoints = test::FakeGithub::endpoints();
    endpoints.archiver = archiver.string();
    ScopedComfyUiPortableEndpoints slow(endpoints);
    cancel_on("正在解压安装包");
    pick(location);
    answer = commands.call("download_and_install_comfyui_portable", {{"variant", "cpu"}, {"runId", "run-c"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text)["cancelled"], true);
    EXPECT_TRUE(fs::is_empty(location));
    shell()->set_event_listener(nullptr);
}

TEST(SourceArchive, TheReleaseSourceArchiveIsProvenBeforeUse) {
    test::ScratchDir hosts;
    test::FakeGithubScope fake{hosts.root()};
    const auto release = [](json extra) {
        json record{{"tag_name", " v9 "}, {"assets", json::array()}};
        if (extra.is_object()) record.update(extra);
        return vantorel::json::from_text<ComfyUiGithubRelease>(record.dump()).value();
    };
    auto chosen = choose_source_archive(release({{"tarball_url", "https://API.github.test/repos/Comfy-Org/ComfyUI/tarball/v9"}}));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->download_url.href(), "https://api.github.test/repos/Comfy-Org/ComfyUI/tarball/v9");
    EXPECT_EQ(chosen->file_name, "ComfyUI-v9.tar.gz");
    EXPECT_EQ(chosen->size, 0u);
    for (const char* bad : {"http://api.github.test/repos/Comfy-Org/ComfyUI/tarball/v9",
                            "https://other.test/repos/Comfy-Org/ComfyUI/tarball/v9",
                            "https://api.github.test/repos/Someone/ComfyUI/tarball/v9",
                            "https://api.github.test/repos/Comfy-Org/ComfyUI/tarball/v8",
                            "https://api.github.test:8443/repos/Comfy-Org/ComfyUI/tarball/v9",
                            "https://api.github.test/repos/Comfy-Org/ComfyUI/tarball/v9?x=1"}) {
        EXPECT_EQ(choose_source_archive(release({{"tarball_url", bad}})).error(), "ComfyUI 官方安装包地址未通过校验。")
            << bad;
    }
    // Without tarball_url: the first .tar.gz asset, its digest taken.
    const std::string digest(64, 'a');
    chosen = choose_source_archive(release(
        {{"assets",
          {{{"name", "ComfyUI_windows_portable_amd.7z"}, {"browser_download_url", "https://github.test/x"}, {"size", 5}},
           {{"name", "ComfyUI-src.tar.gz"},
            {"browser_download_url", "https://github.test/Comfy-Org/ComfyUI/releases/download/v9/ComfyUI-src.tar.gz"},
            {"size", 77},
            {"digest", "sha256:" + digest}}}}}));
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->size, 77u);
    EXPECT_EQ(chosen->sha256, digest);
    EXPECT_EQ(choose_source_archive(release({})).error(), "未找到 ComfyUI 官方源码包。");
    EXPECT_EQ(choose_source_archive(release({{"tag_name", "v 9"}})).error(), "ComfyUI 官方发布版本信息无效。");
    // The Linux-only flavour has no Windows package.
    EXPECT_EQ(choose_portable_asset(release({}), ComfyUiPortableVariant::Cpu).error(),
              "未找到所选显卡的 ComfyUI 官方便携版安装包。");
}

TEST(SourceArchive, OneTopFolderOfAnyNameHoldingMainPy) {
    const auto entries = [](std::vector<std::pair<std::string, bool>> list) {
        std::vector<PackageEntry> out;
        for (auto& [path, folder] : list) out.push_back(PackageEntry{path, folder});
        return out;
    };
    EXPECT_EQ(source_package_top_folder(entries({{"owner-ComfyUI-abc", true}, {"owner-ComfyUI-abc/main.py", false},
                                                 {"owner-ComfyUI-abc/comfy/sd.py", false}})),
              "owner-ComfyUI-abc");
    const std::vector<std::vector<std::pair<std::string, bool>>> incomplete = {
        {},
        {{"top/main.py", true}},                               // a folder of that name
        {{"top/app/main.py", false}},                          // deeper down
        {{"top/main.py", false}, {"README.md", false}},        // a file at the top
        {{"top/main.py", false}, {"second/x.py", false}},      // a second top folder
        {{"main.py", false}},
    };
    for (const auto& list : incomplete)
        EXPECT_EQ(source_package_top_folder(entries(list)).error(), "ComfyUI 安装包内容不完整。");
}

TEST(PipProgress, PipLinesBecomeAPercentThatNeverGoesBack) {
    EXPECT_EQ(pip_download_size("  Downloading torch-2.5.1-cp311-linux_x86_64.whl (906.4 MB)"), 906'400'000u);
    EXPECT_EQ(pip_download_size("Downloading x.whl (16 kB)"), 16'000u);
    EXPECT_EQ(pip_download_size("Downloading x.whl (1.5 GB)"), 1'500'000'000u);
    EXPECT_EQ(pip_download_size("Downloading x.whl (2 MiB)"), 2'097'152u);
    EXPECT_EQ(pip_download_size("Downloading x.whl"), std::nullopt);
    EXPECT_EQ(pip_download_size("Downloading x.whl (many MB)"), std::nullopt);

    PipProgress progress;
    struct Step {
        const char* line;
        int percent;
        bool changed;
    };
    const Step steps[] = {
        {"Looking in indexes: https://index.test/whl/cpu", 0, false},
        {"Collecting torch", 0, false},
        {"  Downloading torch.whl (100 MB)", 85, true},
        {"Collecting filelock", 85, false},  // half of the found packages fetched, but it never goes back
        {"Requirement already satisfied: typing-extensions in ./.venv/lib", 85, false},
        {"Collecting sympy", 85, false},
        {"  Using cached sympy.whl (6.2 MB)", 85, false},
        {"Installing collected packages: sympy, filelock, torch", 90, true},
        {"Successfully installed filelock sympy torch", 100, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line);
        EXPECT_EQ(progress.take_line(step.line), step.changed);
        EXPECT_EQ(progress.percent(), step.percent);
    }
    EXPECT_EQ(progress.downloaded_bytes(), 100'000'000u);
}

}  // namespace

namespace {

TEST(InstallStep, ExitTimeLimitCancellationAndABoundedTail) {
    using namespace std::chrono_literals;
    const auto shell = [](std::string script) {
        platform::ProcessLaunch launch;
        launch.program = "/bin/sh";
        launch.arguments = {"-c", std::move(script)};
        return launch;
    };
    std::vector<std::string> lines;
    auto run = run_install_step(shell("echo one; printf 'two\\r\\nthree'; echo bad >&2; exit 3"), {10s, 4}, nullptr,
                                [&](std::string_view line) { lines.emplace_back(line); });
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->out_tail, "hree");  // the last bytes only
    EXPECT_EQ(run->err_tail, "bad\n");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"bad", "one", "three", "two"}));

    // A step that outlives its limit is ended with what it started.
    const auto started = std::chrono::steady_clock::now();
    run = run_install_step(shell("/bin/sleep 600 & /bin/sleep 600"), {300ms, 64}, nullptr);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // The run's cancel flag ends it too.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::thread cancel([flag] {
        std::this_thread::sleep_for(50ms);
        flag->store(true);
    });
    run = run_install_step(shell("exec /bin/sleep 600"), {600s, 64}, flag);
    cancel.join();
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->cancelled);
    EXPECT_FALSE(run->timed_out);

    platform::ProcessLaunch missing;
    missing.program = "/nonexistent/program";
    EXPECT_FALSE(run_install_step(missing, {1s, 64}, nullptr));
}

}  // namespace

namespace {

TEST(InstallStep, AFailureMessageKeepsTheLastLines) {
    InstallStepRun run;
    run.out_tail = "only output\n";
    EXPECT_EQ(install_step_failure_text(run), "only output");
    std::string long_error;
    for (int i = 0; i < 500; ++i) long_error += "line " + std::to_string(i) + "\n";
    run.err_tail = long_error;
    const auto text = install_step_failure_text(run);
    EXPECT_LE(text.size(), 2000u);
    EXPECT_TRUE(text.ends_with("line 499")) << text;
    EXPECT_TRUE(text.starts_with("line ")) << text;  // from the start of a line
}

}  // namespace
