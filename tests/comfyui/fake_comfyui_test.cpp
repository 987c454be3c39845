// The fake ComfyUI Python itself, as the server-process tests of later work rely on it.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/local_client.hpp"
#include "comfyui/server_probe.hpp"
#include "platform/process_launch.hpp"

namespace {

using namespace vantorel;
using vantorel::test::ComfyUiSandbox;
using vantorel::test::eventually;
using vantorel::test::FakePython;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FakeComfyUiPython, RecordsItsCommandLineServesLateAndKeepsAChild) {
    ComfyUiSandbox box;
    FakePython config = FakePython::binding_after(300);
    config.child = true;
    config.record = box / "record.json";
    config.requests = box / "requests.jsonl";
    const auto python = test::make_portable_tree(box / "portable", config);
    const auto port = test::free_local_port();
    const std::vector<std::string> arguments{"-s", (box / "portable" / "ComfyUI" / "main.py").string(),
                                             "--windows-standalone-build", "--listen", "127.0.0.1",
                                             "--port", std::to_string(port)};
    auto started = platform::start_process(
        platform::ProcessLaunch{python, arguments, platform::ChildOutput::Discard, box / "portable"});
    ASSERT_TRUE(started) << started.error().message;
    auto& process = started->process;

    ASSERT_TRUE(eventually([&] { return fs::exists(box / "record.json"); }));
    const auto record = nlohmann::json::parse(std::ifstream(box / "record.json"));
    EXPECT_EQ(record["arguments"].get<std::vector<std::string>>(), arguments);
    EXPECT_EQ(record["workingDirectory"], (box / "portable").string());
    EXPECT_EQ(record["pid"], process.pid());
    const pid_t child = record["childPid"].get<pid_t>();
    EXPECT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0);

    EXPECT_TRUE(eventually([&] { return comfyui::probe_comfyui_api(port); }));
    auto client = comfyui::build_comfyui_local_client(3s);
    ASSERT_TRUE(client);
    base::HttpRequest interrupt;
    interrupt.method = "POST";
    interrupt.url = comfyui::comfyui_server_url(port) + "/interrupt";
    const auto answered = (*client)->send(interrupt);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->head.status, 200);
    std::string line;
    std::getline(std::ifstream(box / "requests.jsonl"), line);
    EXPECT_EQ(nlohmann::json::parse(line), (nlohmann::json{{"method", "POST"}, {"path", "/interrupt"}, {"body", ""}}));

    // Ending the tree ends the child too.
    platform::kill_process_tree(process);
    EXPECT_EQ(platform::wait_for_exit(process), 128 + SIGKILL);
    EXPECT_TRUE(eventually([&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text;
        std::getline(stat, text);
        return !stat || text.find(") Z ") != std::string::npos;  // gone, or a zombie awaiting its reaper
    }));
}

}  // namespace
