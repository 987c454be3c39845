// What dropped or picked paths would become if imported: one candidate per file that would be
// imported and one per folder that yields nothing, with the rule that maps a dropped material or
// model folder tree onto sections and content tags (renderer or 场景/单体 / content tag / files).
// The analysis only reads the file system. Also the multi-select picker of DCC material files.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_types.hpp"
#include "records/import_records.hpp"

namespace vantorel::platform {
class AppHandle;
}  // namespace vantorel::platform

namespace vantorel::library {

// One entry of the analysis' answer.
using LocalImportCandidate = LocalImportAnalysisItem;

inline constexpr std::string_view material_picker_title = "导入材质（可多选）";

// The picker's only file type: "DCC 材质" with the DCC material extensions.
platform::FileFilter dcc_material_file_filter();

// A file entry: the path, its title, kind, type, size and import status; the section as passed,
// except that an empty (trimmed) section becomes the material file's renderer in 材质 in the
// `max` workspace and the file's inspiration section in 灵感. The file's content is not read
// here: the analysis checks it once the entries are merged.
LocalImportCandidate file_import_candidate(const std::filesystem::path& path, std::string_view category,
                                           std::string_view section, std::string_view subcategory,
                                           std::string_view workspace);

// A folder that yields nothing: pending, unsupported, "文件夹", size 0, with the message.
LocalImportCandidate folder_import_candidate(const std::filesystem::path& path, std::string_view category,
                                             std::string_view section, std::string_view subcategory,
                                             std::string message);

// The file entries of the accepted files directly in the folder (folders and links skipped), in
// name order; empty when the folder cannot be listed.
std::vector<LocalImportCandidate> collect_folder_file_candidates(const std::filesystem::path& folder,
                                                                 std::string_view category, std::string_view section,
                                                                 std::string_view subcategory,
                                                                 std::string_view workspace);

// Every accepted file below the folder at any depth, in name order level by level; links are
// neither taken nor followed, unreadable folders are skipped.
std::vector<std::filesystem::path> collect_acceptable_files(const std::filesystem::path& folder,
                                                            std::string_view category, std::string_view workspace);

// The folder's entries as content-tag folders of the section (their files directly inside, the
// tag the entry's name); an entry that is itself a custom section's folder in the library is read
// the same way with that section's id.
std::vector<LocalImportCandidate> collect_section_tag_candidates(const std::filesystem::path& folder,
                                                                 std::string_view category, std::string_view section,
                                                                 std::string_view workspace);

// The entries in order, one per path (compared in canonical slash form): a later entry replaces
// an earlier one without a section when it has one, else an earlier one without a subcategory
// when it has one; a replacement keeps the earlier position.
std::vector<LocalImportCandidate> merge_import_candidates(std::vector<LocalImportCandidate> entries);

// The phase of `local-import-progress` events that an analysis sends, and their least interval
// (a .blend file and the last file are always told).
inline constexpr std::string_view analysis_progress_phase = "analyzing";
inline constexpr std::chrono::milliseconds analysis_progress_interval{120};

// Told once per file of the merged entries as it has been analysed, in order: the files analysed
// so far (from 1), the number of files, the file. Folder entries are not counted.
using AnalysisProgress =
    std::function<void(std::size_t current, std::size_t total, const std::filesystem::path& file)>;

// The candidates of the non-blank paths, merged; every file of a files-only category whose decoder
// cannot read it (`preview::damaged_file_issue`) marked not importable; the .blend files of the
// blender workspace expanded into their marked assets. Never fails.
std::vector<LocalImportCandidate> analyze_local_import_paths(const std::vector<std::string>& paths,
                                                             const std::optional<std::string>& category,
                                                             const std::optional<std::string>& section,
                                                             const AnalysisProgress& progress = {});

// Command `analyze_local_import_paths`: the same, and with a non-blank run id one
// `local-import-progress` event of the phase "analyzing" per file ("正在分析 3 / 12：name.blend"),
// quick files at most one per interval.
std::vector<LocalImportCandidate> analyze_local_import_paths_for_run(const std::vector<std::string>& paths,
                                                                     const std::optional<std::string>& category,
                                                                     const std::optional<std::string>& section,
                                                                     const std::optional<std::string>& run_id,
                                                                     platform::AppHandle& app);

// Command `select_max_external_material_files`: the files chosen in the material picker (owned by
// the program's focused window), empty when cancelled, or
// "无法打开材质选择器（错误代码 <code>）。" when the picker failed.
std::expected<std::vector<std::string>, std::string> select_max_external_material_files(platform::AppHandle& app);

}  // namespace vantorel::library
