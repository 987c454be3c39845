// Installing the official portable ComfyUI into a folder the user picked: the location checks,
// a staging folder inside that location, the release lookup, the download, the archive check
// and the extraction, the check of what was extracted, the one rename that puts it in place,
// the settings (and for the tool-extension install its receipt) and the resulting status.
// Whatever happens the staging folder is removed, so a failed or cancelled install leaves the
// location as it was; only the final rename puts anything outside it, and it never replaces.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comfyui/download_runs.hpp"
#include "comfyui/portable_package.hpp"
#include "comfyui/portable_release.hpp"
#include "comfyui/runtime_state.hpp"
#include "extensions/install_receipts.hpp"
#include "platform/shell.hpp"
#include "platform/url.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view portable_folder_name = "ComfyUI_windows_portable";
inline constexpr std::string_view portable_install_title = "选择 ComfyUI 安装位置（建议使用大容量磁盘）";
inline constexpr std::uint16_t portable_install_port = 8188;

// The answer of both portable installs.
struct ComfyUiPortableInstallResult {
    std::string root_directory;  // the installed folder; empty after a cancellation
    std::uint64_t archive_bytes = 0;
    ComfyUiStatus status;
    bool cancelled = false;
};
VANTOREL_RECORD(ComfyUiPortableInstallResult);

// The user-data entries of a portable ComfyUI, relative to its top folder: "models",
// "custom_nodes", "input", "output", "temp", "user", "workflows", "web/extensions",
// "extra_model_paths.yaml". Nothing at or below them is a program file.
const std::array<std::string_view, 9>& comfyui_data_entries();

// The release tag of a release download address: the fifth of exactly six non-empty path
// pieces when the third is "releases" and the fourth "download"; else empty.
std::string release_tag_from_asset_url(const platform::Url& url);

// The listing's file entries below "<top_folder>/", in order, with that prefix removed, except
// those at or below one of the data entries.
std::vector<std::string> program_files_below(const std::vector<PackageEntry>& entries, std::string_view top_folder);
// program_files_below "ComfyUI_windows_portable".
std::vector<std::string> portable_program_files(const std::vector<PackageEntry>& entries);

// With a published digest: the archive's SHA-256 must equal it (letter case aside), else
// "安装包校验不通过，请重新下载。期望 <digest>，实际 <computed>。".
std::expected<void, std::string> check_package_digest(const std::filesystem::path& archive,
                                                      const std::optional<std::string>& expected_sha256);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The receipt of the ComfyUI tool-extension install. "无法记录安装时间：<cause>" when the clock
// (the system's unless given) is before 1970.
std::expected<extensions::ExtensionInstallReceipt, std::string> build_comfyui_extension_receipt(
    std::string_view chosen_location, const std::filesystem::path& target, ComfyUiPortableVariant variant,
    std::string version, std::uint64_t archive_bytes, std::vector<std::string> program_files,
    const WallClock& clock = {});

// Makes ".vantorel-comfyui-install-<pid>-<unix ns>-<attempt>" in the location, one mkdir, for
// attempts 0 to 99: an existing name goes on to the next attempt. Fails with
// "无法创建 ComfyUI 安装位置：<cause>" (clock before 1970, any other error) or, after 100 attempts,
// "无法创建 ComfyUI 安装位置。".
std::expected<std::filesystem::path, std::string> create_install_staging_folder(const std::filesystem::path& location,
                                                                                const WallClock& clock = {});

// The install steps into `staging` and on to `target`; the portable install falls back to the
// download mirrors, the extension install does not and writes the receipt after the rename.
std::expected<ComfyUiPortableInstallResult, std::string> install_portable_package(
    ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const std::filesystem::path& staging,
    const std::filesystem::path& target, ComfyUiRuntimeState& state);
std::expected<ComfyUiPortableInstallResult, std::string> install_portable_extension(
    ComfyUiDownloadReporter& reporter, ComfyUiPortableVariant variant, const std::filesystem::path& staging,
    const std::filesystem::path& target, ComfyUiRuntimeState& state, std::string_view chosen_location);

// The location checks around the install steps: a live managed server refuses, (extension) an
// existing "comfyui" receipt refuses, the location must resolve to a folder without anything
// named ComfyUI_windows_portable in it; then the staging folder, the install, the staging
// folder removed, and (extension) the receipt deleted again when the install failed.
std::expected<ComfyUiPortableInstallResult, std::string> check_portable_install_location(
    ComfyUiRuntimeState& state, std::string_view chosen_location, ComfyUiPortableVariant variant,
    ComfyUiDownloadReporter& reporter);
std::expected<ComfyUiPortableInstallResult, std::string> check_extension_install_location(
    ComfyUiRuntimeState& state, std::string_view chosen_location, ComfyUiPortableVariant variant,
    ComfyUiDownloadReporter& reporter);

// The blocking bodies of the two install commands: the run's reporter, then the location check.
std::expected<ComfyUiPortableInstallResult, std::string> run_portable_install_task(
    std::shared_ptr<platform::AppHandle> app, ComfyUiRuntimeState& state, ComfyUiPortableVariant variant,
    const std::string& run_id, CancelFlag cancel_flag, const std::string& chosen_location);
std::expected<ComfyUiPortableInstallResult, std::string> run_extension_install_task(
    std::shared_ptr<platform::AppHandle> app, ComfyUiRuntimeState& state, ComfyUiPortableVariant variant,
    const std::string& run_id, CancelFlag cancel_flag, const std::string& chosen_location);

// Test seam: while an instance lives, the install calls the function right after its rename
// (to make a later step fail).
class ScopedAfterInstallRenameForTest {
public:
    explicit ScopedAfterInstallRenameForTest(std::function<void()> hook);
    ~ScopedAfterInstallRenameForTest();
    ScopedAfterInstallRenameForTest(const ScopedAfterInstallRenameForTest&) = delete;
    ScopedAfterInstallRenameForTest& operator=(const ScopedAfterInstallRenameForTest&) = delete;

private:
    std::shared_ptr<const std::function<void()>> previous_;
};

}  // namespace vantorel::comfyui
