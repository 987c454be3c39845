// fake_comfyui: a stand-in for ComfyUI's server and for the Python that runs it.
//
//   fake_comfyui --fake-config <file> [server arguments ...]
//   fake_comfyui --fake-child
//
// As the Python of a fake installation it is reached through a small script placed at the
// candidate path (python_embeded/python.exe, .venv/bin/python, …), which adds --fake-config.
// It reads the server arguments the way ComfyUI's command line has them (-s, main.py,
// --windows-standalone-build, --listen <host>, --port <n>), then, as its configuration says:
//   "child": true        starts one child (itself with --fake-child, which only sleeps), so that
//                        killing the whole tree can be checked;
//   "record": <file>     writes {"arguments", "workingDirectory", "pid", "childPid", "stdin"} there
//                        (in one rename) once the child runs; "stdin" is where standard input
//                        leads and "stdinBytes" what one read of it gave (-1 on error);
//   "stderrHex": <hex>   those bytes written to standard error before "exitCode" ends it;
//   "exitCode": <n>      ends at once with that code after recording;
//   "delayMs": <n>       waits that long before it binds the port;
//   "stats": <word>      how /system_stats answers (fake_comfyui_routes.hpp; default "both");
//   "requests": <file>   appends every recorded request as one JSON line;
//   "answers": {route: body}  fixed 200 answers of recorded routes ("GET /object_info", …);
//   "history": {id: entry}    history entries of the task model, by prompt id;
//   "refusals": {route: {"status": n, "body": text}}  answers with another status;
//   "lifetimeMs": <n>    ends by itself after that long (default 120 s), so that a test that
//                        died never leaves it behind for long.
// Exit codes: 2 bad command line or configuration, 3 the port cannot be bound.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_comfyui_routes.hpp"

extern char** environ;

namespace {

using vantorel::test::FakeComfyUiRoutes;
using vantorel::test::RecordedRequest;

int fail(const std::string& text, int code = 2) {
    std::cerr << "fake_comfyui: " << text << "\n";
    return code;
}

void write_atomically(const std::filesystem::path& file, const std::string& text) {
    const auto temporary = file.string() + ".tmp-" + std::to_string(::getpid());
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(temporary, file);
}

pid_t start_child() {
    char self[] = "/proc/self/exe";
    char flag[] = "--fake-child";
    char* argv[] = {self, flag, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--fake-child") {
        std::this_thread::sleep_for(120s);
        return 0;
    }
    if (args.size() < 2 || args[0] != "--fake-config") return fail("usage: --fake-config <file> [arguments]");
    nlohmann::json config = nlohmann::json::object();
    if (!args[1].empty()) {
        std::ifstream in(args[1]);
        config = nlohmann::json::parse(in, nullptr, false);
        if (!config.is_object()) return fail("unreadable configuration " + args[1]);
    }
    const std::vector<std::string> server_args(args.begin() + 2, args.end());

    std::string host = "127.0.0.1";
    std::optional<int> port;
    for (std::size_t i = 0; i + 1 < server_args.size(); ++i) {
        if (server_args[i] == "--listen") host = server_args[i + 1];
        if (server_args[i] == "--port") port = std::stoi(server_args[i + 1]);
    }

    pid_t child = 0;
    if (config.value("child", false) && (child = start_child()) == 0) return fail("cannot start the child");
    if (config.contains("record")) {
        std::error_code ec;
        char input[64];
        const ssize_t input_bytes = ::read(0, input, sizeof input);
        const nlohmann::json record{{"arguments", server_args},
                                    {"workingDirectory", std::filesystem::current_path(ec).string()},
                                    {"pid", ::getpid()},
                                    {"childPid", child},
                                    {"stdin", std::filesystem::read_symlink("/proc/self/fd/0", ec).string()},
                                    {"stdinBytes", input_bytes}};
        write_atomically(config["record"].get<std::string>(), record.dump());
    }
    if (config.contains("stderrHex")) {
        const std::string hex = config["stderrHex"].get<std::string>();
        std::string bytes;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        std::cerr << bytes << std::flush;
    }
    if (config.contains("exitCode")) return config["exitCode"].get<int>();
    if (!port) return fail("no --port");

    const auto mode = vantorel::test::stats_mode_from_word(config.value("stats", std::string("both")));
    if (!mode) return fail("unknown stats mode");
    FakeComfyUiRoutes routes(*mode);
    if (config.contains("answers") && config["answers"].is_object()) {
        for (const auto& [route, body] : config["answers"].items())
            routes.set_answer(route, 200, body.is_string() ? body.get<std::string>() : body.dump());
    }
    if (config.contains("refusals") && config["refusals"].is_object()) {
        for (const auto& [route, answer] : config["refusals"].items())
            routes.set_answer(route, answer.value("status", 500), answer.value("body", std::string()));
    }
    if (config.contains("history") && config["history"].is_object()) {
        for (const auto& [id, entry] : config["history"].items()) routes.add_history_entry(id, entry);
    }
    std::mutex log_mutex;
    if (config.contains("requests")) {
        const std::string log = config["requests"].get<std::string>();
        routes.on_request([&log_mutex, log](const RecordedRequest& request) {
            std::lock_guard lock(log_mutex);
            std::ofstream(log, std::ios::app)
                << nlohmann::json{{"method", request.method}, {"path", request.path}, {"body", request.body}}.dump()
                << "\n";
        });
    }

    std::this_thread::sleep_for(milliseconds(config.value("delayMs", 0)));
    httplib::Server server;
    routes.install(server);
    if (!server.bind_to_port(host, *port)) return fail("cannot bind " + host + ":" + std::to_string(*port), 3);
    std::thread serving([&server] { server.listen_after_bind(); });
    std::this_thread::sleep_for(milliseconds(config.value("lifetimeMs", 120000)));
    routes.release();
    server.stop();
    serving.join();
    return 0;
}
