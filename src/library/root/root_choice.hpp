// Where the library could live and where it lives now: the proposed root folders, the storage
// information of a root and the small folder test the subcategory commands use.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/drive_mounts.hpp"
#include "records/library_records.hpp"
#include "records/settings_records.hpp"

namespace vantorel::platform {
class AppHandle;
}

namespace vantorel::library {

// Appends the candidate when the path is absolute and no candidate has the same path text
// (exact comparison); otherwise does nothing.
void add_root_candidate(std::vector<ManagerRootCandidate>& candidates, std::string_view label,
                        const std::filesystem::path& path);

// The proposed roots, each path once (its first label wins): the mount points of block devices in
// mount-table order whose file system answers statvfs ("<mount point> 盘"); the user's Documents
// (文档), Desktop (桌面), Downloads (下载) and home (用户目录) folders, present or not, when HOME is
// set; the roaming application-data folder (应用数据); the configuration folder (当前默认目录).
// Never fails.
std::vector<ManagerRootCandidate> list_manager_root_candidates(const base::DriveTables& tables = {});

// The storage information of the root for the workspace, from the current settings; touches no
// file but the settings file.
ManagerStorageInfo build_manager_storage_info(const std::filesystem::path& root, std::string_view workspace);

// Loads the settings and saves them again (which brings data-root.txt up to date), prepares the
// layout of the cleaned root and answers its storage information for the active workspace. The
// first failing step's text.
std::expected<ManagerStorageInfo, std::string> get_manager_storage_info();

// Shows the folder picker, owned by the program's focused window (else "main"), titled
// "选择本地资料总目录或父级文件夹", and blocks until it closes: the chosen folder, none when the
// user cancelled, or the picker's message (such as "无法读取所选文件夹路径。").
std::expected<std::optional<std::string>, std::string> select_manager_root_directory(platform::AppHandle& app);

// False when `dir` is not an existing folder; otherwise whether it has a first entry. A listing
// error answers its text.
std::expected<bool, std::string> folder_has_entries(const std::filesystem::path& dir);

}  // namespace vantorel::library
