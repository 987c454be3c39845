// A stand-in for a desktop tool that the extension page launches. Started with no arguments, it
// reports into the folder named by FAKE_TOOL_DIR (its working folder when unset): "cwd" holds its
// working folder (written beside and renamed), "tool-<pid>" marks it started; when "spawn-child" exists there it first starts
// a child of its own that writes "child.pid" and stays. Both run until a file "quit" appears
// there, at most 60 seconds.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

void stay_until_quit(const fs::path& dir) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir / "quit") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

int main() {
    const char* named = std::getenv("FAKE_TOOL_DIR");
    const fs::path dir = named ? fs::path(named) : fs::current_path();
    if (fs::exists(dir / "spawn-child")) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Written beside and renamed, so a reader never sees the file empty.
            std::ofstream(dir / "child.pid.part") << ::getpid();
            fs::rename(dir / "child.pid.part", dir / "child.pid");
            stay_until_quit(dir);
            return 0;
        }
        while (!fs::exists(dir / "child.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ofstream(dir / "cwd.part") << fs::current_path().string();
    fs::rename(dir / "cwd.part", dir / "cwd");
    std::ofstream(dir / ("tool-" + std::to_string(::getpid()))) << "started";
    stay_until_quit(dir);
    return 0;
}
