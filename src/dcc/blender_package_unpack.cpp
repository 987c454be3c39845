#include "dcc/blender_package_unpack.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "dcc/blender_installations.hpp"
#include "extensions/uninstall_entries.hpp"
#include "platform/captured_run.hpp"
#include "platform/child_pipe.hpp"
#include "platform/open_file_position.hpp"
#include "platform/process_launch.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view failure_prefix = "解压 Blender 安装包失败：";
constexpr auto event_interval = std::chrono::milliseconds(150);
constexpr auto poll_interval = std::chrono::milliseconds(100);
// Generous: only a stuck extractor meets it.
constexpr auto unpack_time_limit = std::chrono::minutes(30);
constexpr auto version_time_limit = std::chrono::seconds(30);

std::atomic<std::uint64_t> unpack_counter{0};

std::string failure(std::string_view cause) { return std::string(failure_prefix) + std::string(cause); }

std::string text_of(const fs::path& path) { return base::lossy_utf8(path.native()); }

// Why the extractor failed, from its error output: a full disk by name, else its last line.
std::string extractor_cause(std::string_view errors, int exit_code) {
    if (errors.find("No space left on device") != std::string_view::npos) return "磁盘空间不足（No space left on device）";
    std::string_view last;
    std::size_t start = 0;
    while (start < errors.size()) {
        const std::size_t end = std::min(errors.find('\n', start), errors.size());
        const std::string_view line = platform::trim_unicode(errors.substr(start, end - start));
        if (!line.empty() && line != "bsdtar: Error exit delayed from previous errors.") last = line;
        start = end + 1;
    }
    if (last.starts_with("bsdtar: ")) last.remove_prefix(8);
    if (last.empty()) return fmt::format("解压程序以代码 {} 结束", exit_code);
    return base::lossy_utf8(last);
}

// The build's blender answers `--version` with the series.
std::expected<void, std::string> check_build(const fs::path& build, std::string_view series) {
    const fs::path program = build / "blender";
    if (!base::is_executable_file(program)) return std::unexpected(std::string("安装包里没有可执行的 blender 程序"));
    platform::ProcessLaunch launch;
    launch.program = program;
    launch.arguments = {"--factory-startup", "--version"};
    const auto run = platform::run_captured(std::move(launch), 4096, version_time_limit);
    if (!run) return std::unexpected(fmt::format("无法运行解压出的 blender：{}", run.error().message));
    const auto answered = blender_version_from_output(run->out);
    if (run->timed_out || !answered || extensions::major_minor_version(*answered) != series)
        return std::unexpected(fmt::format("解压出的 blender 没有答出版本 {}", series));
    return {};
}

// Reports how much of the archive the extractor has read.
class UnpackProgress {
public:
    explicit UnpackProgress(const BlenderUnpackRequest& request) : request_(request) {
        std::error_code ec;
        size_ = fs::file_size(request.package, ec);
        if (ec) size_ = 0;
        last_event_ = request.now() - event_interval;
    }
    void poll(pid_t extractor) {
        if (!request_.emit || size_ == 0) return;
        const auto position = platform::open_file_position(extractor, request_.package);
        if (position) report(std::min(*position, size_));
    }
    void finished() {
        if (request_.emit && size_ != 0 && last_percent_ != 100) {
            request_.emit(DownloadProgress{request_.version, size_, size_, 100});
            last_percent_ = 100;
        }
    }

private:
    void report(std::uint64_t read) {
        const auto percent = static_cast<std::uint8_t>(read * 100 / size_);
        const auto now = request_.now();
        if (now - last_event_ < event_interval || last_percent_ == percent) return;
        request_.emit(DownloadProgress{request_.version, read, size_, percent});
        last_event_ = now;
        last_percent_ = percent;
    }

    const BlenderUnpackRequest& request_;
    std::uint64_t size_ = 0;
    Clock::time_point last_event_;
    int last_percent_ = -1;  // none reported yet
};

// Runs the extractor into `into`, waiting for it while reporting progress.
std::expected<void, std::string> run_extractor(const BlenderUnpackRequest& request, const fs::path& into) {
    if (!base::is_executable_file(request.extractor))
        return std::unexpected(fmt::format("找不到解压程序 {}", text_of(request.extractor)));
    platform::ProcessLaunch launch;
    launch.program = request.extractor;
    launch.arguments = {"-x", "--no-same-owner", "-f", request.package.string(), "-C", into.string()};
    launch.output = platform::ChildOutput::Capture;
    launch.working_directory = into;
    auto started = platform::start_process(launch);
    if (!started) return std::unexpected(std::move(started.error().message));
    std::string out_text, err_text;
    std::thread out_reader([&out_text, pipe = std::move(started->stdout_pipe)]() mutable {
        out_text = platform::drain_child_pipe(std::move(pipe));
    });
    std::thread err_reader([&err_text, pipe = std::move(started->stderr_pipe)]() mutable {
        err_text = platform::drain_child_pipe(std::move(pipe));
    });
    const platform::TrackedProcess& process = started->process;
    UnpackProgress progress(request);
    const auto deadline = Clock::now() + unpack_time_limit;
    std::expected<int, std::string> exit_code = std::unexpected(std::string());
    while (true) {
        auto state = platform::try_wait_for_exit(process);
        if (!state) {
            platform::end_process_tree(process);
            exit_code = std::unexpected(std::move(state.error()));
            break;
        }
        if (*state) {
            exit_code = **state;
            break;
        }
        if (Clock::now() >= deadline) {
            platform::end_process_tree(process);
            exit_code = std::unexpected(std::string("解压超过 30 分钟没有完成"));
            break;
        }
        progress.poll(process.pid());
        std::this_thread::sleep_for(poll_interval);
    }
    out_reader.join();
    err_reader.join();
    if (!exit_code) return std::unexpected(std::move(exit_code.error()));
    if (*exit_code != 0) return std::unexpected(extractor_cause(err_text, *exit_code));
    progress.finished();
    return {};
}

}  // namespace

std::expected<fs::path, std::string> unpack_blender_package(const BlenderUnpackRequest& request) {
    const std::string build_name = fmt::format("blender-{}-linux-x64", request.version);
    const fs::path target = request.programs_folder / build_name;
    std::error_code ec;
    fs::create_directories(request.programs_folder, ec);
    if (ec) return std::unexpected(failure(base::error_text(ec)));
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        if (check_build(target, request.series)) return target;
        return std::unexpected(failure(fmt::format("{} 已存在，且不是可用的 Blender {}", text_of(target), request.series)));
    }

    const fs::path sibling = request.programs_folder /
                             fmt::format(".{}-{}-{}.unpacking", build_name, ::getpid(), unpack_counter.fetch_add(1));
    if (!fs::create_directory(sibling, ec) || ec)
        return std::unexpected(failure(ec ? base::error_text(ec) : text_of(sibling) + " 已存在"));
    const auto cleanup = [&sibling] {
        std::error_code ignored;
        fs::remove_all(sibling, ignored);
    };

    if (auto extracted = run_extractor(request, sibling); !extracted) {
        cleanup();
        return std::unexpected(failure(extracted.error()));
    }
    const fs::path build = sibling / build_name;
    if (auto checked = check_build(build, request.series); !checked) {
        cleanup();
        return std::unexpected(failure(checked.error()));
    }
    fs::rename(build, target, ec);
    if (ec) {
        cleanup();
        return std::unexpected(failure(base::error_text(ec)));
    }
    cleanup();
    return target;
}

}  // namespace vantorel::dcc
