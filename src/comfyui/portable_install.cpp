#include "comfyui/portable_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "comfyui/install_settings.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/portable_download.hpp"
#include "comfyui/settings_file.hpp"
#include "comfyui/source_install.hpp"
#include "comfyui/status.hpp"
#include "comfyui/workflow_checks.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"

namespace vantorel::comfyui {

namespace fs = std::filesystem;

VANTOREL_RECORD_TABLE(ComfyUiPortableInstallResult,
                      VANTOREL_FIELD(root_directory, "rootDirectory", Required),
                      VANTOREL_FIELD(archive_bytes, "archiveBytes", Required),
                      VANTOREL_FIELD(status, "status", Required),
                      VANTOREL_FIELD(cancelled, "cancelled", Required))

namespace {

constexpr std::string_view comfyui_extension_id = "comfyui";
constexpr std::string_view checking_stage = "正在校验安装包…";
constexpr std::string_view extracting_stage = "正在解压安装包…";
constexpr std::string_view finishing_stage = "正在完成安装…";
constexpr int staging_attempts = 100;

std::mutex after_rename_mutex;
std::shared_ptr<const std::function<void()>>& after_rename_slot() {
    static std::shared_ptr<const std::function<void()>> slot;
    return slot;
}

void after_rename() {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(after_rename_mutex);
        hook = after_rename_slot();
    }
    if (hook) (*hook)();
}

std::string with_cause(std::string_view message, std::string_view cause) {
    std::string text(message);
    text += cause;
    return text;
}

std::chrono::system_clock::time_point wall_now(const WallClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

// The time since the Unix epoch, or the clock's complaint when it stands before 1970.
std::expected<std::chrono::nanoseconds, std::string> since_epoch(const WallClock& clock) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now(clock).time_since_epoch());
    if (elapsed.count() < 0) return std::unexpected(std::string("系统时钟早于 1970-01-01"));
    return elapsed;
}

std::string path_text(const fs::path& path) { return base::lossy_utf8(path.native()); }

// Whether anything (a folder, a file, a link even when broken) is at the path; an error other
// than "not found" is the system's text.
std::expected<bool, std::error_code> entry_exists(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

void emit_stage(ComfyUiDownloadReporter& reporter, std::string_view stage) {
    emit_comfyui_download_progress(reporter, stage, std::nullopt, 0, 100);
}

enum class InstallKind { Portable, Extension };

std::expected<ComfyUiPortableInstallResult, std::string> install_steps(
    InstallKind kind, ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const fs::path& staging,
    const fs::path& target, ComfyUiRuntimeState& state, std::string_view chosen_location) {
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());
    auto asset = lookup_portable_asset(variant);
    if (!asset) return std::unexpected(std::move(asset.error()));
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());

    auto response = kind == InstallKind::Portable
                        ? fetch_official_package_with_mirrors(asset->download_url, asset->sha256)
                        : fetch_official_package(asset->download_url);
    if (!response) return std::unexpected(std::move(response.error()));
    const fs::path archive = staging / "comfyui-portable.7z";
    const auto archive_bytes = write_package_download(**response, archive, portable_variant_asset_name(variant),
                                                      asset->size, &reporter);
    response->reset();
    if (!archive_bytes) return std::unexpected(archive_bytes.error());

    emit_stage(reporter, checking_stage);
    if (auto matches = check_package_digest(archive, asset->sha256); !matches) return std::unexpected(matches.error());
    auto entries = list_package_entries(archive);
    if (!entries) return std::unexpected(std::move(entries.error()));
    if (auto complete = check_portable_package_entries(*entries); !complete) return std::unexpected(complete.error());

    emit_stage(reporter, extracting_stage);
    if (auto extracted = extract_package(archive, staging); !extracted) return std::unexpected(extracted.error());

    const fs::path extracted = staging / portable_folder_name;
    const auto installation = detect_comfyui_installation(path_text(extracted), portable_install_port);
    if (!installation) return std::unexpected(installation.error());
    if (!installation->valid || !installation->portable)
        return std::unexpected(std::string("ComfyUI 安装包未包含可用的便携运行环境。"));

    // Anything that appeared at the target meanwhile is someone else's: never replaced.
    const auto appeared = entry_exists(target);
    if (!appeared || *appeared) return std::unexpected(std::string("安装期间目标文件夹已出现，未覆盖已有内容。"));
    if (auto go_on = check_comfyui_download_cancelled(&reporter); !go_on) return std::unexpected(go_on.error());

    emit_stage(reporter, finishing_stage);
    if (auto moved = base::rename_no_replace(extracted, target); !moved)
        return std::unexpected(with_cause("无法完成 ComfyUI 安装：", base::error_text(moved.error())));
    after_rename();

    const std::string target_text = path_text(target);
    if (kind == InstallKind::Extension) {
        auto receipt = build_comfyui_extension_receipt(chosen_location, target, variant,
                                                       release_tag_from_asset_url(asset->download_url), *archive_bytes,
                                                       portable_program_files(*entries));
        if (!receipt) return std::unexpected(std::move(receipt.error()));
        if (auto written = extensions::write_extension_install_receipt(*receipt); !written)
            return std::unexpected(std::move(written.error()));
    }
    const auto settings_path = comfyui_settings_path();
    if (auto saved = save_comfyui_root(settings_path, target_text, std::nullopt); !saved)
        return std::unexpected(std::move(saved.error()));
    auto status = build_comfyui_status(settings_path, state);
    if (!status) return std::unexpected(std::move(status.error()));
    return ComfyUiPortableInstallResult{target_text, *archive_bytes, std::move(*status), false};
}

std::expected<ComfyUiPortableInstallResult, std::string> check_location(InstallKind kind, ComfyUiRuntimeState& state,
                                                                        std::string_view chosen_location,
                                                                        ComfyUiPortableVariant variant,
                                                                        ComfyUiDownloadReporter& reporter) {
    const auto managed = lock_comfyui_runtime_state(state);
    if (!managed) return std::unexpected(managed.error());
    if (*managed) return std::unexpected(std::string("ComfyUI 正在运行，请先停止后再安装。"));

    if (kind == InstallKind::Extension) {
        const auto receipt = extensions::read_extension_install_receipt(comfyui_extension_id);
        if (!receipt) return std::unexpected(receipt.error());
        if (*receipt) {
            return std::unexpected(std::string((*receipt)->installed_by_manager
                                                   ? "ComfyUI 已经安装，如需更换位置请先卸载。"
                                                   : "ComfyUI 已关联现有安装，如需安装官方便携版请先移除关联。"));
        }
    }

    std::error_code error;
    const fs::path location = fs::canonical(fs::path(std::string(chosen_location)), error);
    if (error) return std::unexpected(with_cause("无法读取所选安装位置：", base::error_text(error)));
    if (!fs::is_directory(location, error)) return std::unexpected(std::string("所选安装位置不是文件夹。"));

    const bool from_source = comfyui_install_settings()->route == ComfyUiInstallRoute::LinuxSource;
    const std::string_view folder_name = from_source ? source_folder_name : portable_folder_name;
    const fs::path target = location / folder_name;
    const auto existing = entry_exists(target);
    if (!existing) {
        return std::unexpected(with_cause(kind == InstallKind::Portable ? "无法检查 ComfyUI 安装位置：" : "无法检查安装位置：",
                                          base::error_text(existing.error())));
    }
    if (*existing) return std::unexpected("所选位置已有 " + std::string(folder_name) + " 文件夹，未覆盖已有内容。");

    const auto staging = create_install_staging_folder(location);
    if (!staging) return std::unexpected(staging.error());
    std::expected<ComfyUiPortableInstallResult, std::string> result;
    if (from_source) {
        result = install_comfyui_from_source(
            reporter, variant, *staging, target, state,
            kind == InstallKind::Extension ? std::optional<std::string_view>(chosen_location) : std::nullopt);
    } else {
        result = kind == InstallKind::Portable
                     ? install_portable_package(reporter, variant, *staging, target, state)
                     : install_portable_extension(reporter, variant, *staging, target, state, chosen_location);
    }
    std::error_code removal;
    fs::remove_all(*staging, removal);
    // The install's own outcome is the answer; a staging folder that stays is only reported.
    if (removal) platform::log_failure(std::expected<void, std::error_code>(std::unexpected(removal)),
                                       "[comfyui] 清理安装临时目录 {}", path_text(*staging));
    if (kind == InstallKind::Extension && !result) {
        // The install failed: no receipt may claim it, whether or not one was written.
        platform::log_failure(extensions::delete_extension_install_receipt(comfyui_extension_id),
                              "[comfyui] 删除扩展安装信息 {}", comfyui_extension_id);
    }
    return result;
}

std::expected<ComfyUiPortableInstallResult, std::string> run_task(InstallKind kind,
                                                                  std::shared_ptr<platform::AppHandle> app,
                                                                  ComfyUiRuntimeState& state,
                                                                  ComfyUiPortableVariant variant,
                                                                  const std::string& run_id, CancelFlag cancel_flag,
                                                                  const std::string& chosen_location) {
    state.enter_blocking_work();
    ComfyUiDownloadReporter reporter(app ? app_event_sink(std::move(app)) : DownloadEventSink{}, run_id,
                                     std::move(cancel_flag));
    return check_location(kind, state, chosen_location, variant, reporter);
}

}  // namespace

const std::array<std::string_view, 9>& comfyui_data_entries() {
    static constexpr std::array<std::string_view, 9> entries{
        "models", "custom_nodes", "input", "output", "temp", "user", "workflows", "web/extensions",
        "extra_model_paths.yaml"};
    return entries;
}

std::string release_tag_from_asset_url(const platform::Url& url) {
    std::vector<std::string_view> pieces;
    for (const auto& segment : url.path) {
        // A segment never holds "/", but split anyway so the rule reads as it is stated.
        std::string_view rest = segment;
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const auto piece = rest.substr(0, slash);
            if (!piece.empty()) pieces.push_back(piece);
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    if (pieces.size() == 6 && pieces[2] == "releases" && pieces[3] == "download") return std::string(pieces[4]);
    return {};
}

std::vector<std::string> portable_program_files(const std::vector<PackageEntry>& entries) {
    return program_files_below(entries, portable_folder_name);
}

std::expected<void, std::string> check_package_digest(const fs::path& archive,
                                                      const std::optional<std::string>& expected_sha256) {
    if (!expected_sha256) return {};
    const auto actual = base::file_sha256_hex(archive);
    if (!actual) return std::unexpected(actual.error());
    if (base::ascii_lowercase(*actual) != base::ascii_lowercase(*expected_sha256))
        return std::unexpected("安装包校验不通过，请重新下载。期望 " + *expected_sha256 + "，实际 " + *actual + "。");
    return {};
}

std::vector<std::string> program_files_below(const std::vector<PackageEntry>& entries, std::string_view top_folder) {
    const std::string prefix = std::string(top_folder) + "/";
    std::vector<std::string> files;
    for (const auto& entry : entries) {
        if (entry.folder || !entry.path.starts_with(prefix) || entry.path.size() <= prefix.size()) continue;
        const std::string_view rest = std::string_view(entry.path).substr(prefix.size());
        if (is_comfyui_program_path(rest)) files.emplace_back(rest);
    }
    return files;
}

std::expected<extensions::ExtensionInstallReceipt, std::string> build_comfyui_extension_receipt(
    std::string_view chosen_location, const fs::path& target, ComfyUiPortableVariant variant, std::string version,
    std::uint64_t archive_bytes, std::vector<std::string> program_files, const WallClock& clock) {
    const auto now = since_epoch(clock);
    if (!now) return std::unexpected(with_cause("无法记录安装时间：", now.error()));
    extensions::ExtensionInstallReceipt receipt;
    receipt.extension_id = std::string(comfyui_extension_id);
    receipt.variant = std::string(portable_variant_wire_name(variant));
    receipt.version = std::move(version);
    receipt.installed_by_manager = true;
    receipt.install_root = std::string(chosen_location);
    receipt.normalized_root = path_text(target);
    receipt.archive_bytes = archive_bytes;
    receipt.program_files = std::move(program_files);
    receipt.data_directories.assign(comfyui_data_entries().begin(), comfyui_data_entries().end());
    receipt.installed_at =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(*now).count());
    return receipt;
}

std::expected<fs::path, std::string> create_install_staging_folder(const fs::path& location, const WallClock& clock) {
    for (int attempt = 0; attempt < staging_attempts; ++attempt) {
        const auto now = since_epoch(clock);
        if (!now) return std::unexpected(with_cause("无法创建 ComfyUI 安装位置：", now.error()));
        const fs::path staging = location / (".vantorel-comfyui-install-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(now->count()) + "-" + std::to_string(attempt));
        if (::mkdir(staging.c_str(), 0777) == 0) return staging;
        if (errno != EEXIST) return std::unexpected(with_cause("无法创建 ComfyUI 安装位置：", platform::errno_text(errno)));
    }
    return std::unexpected(std::string("无法创建 ComfyUI 安装位置。"));
}

std::expected<ComfyUiPortableInstallResult, std::string> install_portable_package(ComfyUiDownloadReporter& reporter,
                                                                                  ComfyUiPortableVariant variant,
                                                                                  const fs::path& staging,
                                                                                  const fs::path& target,
                                                                                  ComfyUiRuntimeState& state) {
    return install_steps(InstallKind::Portable, reporter, variant, staging, target, state, {});
}

std::expected<ComfyUiPortableInstallResult, std::string> install_portable_extension(
    ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const fs::path& staging, const fs::path& target,
    ComfyUiRuntimeState& state, std::string_view chosen_location) {
    return install_steps(InstallKind::Extension, reporter, variant, staging, target, state, chosen_location);
}

std::expected<ComfyUiPortableInstallResult, std::string> check_portable_install_location(
    ComfyUiRuntimeState& state, std::string_view chosen_location, ComfyUiPortableVariant variant,
    ComfyUiDownloadReporter& reporter) {
    return check_location(InstallKind::Portable, state, chosen_location, variant, reporter);
}

std::expected<ComfyUiPortableInstallResult, std::string> check_extension_install_location(
    ComfyUiRuntimeState& state, std::string_view chosen_location, ComfyUiPortableVariant variant,
    ComfyUiDownloadReporter& reporter) {
    return check_location(InstallKind::Extension, state, chosen_location, variant, reporter);
}

std::expected<ComfyUiPortableInstallResult, std::string> run_portable_install_task(
    std::shared_ptr<platform::AppHandle> app, ComfyUiRuntimeState& state, ComfyUiPortableVariant variant,
    const std::string& run_id, CancelFlag cancel_flag, const std::string& chosen_location) {
    return run_task(InstallKind::Portable, std::move(app), state, variant, run_id, std::move(cancel_flag),
                    chosen_location);
}

std::expected<ComfyUiPortableInstallResult, std::string> run_extension_install_task(
    std::shared_ptr<platform::AppHandle> app, ComfyUiRuntimeState& state, ComfyUiPortableVariant variant,
    const std::string& run_id, CancelFlag cancel_flag, const std::string& chosen_location) {
    return run_task(InstallKind::Extension, std::move(app), state, variant, run_id, std::move(cancel_flag),
                    chosen_location);
}

ScopedAfterInstallRenameForTest::ScopedAfterInstallRenameForTest(std::function<void()> hook) {
    std::lock_guard lock(after_rename_mutex);
    previous_ = std::exchange(after_rename_slot(), std::make_shared<const std::function<void()>>(std::move(hook)));
}

ScopedAfterInstallRenameForTest::~ScopedAfterInstallRenameForTest() {
    std::lock_guard lock(after_rename_mutex);
    after_rename_slot() = std::move(previous_);
}

}  // namespace vantorel::comfyui
