// A stand-in for the command-line tools of the tool-extension tasks (yt-dlp, gallery-dl,
// whisper-cli, typst): the tests copy it under each tool's program name. It works in the folder
// named by FAKE_CLI_DIR, by its own file name <name>:
//   - "<name>.args" receives its working folder on the first line, then one argument a line;
//   - "<name>.script", when present, is run one command a line:
//       out TEXT / err TEXT   TEXT and "\n" on standard output / standard error
//       outcrlf TEXT          TEXT and "\r\n" on standard output
//       blank                 an empty line and a line of blanks on standard output
//       invalid               a line holding bytes that are not UTF-8 on standard output
//       long N                a line of N letters "a" on standard output
//       flood N               N bytes of lines on each output, alternating between them
//       write PATH            creates PATH holding "made"; {of} stands for the value after "-of",
//                             {pdf} for the third argument
//       grandchild            starts a child of its own that writes "<name>.grandchild" and stays
//       sleep                 waits to be killed (at most 60 seconds)
//       exit N                ends with exit code N
#include <sys/types.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

void put(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string replace(std::string text, std::string_view from, const std::string& to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

void stay(int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
    const char* named = std::getenv("FAKE_CLI_DIR");
    const fs::path dir = named ? fs::path(named) : fs::current_path();
    const std::string name = fs::path(argv[0]).filename().string();
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        const fs::path record = dir / (name + ".args");
        const fs::path temporary = dir / (name + ".args.tmp");
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << fs::current_path().string() << '\n';
        for (const auto& arg : args) out << arg << '\n';
        out.close();
        fs::rename(temporary, record);
    }
    std::string of;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-of") of = args[i + 1];
    const std::string pdf = args.size() > 2 ? args[2] : std::string();

    std::ifstream script(dir / (name + ".script"));
    std::string line;
    while (std::getline(script, line)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "out") put(1, rest + "\n");
        else if (command == "err") put(2, rest + "\n");
        else if (command == "outcrlf") put(1, rest + "\r\n");
        else if (command == "blank") put(1, "\n   \n");
        else if (command == "invalid") put(1, "bad \xff\xfe end\n");
        else if (command == "long") put(1, std::string(std::stoul(rest), 'a') + "\n");
        else if (command == "flood") {
            const std::size_t total = std::stoul(rest);
            const std::string block = [] {
                std::string lines;
                while (lines.size() < 65536) lines += std::string(1023, 'x') + "\n";
                return lines;
            }();
            for (std::size_t done = 0; done < total; done += block.size()) {
                put(1, block);
                put(2, block);
            }
        } else if (command == "write") {
            std::ofstream(replace(replace(rest, "{of}", of), "{pdf}", pdf), std::ios::binary) << "made";
        } else if (command == "grandchild") {
            const pid_t child = ::fork();
            if (child == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                std::ofstream(dir / (name + ".grandchild.tmp")) << ::getpid();
                fs::rename(dir / (name + ".grandchild.tmp"), dir / (name + ".grandchild"));
                stay(60);
                _exit(0);
            }
            while (!fs::exists(dir / (name + ".grandchild"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } else if (command == "sleep") {
            stay(60);
        } else if (command == "exit") {
            return std::stoi(rest);
        }
    }
    return 0;
}
