// The online resource batch: resources picked in the front end's online library are sorted into
// their ComfyUI folders by category, checked, fetched through the download address policy into
// verified files (custom-node archives are unpacked, never run), or, for a workflow carried in
// the request itself, validated and written directly. One batch runs at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "comfyui/download_results.hpp"
#include "comfyui/download_runs.hpp"
#include "comfyui/download_targets.hpp"
#include "comfyui/model_download.hpp"
#include "comfyui/runtime_state.hpp"
#include "comfyui/verified_download.hpp"
#include "commands/command_registry.hpp"
#include "platform/url.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::comfyui {

inline constexpr std::size_t max_online_resources_per_batch = 100;
inline constexpr std::uint64_t max_inline_workflow_bytes = 16'777'216;  // 16 MiB
inline constexpr std::size_t max_controlled_token_bytes = 8'192;

inline constexpr std::string_view online_batch_running_message = "已有 ComfyUI 在线资源下载批次正在进行。";
inline constexpr std::string_view online_resource_downloaded_message = "资源下载完成并已原子写入；未运行或安装任何代码。";
inline constexpr std::string_view online_node_package_installed_message =
    "节点 ZIP 已安全解压到 custom_nodes；尚未执行节点代码。";
inline constexpr std::string_view inline_workflow_written_message =
    "内置 API 工作流已校验并原子写入；模型和其他依赖仍从原始发布方下载。";

// Where a category's resources go: a folder relative to the ComfyUI folder and the kind of file.
struct OnlineResourceDestination {
    std::string_view folder;
    DownloadFileKind kind;
};
// A category that has no folder: the message that sends the user to the publisher's site.
struct OnlineResourceManual {
    std::string_view message;
};

// The row of the category table for a category (trimmed here). The model rows from Checkpoint to
// IP-Adapter compare ignoring ASCII case, the Chinese-named rows byte for byte.
std::variant<OnlineResourceDestination, OnlineResourceManual> online_resource_category(std::string_view category);

// Sets the runtime state's batch mark: "ComfyUI 运行时状态锁已损坏。" or "已有 ComfyUI 在线资源下载批次
// 正在进行。" when it is set already.
std::expected<void, std::string> begin_online_resource_batch(ComfyUiRuntimeState& state);
// Clears the mark; "ComfyUI 运行时状态锁已损坏。" when the lock is poisoned.
std::expected<void, std::string> end_online_resource_batch(ComfyUiRuntimeState& state);

// None when the text is absent or blank; the digest as 64 lower-case hexadecimal digits; or
// "在线资源的 SHA-256 格式无效。".
std::expected<std::optional<std::string>, std::string> normalize_online_resource_sha256(
    const std::optional<std::string>& digest);

// Both trimmed: a token of 1 to 8,192 printable ASCII bytes (no space) and a device id of 64
// hexadecimal digits.
std::expected<ModelDownloadCredentials, std::string> validate_controlled_download_credentials(std::string_view token,
                                                                                              std::string_view device_id);

// The file name of a resource: its own `fileName` (refused when not acceptable for the kind),
// else the address path's last non-empty segment, else the trimmed title, else a name made of
// the sanitised title (or id) and the extension `fileType` names. None when nothing gives one.
std::expected<std::optional<std::string>, std::string> derive_online_resource_file_name(
    const ComfyUiOnlineDownloadRequest& request, const platform::Url& address, DownloadFileKind kind);

// The target of a file name in a category's folder (created as needed below the ComfyUI folder);
// refused when the name is not acceptable for the kind or a link or folder is at the target.
std::expected<ModelDownloadTarget, std::string> prepare_online_resource_target(
    const std::filesystem::path& comfyui_root, std::string_view folder, DownloadFileKind kind,
    const std::string& file_name, const std::optional<std::string>& expected_sha256);

// Writes a built-in workflow into a new temporary file (created exclusively, flushed to disk) and
// commits it with finalize_verified_download: the content's SHA-256, or the failure's message
// with the temporary file removed.
std::expected<std::string, std::string> write_inline_workflow_file(const std::filesystem::path& temp_path,
                                                                   const std::filesystem::path& target_path,
                                                                   std::string_view content,
                                                                   const std::optional<std::string>& expected_sha256);

// The batch: at most 100 requests, into the installation of the settings file (required valid),
// each request listed under one of four outcomes in request order. `access_token` may be empty;
// `device_id` none when it could not be had. Once the run's flag is set the batch stops: the
// current and later requests are not listed and `cancelled` is true.
std::expected<ComfyUiOnlineDownloadResult, std::string> run_online_resource_download_batch(
    const std::filesystem::path& settings_path, const std::string& access_token,
    const std::optional<std::string>& device_id, const std::vector<ComfyUiOnlineDownloadRequest>& requests,
    ComfyUiDownloadReporter& reporter);

// Where the batch takes the signed-in account's access token and this installation's device id;
// the program fills it at start from the account services. Unset parts count as signed out and
// as no device id.
struct OnlineResourceAccountServices {
    std::function<std::string()> access_token;
    std::function<std::expected<std::string, std::string>()> device_id;
};
// Replaces the services and answers the ones replaced.
OnlineResourceAccountServices install_online_resource_account_services(OnlineResourceAccountServices services);

// Registers `download_comfyui_online_resources` ("resources", "runId", "token", "deviceId"; the
// last two are accepted and not used).
void register_online_resource_download_command(commands::CommandRegistry& registry);

}  // namespace vantorel::comfyui
