#include "system/system_sources.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/unicode_text.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

namespace {

// What a helper program may write before the rest is dropped.
constexpr std::size_t helper_output_limit = 1024 * 1024;

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_program_on_search_path(std::string_view name, std::string_view search_path) {
    if (name.empty()) return std::nullopt;
    while (true) {
        const auto colon = search_path.find(':');
        const std::string_view folder = search_path.substr(0, colon);
        if (!folder.empty()) {
            fs::path candidate = fs::path(std::string(folder)) / std::string(name);
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
    const char* search = std::getenv("PATH");
    if (search == nullptr) return std::nullopt;
    return find_program_on_search_path(name, search);
}

std::optional<std::string> helper_program_output(const fs::path& program, std::vector<std::string> arguments,
                                                 std::chrono::milliseconds time_limit) {
    platform::ProcessLaunch launch;
    launch.program = program;
    launch.arguments = std::move(arguments);
    launch.output = platform::ChildOutput::Capture;
    auto run = platform::run_captured(std::move(launch), helper_output_limit, time_limit);
    if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
    return platform::lossy_utf8(run->out);
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace vantorel::system
