// A stand-in for Blender that tests start through the Blender detection (copied as "blender"
// into a folder named like "Blender 3.4").
//
// Every start records, when FAKE_BLENDER_RECORD names a folder: "args.json" (the arguments after
// the program name, as a JSON array), and copies of the files after "--python" ("library.py")
// and after "--" ("job.json"). Then FAKE_BLENDER_SCENARIO says what it does:
//   "output" (or unset): writes FAKE_BLENDER_STDOUT and FAKE_BLENDER_STDERR to its outputs,
//       writes FAKE_BLENDER_RESULT (when set) to the job's `resultPath` and exits with
//       FAKE_BLENDER_EXIT (default 0);
//   "progress": writes {"step":1,"go":"<job folder>/go"} to the job's `progressPath`, waits (at
//       most 30 s) for that "go" file, then acts as "output";
//   "reorganize": writes each group's `output` file of a "reorganize" job (its text names the
//       group's assets), then acts as "output"; without FAKE_BLENDER_RESULT the result lists
//       every output with its assets as the job named them;
//       the outputs' folders are created as the real job script does;
//   "scanMany": for a "scanMany" job, answers each file of `scans` in order with one asset named
//       by the file's stem (kind "objects") and writes {"action":"scanMany","done":k,"total":n}
//       after each; before each file but the first it waits (at most 30 s) for "<job folder>/go-k"
//       and fails with exit code 1 when it does not come; then writes the result and exits with 0;
//   "hang": starts a child that sleeps (its process id in "child.pid" of the record folder),
//       then sleeps itself for at most 60 s.
// With FAKE_BLENDER_LATCH naming a file, every job first creates "<latch>.waiting" and then waits
// (at most 30 s) until the latch file exists, so a test can act while the job runs.
// Started with "--version" it prints "Blender $FAKE_BLENDER_VERSION" (default 3.4.1) and exits.
// Started to open a file (its one argument the .blend file, as the open command does), the
// default scenario records that argument in "args.json" and exits with 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A record file for the test: written to a temporary sibling and renamed, so that a test that
// sees the file reads all of it.
void write_record_file(const fs::path& path, const std::string& bytes) {
    const fs::path temp = path.string() + ".tmp" + std::to_string(::getpid());
    write_file(temp, bytes);
    std::error_code ignored;
    fs::rename(temp, path, ignored);
}

std::string argument_after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return "";
}

int act_output(const nlohmann::json& job) {
    std::cout << env("FAKE_BLENDER_STDOUT") << std::flush;
    std::cerr << env("FAKE_BLENDER_STDERR") << std::flush;
    if (const char* result = std::getenv("FAKE_BLENDER_RESULT"); result && job.contains("resultPath"))
        write_file(job["resultPath"].get<std::string>(), result);
    const std::string code = env("FAKE_BLENDER_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Asked for its version (as the detection does): answers like Blender and does nothing else.
    for (const auto& arg : args)
        if (arg == "--version") {
            const std::string version = env("FAKE_BLENDER_VERSION");
            std::cout << "Blender " << (version.empty() ? "3.4.1" : version) << "\n\tbuild date: fake\n";
            return 0;
        }
    const fs::path script = argument_after(args, "--python");
    const fs::path job_path = argument_after(args, "--");
    const std::string record = env("FAKE_BLENDER_RECORD");
    if (!record.empty()) {
        fs::create_directories(record);
        // The arguments last: a test that has seen them finds the copies in place.
        if (!script.empty()) write_record_file(fs::path(record) / "library.py", read_file(script));
        if (!job_path.empty()) write_record_file(fs::path(record) / "job.json", read_file(job_path));
        write_record_file(fs::path(record) / "args.json", nlohmann::json(args).dump());
    }
    nlohmann::json job = nlohmann::json::parse(job_path.empty() ? std::string("{}") : read_file(job_path), nullptr, false);
    if (!job.is_object()) job = nlohmann::json::object();

    if (const std::string latch = env("FAKE_BLENDER_LATCH"); !latch.empty()) {
        write_file(latch + ".waiting", "");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(latch) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string scenario = env("FAKE_BLENDER_SCENARIO");
    if (scenario == "hang") {
        const pid_t child = ::fork();
        if (child == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        if (!record.empty()) write_record_file(fs::path(record) / "child.pid", std::to_string(child));
        ::sleep(60);
        return 0;
    }
    if (scenario == "progress" && job.contains("progressPath")) {
        const fs::path progress = job["progressPath"].get<std::string>();
        const fs::path go = progress.parent_path() / "go";
        write_file(progress, nlohmann::json{{"step", 1}, {"go", go.string()}}.dump());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (scenario == "scanMany" && job.contains("scans") && job["scans"].is_array() && job.contains("progressPath")) {
        const fs::path progress = job["progressPath"].get<std::string>();
        const auto& scans = job["scans"];
        nlohmann::json answers = nlohmann::json::array();
        for (std::size_t k = 0; k < scans.size(); ++k) {
            if (k > 0) {
                const fs::path go = progress.parent_path() / ("go-" + std::to_string(k));
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!fs::exists(go)) {
                    std::cerr << "VANTOREL_RENDER_ERROR: no go-" << k << "\n";
                    return 1;
                }
            }
            const std::string stem = fs::path(scans[k].value("source", "")).stem().string();
            answers.push_back({{"assets", nlohmann::json::array({{{"name", stem}, {"kind", "objects"}}})}});
            write_record_file(progress, nlohmann::json{{"action", "scanMany"}, {"done", k + 1}, {"total", scans.size()}}.dump());
        }
        write_file(job["resultPath"].get<std::string>(), nlohmann::json{{"version", "3.4.1"}, {"scans", answers}}.dump());
        return 0;
    }
    if (scenario == "reorganize" && job.contains("groups") && job["groups"].is_array()) {
        nlohmann::json outputs = nlohmann::json::array();
        for (const auto& group : job["groups"]) {
            nlohmann::json assets = nlohmann::json::array();
            for (const auto& item : group["assets"])
                assets.push_back({{"resourceId", item["resourceId"]}, {"name", item["name"]}});
            const fs::path output = group["output"].get<std::string>();
            fs::create_directories(output.parent_path());
            write_file(output, "BLENDER-fake " + assets.dump());
            outputs.push_back({{"path", group["output"]}, {"assets", assets}});
        }
        if (!std::getenv("FAKE_BLENDER_RESULT") && job.contains("resultPath"))
            write_file(job["resultPath"].get<std::string>(), nlohmann::json{{"outputs", outputs}}.dump());
    }
    return act_output(job);
}
