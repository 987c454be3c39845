/*
 * Turns paths given for import into candidates that carry a category, section, content tag, status
 * and issue. analyze_local_import_paths settles a category per path, lets path_candidates choose
 * how to read it (one entry, a flat folder or three levels), merges entries for the same path,
 * marks damaged files and, in the Blender workspace, replaces .blend entries by their marked
 * assets. Merging comes before any file is opened, and the damage check before the Blender scan,
 * which leaves damaged files out. A folder or file that fails does not end the analysis: it
 * becomes an unsupported entry with a message or adds nothing. The variant for a run sends
 * throttled progress events, and local_import_seams can replace the folder reader, the scan and
 * the clock.
 */
#include "import/import_analysis.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "base/renderer_ids.hpp"
#include "base/resource_kinds.hpp"
#include "base/window_pickers.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "import/import_rules.hpp"
#include "import/local_import.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/folder_entries.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/import_status.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/text_forms.hpp"
#include "platform/shell.hpp"
#include "platform/unicode_text.hpp"
#include "preview/file_integrity.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

namespace fs = std::filesystem;

using Entries = std::vector<fs::directory_entry>;

// Put on the placeholder entry when no reading in leveled_folder_candidates finds a file.
constexpr std::string_view material_levels_message =
    "没有找到“渲染器 / 内容标签 / 材质文件”的三级目录；其他层级已忽略。";
constexpr std::string_view model_levels_message =
    "没有找到“场景或单体 / 内容标签 / 模型文件”的三级目录；其他层级已忽略。";

// The folder listings below go through here, so a reader set in the seams feeds them all.
std::expected<Entries, std::string> read_folder(const fs::path& folder) {
    const auto& seams = local_import_seams();
    return seams.read_folder ? seams.read_folder(folder) : read_dir_sorted(folder);
}

// The entry's own type, as the listing reported it: a link is never taken for what it points at.
bool is_link(const fs::directory_entry& entry) {
    // The error is dropped on purpose of the bool answer: an entry whose type cannot be read
    // counts as no link.
    std::error_code error;
    return entry.is_symlink(error);
}

// is_directory follows links, so a link to a folder would pass without the first test. An entry
// whose type cannot be read answers false and is not entered.
bool is_real_folder(const fs::directory_entry& entry) {
    std::error_code error;
    return !is_link(entry) && entry.is_directory(error);
}

// The folder's name as a section or content-tag word.
std::string folder_word(const fs::path& folder) {
    // Callers compare this word with section names or use it as a content tag, so both the file
    // name and the fallback are sanitized.
    if (const auto name = base::path_file_name(folder)) return base::sanitize_file_name(base::lossy_utf8(*name));
    return base::sanitize_file_name(base::display_name_from_path(folder));
}

// Takes the second list by value, so callers pass a temporary or move theirs in. An empty target
// takes the list over whole; otherwise the elements are moved one by one.
void append(std::vector<LocalImportCandidate>& to, std::vector<LocalImportCandidate> more) {
    if (to.empty()) {
        to = std::move(more);
        return;
    }
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Works on a listing the caller has already read, which lets flat_folder_candidates use one
// listing for both the files and the subfolders.
std::vector<LocalImportCandidate> file_candidates_of(const Entries& entries, std::string_view category,
                                                     std::string_view section, std::string_view subcategory,
                                                     std::string_view workspace) {
    std::vector<LocalImportCandidate> candidates;
    for (const auto& file : accepted_files_in_folder(category, workspace, entries))
        candidates.push_back(file_import_candidate(file, category, section, subcategory, workspace));
    return candidates;
}

// Goes depth first and adds to one shared vector. A folder that cannot be read is passed over
// without a message, so its siblings still come through.
void collect_acceptable_files_into(const fs::path& folder, std::string_view category, std::string_view workspace,
                                   std::vector<fs::path>& files) {
    const auto entries = read_folder(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        // Skipping links to files and folders alike also keeps a link back to a parent folder from
        // making the recursion endless.
        if (is_link(entry)) continue;
        if (is_real_folder(entry)) {
            collect_acceptable_files_into(entry.path(), category, workspace, files);
        } else if (accepts_file_for_category(entry.path(), category, workspace)) {
            files.push_back(entry.path());
        }
    }
}

// A files-only category other than 材质 and 模型: the folder's own files under its name, then the
// files at any depth of each subfolder under that subfolder's name.
std::vector<LocalImportCandidate> flat_folder_candidates(const fs::path& folder, std::string_view category,
                                                         std::string_view workspace) {
    const std::string name = folder_word(folder);
    const auto entries = read_folder(folder);
    // A top folder that cannot be read becomes a visible entry with the reason, whereas an
    // unreadable subfolder merely adds nothing.
    if (!entries)
        return {folder_import_candidate(folder, category, "", name, "无法读取文件夹第一层：" + entries.error())};
    auto candidates = file_candidates_of(*entries, category, "", name, workspace);
    for (const auto& entry : *entries) {
        if (!is_real_folder(entry)) continue;
        // The tag comes from the first level only. If Wood holds a.png and Oak/x/b.png and the
        // category accepts both, a.png gets the tag Wood and b.png the tag Oak.
        const std::string tag = folder_word(entry.path());
        for (const auto& file : collect_acceptable_files(entry.path(), category, workspace))
            candidates.push_back(file_import_candidate(file, category, "", tag, workspace));
    }
    // The result is not left empty: a folder without usable files shows up as one unsupported
    // entry that says why.
    if (candidates.empty())
        candidates.push_back(folder_import_candidate(folder, category, "", name,
                                                     fmt::format("没有找到可导入的{}文件。", category)));
    return candidates;
}

// 材质 and 模型: the three levels section / content tag / files.
std::vector<LocalImportCandidate> leveled_folder_candidates(const fs::path& folder, std::string_view category,
                                                            std::string_view section_argument,
                                                            std::string_view workspace) {
    // A folder that matches a library section is read by that match alone. Otherwise several
    // readings are tried in a fixed order, each one running only while the list is still empty, so
    // the first that finds a file decides the section and tag.
    std::vector<LocalImportCandidate> candidates;
    if (const auto match = find_section_for_library_path(folder, category)) {
        // A custom section's folder in the library, or a content tag inside it.
        candidates = match->component
                         ? collect_folder_file_candidates(folder, category, match->section.id, *match->component, workspace)
                         : collect_section_tag_candidates(folder, category, match->section.id, workspace);
    } else {
        // The words computed here feed the attempts below, where an empty section word means that
        // the name stands for no section.
        const std::string name = folder_word(folder);
        const std::string own = normalize_category_section(category, name);
        const fs::path parent = folder.parent_path();
        // A parent without a name of its own gives an empty word, so the chosen section takes over
        // in the second attempt.
        const std::string from_parent =
            base::path_file_name(parent) ? normalize_category_section(category, folder_word(parent)) : std::string();
        const std::string chosen = normalize_category_section(category, section_argument);

        // The folder names a section.
        if (!own.empty()) {
            // The subfolders are read as content tags first; if they yield nothing, the files
            // directly in the section folder are taken with an empty tag.
            candidates = collect_section_tag_candidates(folder, category, own, workspace);
            if (candidates.empty()) candidates = collect_folder_file_candidates(folder, category, own, "", workspace);
        }
        // The folder is a content tag of its parent's section, or of the chosen one.
        if (candidates.empty()) {
            // The place on disk outweighs the choice. For V-Ray/Wood, where the parent names a
            // section and Wood does not, the files get that section and the tag Wood even if
            // another section was chosen.
            const std::string& section = from_parent.empty() ? chosen : from_parent;
            if (!section.empty()) candidates = collect_folder_file_candidates(folder, category, section, name, workspace);
        }
        // The folder holds the section folders.
        if (candidates.empty()) {
            // A listing that fails here gives no message of its own; the list stays empty and the
            // placeholder at the end answers.
            if (const auto entries = read_folder(folder)) {
                for (const auto& entry : *entries) {
                    if (!is_real_folder(entry)) continue;
                    // The place in the library is asked first and the folder's name second. A
                    // subfolder for which both give nothing is no section and is left out.
                    const auto match_below = find_section_for_library_path(entry.path(), category);
                    const std::string section = match_below ? match_below->section.id
                                                            : normalize_category_section(category, folder_word(entry.path()));
                    if (section.empty()) continue;
                    auto found = collect_section_tag_candidates(entry.path(), category, section, workspace);
                    if (found.empty()) found = collect_folder_file_candidates(entry.path(), category, section, "", workspace);
                    append(candidates, std::move(found));
                }
            }
        }
        // Only the folder's own files.
        if (candidates.empty())
            candidates = collect_folder_file_candidates(folder, category, category == "模型" ? "单体" : "", name, workspace);
    }
    // No reading found a file, so one unsupported entry stands for the folder. It keeps the chosen
    // section and explains the expected levels.
    if (candidates.empty())
        candidates.push_back(folder_import_candidate(folder, category, normalize_category_section(category, section_argument),
                                                     "", std::string(category == "模型" ? model_levels_message
                                                                                        : material_levels_message)));
    return candidates;
}

std::vector<LocalImportCandidate> path_candidates(const fs::path& path, std::string_view category,
                                                  std::string_view category_argument,
                                                  std::string_view section_argument, std::string_view workspace) {
    if (!base::is_folder(path))
        return {file_import_candidate(path, category,
                                      normalize_category_section(category_argument, section_argument), "", workspace)};
    // A category that does not import files only gets the folder as a single entry, not its
    // contents.
    if (!category_imports_files_only(category)) return {file_import_candidate(path, category, "", "", workspace)};
    if (category != "材质" && category != "模型") return flat_folder_candidates(path, category, workspace);
    return leveled_folder_candidates(path, category, section_argument, workspace);
}

// The category argument asks for Blender assets: absent (or empty), 几何节点, 材质 or 模型.
bool expands_blender_assets(const std::optional<std::string>& category) {
    return !category || category->empty() || *category == "几何节点" || *category == "材质" || *category == "模型";
}

// A .blend file entry (not damaged) that is replaced, in place, by one entry per marked asset.
bool scans_blend_assets(const LocalImportCandidate& entry) {
    // scan_blend_entries and expand_blender_assets both ask this and pair scans with entries by
    // position. An entry's path, is_directory or import_issue must therefore not change between
    // the two, or later entries would receive the wrong scan.
    return !entry.is_directory && base::lowercase_extension(fs::path(entry.path)) == "blend" &&
           !preview::is_damaged_file_issue(entry.import_issue);
}

// Counts the files of one analysis as each is analysed and tells the caller.
class AnalysisCounter {
public:
    AnalysisCounter(const AnalysisProgress& report, std::size_t total) : report_(report), total_(total) {}
    void analysed(const fs::path& file) {
        ++done_;
        // A caller without interest in progress passes an empty function; the count goes on
        // regardless.
        if (report_) report_(done_, total_, file);
    }

private:
    // Held by reference, so the function must outlive the counter.
    const AnalysisProgress& report_;
    // Taken once, after merging, as the number of file entries; done_ reaches it when each of them
    // has been reported.
    std::size_t total_;
    std::size_t done_ = 0;
};

// A file entry whose file the analysis opens (a folder entry, or a plug-in folder, is no file).
bool is_file_entry(const LocalImportCandidate& entry) { return !entry.is_directory; }

// A file that its decoder cannot read (or that is empty) is not offered for import.
void mark_if_damaged(LocalImportCandidate& entry) {
    // Folder entries have no single file to open, and categories that take more than files are not
    // checked.
    if (!is_file_entry(entry) || !category_imports_files_only(entry.category)) return;
    if (auto damaged = preview::damaged_file_issue(fs::path(entry.path))) {
        entry.supported = false;
        entry.import_status = "pending";
        // scans_blend_assets recognises this text later through is_damaged_file_issue, which keeps
        // the file out of the Blender scan.
        entry.import_issue = std::move(*damaged);
    }
}

// The scans of every .blend entry, in entry order: all in one Blender run, or through the test
// seam one by one. Each file is counted as its answer arrives.
std::vector<std::expected<BlenderLibraryScan, std::string>> scan_blend_entries(
    const std::vector<LocalImportCandidate>& entries, AnalysisCounter& counter) {
    std::vector<std::expected<BlenderLibraryScan, std::string>> scans;
    // With the seam set, scan_blend_assets is called per file and its answer counted straight
    // away, so the order of answers is the order of entries.
    if (local_import_seams().scan_blend) {
        for (const auto& entry : entries) {
            if (!scans_blend_assets(entry)) continue;
            scans.push_back(scan_blend_assets(fs::path(entry.path), entry.asset_type));
            counter.analysed(fs::path(entry.path));
        }
        return scans;
    }
    std::vector<dcc::BlendScanRequest> requests;
    for (const auto& entry : entries)
        if (scans_blend_assets(entry)) requests.push_back({fs::path(entry.path), entry.asset_type});
    // Without .blend entries to scan, Blender is not asked at all.
    if (requests.empty()) return scans;
    // The callback gets an index into requests and reads the path from there, so the vector has to
    // stay unchanged until the call returns.
    return dcc::scan_blend_library_assets_together(
        requests, [&](std::size_t request) { counter.analysed(requests[request].blend_file); });
}

// Keeps the order of the list. Given a.mtlx, b.blend with two marked assets and c.blend whose scan
// failed, the result has four entries: a.mtlx, two ready ones for b.blend, and c.blend as
// unsupported with the scan's error.
std::vector<LocalImportCandidate> expand_blender_assets(std::vector<LocalImportCandidate> entries,
                                                        AnalysisCounter& counter) {
    auto scans = scan_blend_entries(entries, counter);
    std::size_t next_scan = 0;
    std::vector<LocalImportCandidate> expanded;
    expanded.reserve(entries.size());
    for (auto& entry : entries) {
        if (!scans_blend_assets(entry)) {
            expanded.push_back(std::move(entry));
            continue;
        }
        // The index advances only for entries that were scanned. at() throws if there are fewer
        // scans than such entries, where plain indexing would read past the end.
        auto scan = std::move(scans.at(next_scan++));
        if (!scan || scan->assets.empty()) {
            entry.supported = false;
            entry.import_issue = scan ? fmt::format("未找到已标记的{}资产。", entry.category) : scan.error();
            expanded.push_back(std::move(entry));
            continue;
        }
        for (auto& asset : scan->assets) {
            // A copy, because one file can yield several items. They share path, category and
            // section and differ in title, tag and asset.
            LocalImportCandidate item = entry;
            item.title = asset.name;
            // An asset without a catalog keeps the content tag its folder gave it.
            if (!asset.catalog.empty()) item.subcategory = asset.catalog;
            // Moved only after the name and catalog have been read from it.
            item.blender_asset = std::move(asset);
            // A marked asset settles the status and replaces what was said of the file as a whole.
            item.import_status = "ready";
            item.import_issue.clear();
            item.supported = true;
            expanded.push_back(std::move(item));
        }
    }
    return expanded;
}

}  // namespace

platform::FileFilter dcc_material_file_filter() {
    return {"DCC 材质",
            {"*.blend", "*.zip", "*.mat", "*.vrmat", "*.vismat", "*.vrscene", "*.vrscan", "*.mtlx", "*.ass", "*.mdl",
             "*.sbsar", "*.osl", "*.oso", "*.adsklib"}};
}

LocalImportCandidate file_import_candidate(const fs::path& path, std::string_view category, std::string_view section,
                                           std::string_view subcategory, std::string_view workspace) {
    LocalImportCandidate candidate;
    candidate.path = path_text(path);
    candidate.title = base::display_name_from_path(path);
    candidate.category = std::string(category);
    candidate.section = std::string(section);
    // A section given by the caller stands. A blank one is worked out from the file for 材质 in the
    // max workspace and for 灵感; in other cases it stays as it came.
    if (platform::trim_unicode(section).empty()) {
        if (category == "材质" && workspace == "max") candidate.section = base::renderer_for_material_file(path);
        else if (category == "灵感") candidate.section = inspiration_section_for_file(path);
    }
    candidate.subcategory = std::string(subcategory);
    candidate.asset_type = base::resource_kind_for_category(category);
    candidate.file_type = file_type_label(path);
    candidate.file_size = resource_disk_size(path, category);
    // Can be true here, since path_candidates sends whole folders this way for categories that do
    // not import files only.
    candidate.is_directory = base::is_folder(path);
    auto status = imported_item_status(path, category, workspace);
    // The status's `accepted` tells whether its verdict stands; supported is whether the category
    // takes the path at all (a refused file is pending with the category's formats as its issue).
    candidate.supported = !category_imports_files_only(category) || accepts_file_for_category(path, category, workspace);
    candidate.import_status = std::move(status.status);
    candidate.import_issue = std::move(status.issue);
    return candidate;
}

// Makes the placeholder for a folder from which nothing could be taken: the message gives the
// reason, and the size stays 0 because nothing is measured.
LocalImportCandidate folder_import_candidate(const fs::path& path, std::string_view category, std::string_view section,
                                             std::string_view subcategory, std::string message) {
    LocalImportCandidate candidate;
    candidate.path = path_text(path);
    const auto name = base::path_file_name(path);
    const std::string name_text = name ? base::lossy_utf8(*name) : std::string();
    const std::string_view trimmed = platform::trim_unicode(name_text);
    // A name of nothing but spaces counts as missing and gives way to the display name.
    candidate.title = trimmed.empty() ? base::display_name_from_path(path) : std::string(trimmed);
    candidate.category = std::string(category);
    candidate.section = std::string(section);
    candidate.subcategory = std::string(subcategory);
    candidate.asset_type = base::resource_kind_for_category(category);
    candidate.file_type = "文件夹";
    candidate.file_size = 0;
    candidate.is_directory = true;
    candidate.supported = false;
    candidate.import_status = "pending";
    candidate.import_issue = std::move(message);
    return candidate;
}

std::vector<LocalImportCandidate> collect_folder_file_candidates(const fs::path& folder, std::string_view category,
                                                                 std::string_view section, std::string_view subcategory,
                                                                 std::string_view workspace) {
    const auto entries = read_folder(folder);
    // An unreadable folder answers like an empty one, which lets leveled_folder_candidates go on
    // to its next reading.
    if (!entries) return {};
    return file_candidates_of(*entries, category, section, subcategory, workspace);
}

// The files come in listing order, with those of a subfolder standing where that subfolder was
// listed.
std::vector<fs::path> collect_acceptable_files(const fs::path& folder, std::string_view category,
                                               std::string_view workspace) {
    std::vector<fs::path> files;
    collect_acceptable_files_into(folder, category, workspace, files);
    return files;
}

// Treats the subfolders as content tags and takes the files directly inside each. Files lying in
// the folder itself are not reported, so callers that want them follow up with
// collect_folder_file_candidates.
std::vector<LocalImportCandidate> collect_section_tag_candidates(const fs::path& folder, std::string_view category,
                                                                 std::string_view section, std::string_view workspace) {
    std::vector<LocalImportCandidate> candidates;
    const auto entries = read_folder(folder);
    if (!entries) return candidates;
    for (const auto& entry : *entries) {
        // A file cannot be listed and contributes nothing; links are not followed.
        if (!is_real_folder(entry)) continue;
        const auto match = find_section_for_library_path(entry.path(), category);
        // A match without a component means that the subfolder is itself a section's folder: its
        // own subfolders are then the tags, and its section replaces the one passed in. Otherwise
        // the subfolder is a tag of the current section.
        if (match && !match->component) {
            append(candidates, collect_section_tag_candidates(entry.path(), category, match->section.id, workspace));
        } else {
            append(candidates, collect_folder_file_candidates(entry.path(), category, section,
                                                              folder_word(entry.path()), workspace));
        }
    }
    return candidates;
}

// Keeps one entry per path, at the position where the path first appeared, so replacing an entry
// does not reorder the list.
std::vector<LocalImportCandidate> merge_import_candidates(std::vector<LocalImportCandidate> entries) {
    std::vector<LocalImportCandidate> merged;
    merged.reserve(entries.size());
    std::unordered_map<std::string, std::size_t> positions;
    positions.reserve(entries.size());
    for (auto& entry : entries) {
        // merged.size() is the index the entry will have if its path is new; for a known path
        // try_emplace leaves the stored index as it is.
        const auto [at, inserted] = positions.try_emplace(base::canonical_slash_path(fs::path(entry.path)), merged.size());
        if (inserted) {
            merged.push_back(std::move(entry));
            continue;
        }
        auto& earlier = merged[at->second];
        // The later entry replaces the earlier one whole; fields are not combined. A missing
        // section weighs more than a missing tag, so an entry with only a section replaces one
        // with only a tag. A file given alone with a section but no tag gives way to the same file
        // found through its tag folder.
        if (earlier.section.empty() && !entry.section.empty()) earlier = std::move(entry);
        else if (earlier.subcategory.empty() && !entry.subcategory.empty()) earlier = std::move(entry);
    }
    return merged;
}

std::vector<LocalImportCandidate> analyze_local_import_paths(const std::vector<std::string>& paths,
                                                             const std::optional<std::string>& category,
                                                             const std::optional<std::string>& section,
                                                             const AnalysisProgress& progress) {
    // Read once, so that the whole analysis works with one workspace even if it is switched
    // meanwhile.
    const std::string workspace = base::active_workspace();
    const std::string category_argument = category.value_or("");
    const std::string section_argument = section.value_or("");
    // A view into category_argument, which has to stay alive and unchanged for the rest of the
    // function.
    const std::string_view trimmed_category = platform::trim_unicode(category_argument);

    std::vector<LocalImportCandidate> entries;
    for (const auto& text : paths) {
        const std::string_view trimmed = platform::trim_unicode(text);
        if (trimmed.empty()) continue;
        fs::path path(trimmed);
        // "a/V-Ray/" is the folder V-Ray, whose parent is a.
        if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
        // A given category holds for the whole call; without one each path is judged by itself, so
        // one call can mix categories.
        const std::string resolved_category = trimmed_category.empty()
                                                  ? infer_import_category(path).category
                                                  : category_for_type_word(trimmed_category, "");
        append(entries, path_candidates(path, resolved_category, category_argument, section_argument, workspace));
    }
    auto merged = merge_import_candidates(std::move(entries));

    // Each file is opened once its entry is settled: the files Blender scans are counted when
    // their scan answers, all others when their headers have been read.
    const bool expands = workspace == "blender" && expands_blender_assets(category);
    AnalysisCounter counter(progress, static_cast<std::size_t>(std::ranges::count_if(merged, is_file_entry)));
    for (auto& entry : merged) {
        mark_if_damaged(entry);
        // Relies on mark_if_damaged having run: a damaged .blend no longer counts as one to scan,
        // so it is reported here, and the rest wait for the scan. That way no file is counted
        // twice.
        if (is_file_entry(entry) && !(expands && scans_blend_assets(entry))) counter.analysed(fs::path(entry.path));
    }
    if (expands) merged = expand_blender_assets(std::move(merged), counter);
    return merged;
}

std::vector<LocalImportCandidate> analyze_local_import_paths_for_run(const std::vector<std::string>& paths,
                                                                     const std::optional<std::string>& category,
                                                                     const std::optional<std::string>& section,
                                                                     const std::optional<std::string>& run_id,
                                                                     platform::AppHandle& app) {
    const std::string id = run_id.value_or("");
    // A blank run id means no progress events; the analysis itself is the same.
    if (platform::trim_unicode(id).empty()) return analyze_local_import_paths(paths, category, section);
    // The clock seam lets a test decide how much time passes between two files.
    const auto now = [] {
        const auto& clock = local_import_seams().clock;
        return clock ? clock() : std::chrono::steady_clock::now();
    };
    // Starts one interval in the past, so that the first file is told at once.
    auto last_sent = now() - analysis_progress_interval;
    // Captures the locals by reference, which holds because the analysis below runs to its end
    // before this function returns.
    const AnalysisProgress emit = [&](std::size_t current, std::size_t total, const fs::path& file) {
        // Quick files are told at most once per interval; .blend files, which Blender scans one
        // after the other, and the last file always.
        const auto instant = now();
        const bool always = current == total || base::lowercase_extension(file) == "blend";
        if (!always && instant - last_sent < analysis_progress_interval) return;
        // Events that skip the interval check restart the interval too, so a quick file right
        // after a .blend file stays quiet.
        last_sent = instant;
        const auto name = base::path_file_name(file);
        LocalImportProgress event;
        event.id = id;
        event.phase = std::string(analysis_progress_phase);
        event.current = current;
        event.total = total;
        // Whole percent, rounded down: file 2 of 3 gives 200 / 3 = 66. The zero test avoids a
        // division by zero, and the cap keeps the value at 100 or below before it is narrowed to
        // eight bits.
        event.percent = static_cast<std::uint8_t>(total == 0 ? 0 : std::min<std::size_t>(current * 100 / total, 100));
        event.title = name ? base::lossy_utf8(*name) : base::display_name_from_path(file);
        event.message = fmt::format("正在分析 {} / {}：{}", current, total, event.title);
        app.emit(local_import_progress_event, json::to_compact(event));
    };
    return analyze_local_import_paths(paths, category, section, emit);
}

std::expected<std::vector<std::string>, std::string> select_max_external_material_files(platform::AppHandle& app) {
    auto picked = app.pick_files(base::foreground_window_label(app), material_picker_title, {dcc_material_file_filter()});
    if (picked) return std::move(*picked);
    // Code 0 is the dialog closed without a choice.
    if (picked.error().code == 0) return std::vector<std::string>{};
    return std::unexpected(fmt::format("无法打开材质选择器（错误代码 {}）。", picked.error().code));
}

}  // namespace vantorel::library
