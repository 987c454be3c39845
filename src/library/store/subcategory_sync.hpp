// Keeping the category store in step with the library on disk and with the resource records:
// tags that records carry or that exist as folders join the store, the category and built-in
// section folders are created, a new tag list gets its first order from the age of its tags, and
// the retired default material tags leave each material scope once.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "records/library_records.hpp"

namespace vantorel::library {

// The default material tags that the store and the empty folders of each material scope lose
// once (混泥土 and 混凝土 both count).
inline constexpr std::array<std::string_view, 21> retired_default_material_subcategories{
    "金属", "木纹", "木地板", "玻璃", "液体", "皮革", "塑料", "陶瓷", "石材", "混泥土", "混凝土",
    "自然", "瓷砖", "布艺", "墙",   "图示", "屋顶", "橡胶", "纸",   "砖块", "自发光"};

// Nanoseconds since 1970.
using FirstSeenTime = unsigned __int128;

// The birth time of a file or folder (statx), in nanoseconds since 1970; none when the file
// system keeps no birth time, it cannot be read, or it lies before 1970.
std::optional<FirstSeenTime> folder_creation_time(const std::filesystem::path& path);

using FolderTimeSource = std::function<std::optional<FirstSeenTime>(const std::filesystem::path&)>;

// Brings the merged category store in line with `records` (just written by the caller) and the
// folders of `library_dir` (the active workspace folder). Saves the store split only when
// something changed; never fails (a failed save is dropped and found again next time).
void sync_subcategory_folders(const std::vector<LocalResourceFile>& records,
                              const std::filesystem::path& library_dir);
// The same with the creation times of folders taken from `folder_time`.
void sync_subcategory_folders(const std::vector<LocalResourceFile>& records, const std::filesystem::path& library_dir,
                              const FolderTimeSource& folder_time);

}  // namespace vantorel::library
