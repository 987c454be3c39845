// Installing a custom-node package: its source archive fetched from GitHub (through the download
// mirrors first, then directly), unpacked under strict checks into a fresh extraction folder in
// custom_nodes that is renamed onto the package's folder in one step, and its requirements.txt
// handed to the installation's pip. Nothing downloaded is executed by this program.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::comfyui {

inline constexpr std::string_view custom_node_lookup_user_agent = "vantorel-manager";
inline constexpr std::chrono::seconds custom_node_lookup_connect_timeout{10};
inline constexpr std::chrono::seconds custom_node_lookup_total_timeout{15};
inline constexpr long custom_node_lookup_redirects = 5;
inline constexpr std::chrono::seconds custom_node_download_connect_timeout{15};
inline constexpr std::chrono::seconds custom_node_download_total_timeout{600};
inline constexpr long custom_node_download_redirects = 10;
inline constexpr std::size_t custom_node_read_size = 262'144;             // 256 KiB
inline constexpr std::uint64_t custom_node_archive_limit = 524'288'000;    // 500 MiB
inline constexpr std::uint64_t custom_node_archive_minimum = 1'024;
inline constexpr std::uint64_t custom_node_entry_limit = 20'000;
inline constexpr std::uint64_t custom_node_unpacked_limit = 2'147'483'648;  // 2 GiB

inline constexpr std::string_view custom_node_download_area = ".node-download-tmp";
inline constexpr std::string_view custom_node_extraction_prefix = ".node-install-";
inline constexpr std::string_view custom_node_repository_missing_message =
    "该节点对应的软件源不存在，无法自动安装，请手动安装该节点。";

// "owner/name" with the owner of ASCII letters, digits and "-", the name of those and "." and
// "_", neither part "." or "..".
bool is_sound_github_repository(std::string_view repo);

// A branch name that may go into an archive address: not empty, no "..", no control character,
// space or any of ~ ^ : ? * [ \, not starting with "/" or "-", not ending with "/" or ".lock".
bool is_valid_branch_name(std::string_view branch);

// The archive addresses tried for one repository, in order: per branch (the default branch when
// known, else "main" then "master") the direct address behind each of the three mirror
// prefixes, then the direct address itself. The branch is percent-encoded per path segment.
std::vector<std::string> custom_node_archive_candidates(std::string_view repo,
                                                        const std::optional<std::string>& default_branch);

// Looks up the repository's default branch and downloads its archive into
// `{work_folder}/{package_name}.zip`, trying the candidates until one succeeds. A repository that
// fails the sound-form test, or one GitHub's API reports missing (404), answers
// custom_node_repository_missing_message before any archive request. When every candidate
// failed the archive file is removed and the answer is "所有下载源均失败：{address}：{error}"
// with the most recent failure.
std::expected<std::filesystem::path, std::string> fetch_custom_node_archive(std::string_view repo,
                                                                            std::string_view package_name,
                                                                            const std::filesystem::path& work_folder);

// Unpacks the archive into custom_nodes of the ComfyUI folder under the folder named by the
// archive's file name without extension, or answers that folder at once when it already exists
// as a real folder. The entries go into `.node-install-{n}` (n from a process-wide counter),
// which is renamed onto the package folder without replacing anything; any failure removes it.
std::expected<std::filesystem::path, std::string> install_custom_node_zip(const std::filesystem::path& archive,
                                                                          const std::filesystem::path& comfyui_root);

// Runs `{python} -m pip install -r requirements.txt` in the package folder when it has that
// file; standard input is /dev/null, so a prompt fails instead of waiting. pip is ended with
// everything it started when the custom-node pip time limit of the install settings (30
// minutes) passes ("pip 安装依赖超时（超过 30 分钟），已停止：<tail>") or the cancel flag is set
// ("节点依赖安装已取消。"); of its output only the tail is kept, for "pip 安装依赖失败：<tail>".
std::expected<void, std::string> install_custom_node_requirements(
    const std::filesystem::path& package_folder, const std::optional<std::string>& python,
    const std::shared_ptr<std::atomic<bool>>& cancel_flag = nullptr);

// The command: the installation, the package name, the work folder
// `custom_nodes/.node-download-tmp/{package}` (emptied before, removed after), the fetch, the
// unpacking and the requirements. Answers "已安装 {package}".
std::expected<std::string, std::string> download_and_install_custom_node(const std::filesystem::path& settings_path,
                                                                         std::string_view repo,
                                                                         std::string_view package_name);

// Tests only: the number the next extraction folder takes.
void set_next_custom_node_extraction_number(std::uint64_t number);

}  // namespace vantorel::comfyui
