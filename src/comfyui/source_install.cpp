#include "comfyui/source_install.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "comfyui/install_process.hpp"
#include "comfyui/install_settings.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/pip_progress.hpp"
#include "comfyui/portable_download.hpp"
#include "comfyui/settings_file.hpp"
#include "comfyui/status.hpp"
#include "comfyui/workflow_checks.hpp"
#include "extensions/install_receipts.hpp"
#include "platform/captured_run.hpp"
#include "platform/failure_log.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cancelled_message = "ComfyUI 下载已取消。";
constexpr std::string_view apt_hint = "sudo apt install python3 python3-venv";

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

void emit_stage(ComfyUiDownloadReporter& reporter, std::string_view stage, std::uint64_t downloaded = 0,
                std::uint8_t percent = 100) {
    emit_comfyui_download_progress(reporter, stage, std::nullopt, downloaded, percent);
}

std::string gigabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1e9); }

std::optional<std::uint64_t> free_bytes_at(const fs::path& path, const ComfyUiInstallSettings& settings) {
    if (settings.free_space) return settings.free_space(path);
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

// One step's process, its outcome turned into the step's message: `failed` and `timed_out` are
// the message heads ("…失败：" followed by the output's tail, "…超时…").
struct StepTexts {
    std::string_view cannot_start;  // followed by the system's text
    std::string_view failed;        // followed by the output's tail
    std::string_view timed_out;     // "{}" for the limit
};

std::expected<void, std::string> run_step(platform::ProcessLaunch launch, std::chrono::milliseconds limit,
                                          ComfyUiDownloadReporter& reporter, const StepTexts& texts,
                                          const InstallStepLineSink& on_line = {}) {
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());
    auto run = run_install_step(std::move(launch), InstallStepLimits{limit, install_step_output_tail},
                                reporter.cancel_flag, on_line);
    if (!run) return std::unexpected(fmt::format("{}{}", texts.cannot_start, run.error()));
    if (run->cancelled) return std::unexpected(std::string(cancelled_message));
    if (run->timed_out) return std::unexpected(fmt::format(fmt::runtime(texts.timed_out), install_step_limit_text(limit)));
    if (run->exit_code != 0) {
        std::string tail = install_step_failure_text(*run);
        if (tail.empty()) tail = fmt::format("退出码 {}", run->exit_code);
        return std::unexpected(fmt::format("{}{}", texts.failed, tail));
    }
    return {};
}

// "<environment Python> -m pip <arguments>", or the test's pip program with the same arguments.
platform::ProcessLaunch pip_launch(const fs::path& environment_python, std::vector<std::string> arguments,
                                   const ComfyUiInstallSettings& settings, const fs::path& working_folder) {
    platform::ProcessLaunch launch;
    if (settings.pip_program_for_test) {
        launch.program = *settings.pip_program_for_test;
    } else {
        launch.program = environment_python;
        arguments.insert(arguments.begin(), {"-m", "pip"});
    }
    launch.arguments = std::move(arguments);
    launch.working_directory = working_folder;
    // Lines as pip writes them, not when a buffer fills.
    launch.environment = {{"PYTHONUNBUFFERED", "1"}, {"PIP_NO_INPUT", "1"}};
    return launch;
}

// Runs one pip stage, turning its lines into progress events under `stage`.
std::expected<void, std::string> run_pip_stage(platform::ProcessLaunch launch, std::chrono::milliseconds limit,
                                               ComfyUiDownloadReporter& reporter, std::string_view stage,
                                               const StepTexts& texts) {
    emit_stage(reporter, stage, 0, 0);
    PipProgress progress;
    auto ran = run_step(std::move(launch), limit, reporter, texts, [&](std::string_view line) {
        if (progress.take_line(line)) emit_stage(reporter, stage, progress.downloaded_bytes(), progress.percent());
    });
    if (!ran) return ran;
    emit_stage(reporter, stage, progress.downloaded_bytes(), 100);
    return {};
}

std::vector<std::string> pip_install_arguments() {
    return {"install", "--disable-pip-version-check", "--no-input", "--progress-bar", "off"};
}

// The steps after the move into the target folder; the caller removes the target on failure.
std::expected<ComfyUiPortableInstallResult, std::string> finish_in_target(
    ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const fs::path& target,
    ComfyUiRuntimeState& state, std::optional<std::string_view> receipt_location, const ComfyUiSourceArchive& source,
    std::uint64_t archive_bytes, std::vector<std::string> program_files, bool& settings_saved) {
    const auto settings = comfyui_install_settings();
    if (auto made = create_python_environment(target, reporter); !made) return std::unexpected(made.error());
    const fs::path python = target / environment_folder_name / "bin" / "python";

    const auto flavour = pytorch_flavour(variant, *settings);
    auto torch_arguments = pip_install_arguments();
    for (const auto package : flavour.packages) torch_arguments.emplace_back(package);
    torch_arguments.insert(torch_arguments.end(), {"--index-url", flavour.index});
    const std::string torch_stage = fmt::format("正在安装 PyTorch（{}）…", flavour.label);
    if (auto torch = run_pip_stage(pip_launch(python, std::move(torch_arguments), *settings, target),
                                   settings->pytorch_time_limit, reporter, torch_stage,
                                   {"无法启动 pip：", "安装 PyTorch 失败：", "安装 PyTorch 超时（超过 {}），已停止。"});
        !torch)
        return std::unexpected(torch.error());

    const fs::path requirements = target / "requirements.txt";
    std::error_code ec;
    if (fs::is_regular_file(requirements, ec)) {
        auto arguments = pip_install_arguments();
        arguments.insert(arguments.end(), {"-r", path_text(requirements)});
        if (!settings->requirements_index.empty())
            arguments.insert(arguments.end(), {"--index-url", settings->requirements_index});
        if (auto installed = run_pip_stage(pip_launch(python, std::move(arguments), *settings, target),
                                           settings->requirements_time_limit, reporter, requirements_stage,
                                           {"无法启动 pip：", "安装 ComfyUI 依赖失败：",
                                            "安装 ComfyUI 依赖超时（超过 {}），已停止。"});
            !installed)
            return std::unexpected(installed.error());
    }
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());

    emit_stage(reporter, "正在完成安装…");
    const std::string target_text = path_text(target);
    const auto installation = detect_comfyui_installation(target_text, portable_install_port);
    if (!installation) return std::unexpected(installation.error());
    if (!installation->valid || !installation->runnable ||
        installation->python_kind != ComfyUiPythonKind::virtual_environment)
        return std::unexpected(std::string("ComfyUI 安装后未找到可用的 Python 虚拟环境。"));

    if (receipt_location) {
        auto receipt = build_comfyui_extension_receipt(*receipt_location, target, variant, source.tag, archive_bytes,
                                                       std::move(program_files));
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        if (auto written = extensions::write_extension_install_receipt(*receipt); !written)
            return std::unexpected(std::move(written.error()));
    }
    const auto settings_path = comfyui_settings_path();
    if (auto saved = save_comfyui_root(settings_path, target_text, std::nullopt); !saved)
        return std::unexpected(std::move(saved.error()));
    settings_saved = true;
    auto status = build_comfyui_status(settings_path, state);
    if (!status) return std::unexpected(std::move(status.error()));
    return ComfyUiPortableInstallResult{target_text, archive_bytes, std::move(*status), false};
}

// The archiver unpacks into the staging folder, within its time limit and ended by a
// cancellation; the owners recorded in the archive are never applied.
std::expected<void, std::string> extract_source_package(const fs::path& archive, const fs::path& staging,
                                                        ComfyUiDownloadReporter& reporter) {
    const auto endpoints = comfyui_portable_endpoints();
    platform::ProcessLaunch launch;
    launch.program = endpoints->archiver;
    launch.arguments = {"-xf", path_text(archive), "--no-same-owner", "-C", path_text(staging)};
    auto run = run_install_step(std::move(launch), InstallStepLimits{endpoints->archiver_time_limit, 4096},
                                reporter.cancel_flag);
    if (!run) return std::unexpected("无法解压 ComfyUI 安装包：" + run.error());
    if (run->cancelled) return std::unexpected(std::string(cancelled_message));
    if (run->exit_code != 0) return std::unexpected(std::string("无法解压 ComfyUI 安装包。"));
    return {};
}

}  // namespace

std::expected<void, std::string> create_python_environment(const fs::path& target, ComfyUiDownloadReporter& reporter) {
    const auto settings = comfyui_install_settings();
    emit_stage(reporter, environment_stage, 0, 0);
    const std::string python_text = path_text(settings->system_python);
    const std::string needed = fmt::format("ComfyUI 需要 Python 3.{} 或更新版本（含 venv 模块）", minimum_python_minor);

    platform::ProcessLaunch check;
    check.program = settings->system_python;
    check.arguments = {"-c", "import sys; print(sys.version_info[0], sys.version_info[1])"};
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());
    auto version = run_install_step(check, InstallStepLimits{settings->python_check_time_limit, 256},
                                    reporter.cancel_flag);
    if (!version)
        return std::unexpected(fmt::format("未找到系统 Python（{}）：{}。{}，请先安装：{}", python_text, version.error(),
                                           needed, apt_hint));
    if (version->cancelled) return std::unexpected(std::string(cancelled_message));
    int major = 0, minor = 0;
    const std::string printed = platform::trimmed_output_text(version->out_tail);
    const auto space = printed.find(' ');
    const bool parsed =
        version->exit_code == 0 && space != std::string::npos &&
        std::from_chars(printed.data(), printed.data() + space, major).ec == std::errc() &&
        std::from_chars(printed.data() + space + 1, printed.data() + printed.size(), minor).ec == std::errc();
    if (!parsed)
        return std::unexpected(
            fmt::format("系统 Python（{}）无法运行。{}，请先安装：{}", python_text, needed, apt_hint));
    if (major != 3 || minor < minimum_python_minor)
        return std::unexpected(fmt::format("系统 Python（{}）的版本是 {}.{}。{}，请先安装更新的 Python 3 及其 venv 模块。",
                                           python_text, major, minor, needed));

    platform::ProcessLaunch venv;
    venv.program = settings->system_python;
    venv.arguments = {"-m", "venv", path_text(target / environment_folder_name)};
    venv.working_directory = target;
    const std::string failed = fmt::format("创建 Python 虚拟环境失败（需要 venv 模块，请先安装：{}）：", apt_hint);
    auto made = run_step(std::move(venv), settings->venv_time_limit, reporter,
                         {"无法启动系统 Python：", failed, "创建 Python 虚拟环境超时（超过 {}），已停止。"});
    if (!made) return made;
    emit_stage(reporter, environment_stage);
    return {};
}

std::expected<ComfyUiPortableInstallResult, std::string> install_comfyui_from_source(
    ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const fs::path& staging, const fs::path& target,
    ComfyUiRuntimeState& state, std::optional<std::string_view> receipt_location) {
    const auto settings = comfyui_install_settings();
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());
    // Checked before anything is fetched: PyTorch alone takes gigabytes.
    if (const auto free = free_bytes_at(staging, *settings); free && *free < settings->minimum_free_bytes)
        return std::unexpected(fmt::format("所选位置剩余空间不足：安装 ComfyUI 与 PyTorch 至少需要 {} GB，当前可用 {} GB。",
                                           gigabytes(settings->minimum_free_bytes), gigabytes(*free)));
    auto source = lookup_source_archive();
    if (!source) return std::unexpected(std::move(source.error()));
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());

    auto response = receipt_location
                        ? fetch_official_package(source->download_url, PackageHosts::SourceArchives)
                        : fetch_official_package_with_mirrors(source->download_url, source->sha256,
                                                              PackageHosts::SourceArchives);
    if (!response) return std::unexpected(std::move(response.error()));
    const fs::path archive = staging / "comfyui-source.tar.gz.part";
    const std::optional<std::uint64_t> declared = source->size ? std::optional<std::uint64_t>(source->size) : std::nullopt;
    const auto archive_bytes = write_package_download(**response, archive, source->file_name, declared, &reporter);
    response->reset();
    if (!archive_bytes) return std::unexpected(archive_bytes.error());

    emit_stage(reporter, "正在校验安装包…");
    if (auto matches = check_package_digest(archive, source->sha256); !matches) return std::unexpected(matches.error());
    auto entries = list_source_package_entries(archive);
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (auto plain = check_source_package_types(archive); !plain) return std::unexpected(plain.error());
    const auto top = source_package_top_folder(*entries);
    if (!top) return std::unexpected(top.error());

    emit_stage(reporter, "正在解压安装包…");
    if (auto extracted = extract_source_package(archive, staging, reporter); !extracted)
        return std::unexpected(extracted.error());
    const fs::path extracted = staging / *top;
    std::error_code ec;
    if (!fs::is_regular_file(extracted / "main.py", ec))
        return std::unexpected(std::string("ComfyUI 安装包内容不完整。"));

    // Anything at the target (even a broken link), or a target that cannot be looked at, is not ours.
    struct stat seen {};
    if (::lstat(target.c_str(), &seen) == 0 || errno != ENOENT)
        return std::unexpected(std::string("安装期间目标文件夹已出现，未覆盖已有内容。"));
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());
    if (auto moved = base::rename_no_replace(extracted, target); !moved)
        return std::unexpected("无法完成 ComfyUI 安装：" + base::error_text(moved.error()));

    // From here the target is this install's own: a failure before the settings name it takes it away.
    bool settings_saved = false;
    auto result = finish_in_target(reporter, variant, target, state, receipt_location, *source, *archive_bytes,
                                   program_files_below(*entries, *top), settings_saved);
    if (!result && !settings_saved) {
        std::error_code removal;
        fs::remove_all(target, removal);
        if (removal)
            platform::log_failure(std::expected<void, std::error_code>(std::unexpected(removal)),
                                  "[comfyui] 清理未完成的安装 {}", path_text(target));
    }
    return result;
}

}  // namespace vantorel::comfyui
