// Categories and the library folders that hold their files: which categories belong to the
// shared library, the folder of a category in a library folder, and the folder names of sections.
// Nothing here touches the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/vocabulary.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// True exactly for the trimmed names "HDR", "HDRI", "贴图", "音效" and "灵感" (letter case
// counts): the categories whose resources live in the shared library.
bool is_shared_category(std::string_view category);
bool is_shared_category(const base::Category& category);

// The folder of a category (trimmed, compared exactly) in a library folder `dir`:
//   材质, 模型          B/Library/<category>
//   几何节点            B/Library/几何节点; none when dir's last component is "max" (any ASCII case)
//   插件                dir/plugins (always dir itself)
//   贴图, 灵感, 音效     B/Library/<category>
//   HDR, HDRI          B/Library/HDR
//   anything else      none
// B is the sibling folder "shared" for a shared category asked for a workspace folder (dir's
// last component, ASCII lower-cased, is max or blender), else dir.
std::optional<std::filesystem::path> category_library_dir(const std::filesystem::path& dir, std::string_view category);
std::optional<std::filesystem::path> category_library_dir(const std::filesystem::path& dir,
                                                          const base::Category& category);

// `category_library_dir` when it gives a folder, followed, for 模型 in a folder whose last
// component is "max" (any ASCII case), by dir/Library/Models, the model folder of older 3ds Max
// trees.
std::vector<std::filesystem::path> category_library_dirs(const std::filesystem::path& dir, std::string_view category);

// The folder name of a section: empty when the canonical section (`normalize_category_section`)
// is empty; for 材质 the renderer folders D5, V-Ray, Corona, FStorm, Arnold, Blender, Enscape,
// Redshift and "Max 原生"; every other value made a safe file name (场景, 单体, 图片, 视频,
// custom ids, other renderer ids).
std::string section_folder_name(std::string_view category, std::string_view section);
std::string section_folder_name(const base::Category& category, const base::Section& section);

// The folder of a stored section: none without a category folder; for the category given
// exactly as 材质 the category folder, the renderer's folder (when the section names one) and
// the section's name; for any other category the category folder and the section's name.
std::optional<std::filesystem::path> section_library_dir(const std::filesystem::path& dir, std::string_view category,
                                                         const LocalResourceSection& section);

}  // namespace vantorel::library
