/*
 * Turns image, HDR, video and model files on disk into resource records. Both folder scans share
 * one recursive walk, which offers regular files to a callback; the callback filters by kind,
 * derives the subcategory from the folder position and passes the file to `category_file_record`.
 * The inspiration scan then looks the record up through the path index and overwrites some of its
 * fields. Model files take a separate path: one call handles one file and searches the records
 * directly by canonical path, without the index. Records and index belong to the caller, and index
 * values are used as positions in the records.
 */
#include "library/store/image_folder_scan.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/file_records.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "preview/files/preview_files.hpp"

namespace vantorel::library {

std::string subcategory_or_uncategorized(std::string_view category, std::string_view subcategory) {
    return base::SubcategoryName::parse(subcategory).or_uncategorized(base::Category::parse(category)).name();
}

// Whole components are compared, so `/lib/hdr2/a` does not count as below `/lib/hdr` although the
// text begins alike. A path equal to the base and a path outside it both give an empty list, so
// callers cannot tell the two apart.
std::vector<std::string> relative_path_components(const std::filesystem::path& base, const std::filesystem::path& path) {
    const auto base_parts = base::path_component_texts(base);
    const auto parts = base::path_component_texts(path);
    if (base_parts.size() > parts.size()) return {};
    for (std::size_t i = 0; i < base_parts.size(); ++i) {
        if (base_parts[i] != parts[i]) return {};
    }
    return {parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()), parts.end()};
}

// The file name is dropped first so that it cannot be taken for a folder. With base `/lib/hdr` and
// file `/lib/hdr/sky/dusk/a.exr` the components below are `sky` and `dusk`, and `sky` is the
// answer; deeper folders have no effect.
std::string subcategory_from_folder(const std::filesystem::path& base_folder, const std::filesystem::path& file) {
    const auto below = relative_path_components(base_folder, file.parent_path());
    if (below.empty()) return {};
    return base::lossy_utf8(below.front());
}

bool is_sidecar_preview_name(const std::filesystem::path& path) {
    const auto name = base::path_file_name(path);
    // A name that is not valid UTF-8 never counts as a side preview, so the walk offers it like an
    // ordinary file.
    if (!name || !base::is_valid_utf8(*name)) return false;
    const std::string lower = base::ascii_lowercase(*name);
    return lower.ends_with(".preview.jpg") || lower.ends_with(".preview.png") || lower.ends_with(".preview-thumb.jpg");
}

bool is_hdr_image_extension(const std::filesystem::path& path) {
    const auto extension = base::lowercase_extension(path);
    return extension == "hdr" || extension == "exr";
}

namespace {

// Folders entered by one walk, by device and inode.
using VisitedFolders = std::set<std::pair<dev_t, ino_t>>;

// True when the folder was not entered before (it is remembered now); false for a repeat or a
// folder that cannot be looked at.
bool enter_folder(VisitedFolders& visited, const std::filesystem::path& folder) {
    struct stat info {};
    // `stat` follows links, so a link and its target give the same device and inode and count as
    // one folder.
    if (::stat(folder.c_str(), &info) != 0) return false;
    return visited.emplace(info.st_dev, info.st_ino).second;
}

// Calls `take(file)` for each regular file of the tree that is not a side preview; sub-folders
// (also behind links) are walked once each.
template <class Take>
void walk_files(const std::filesystem::path& folder, VisitedFolders& visited, Take& take) {
    // The folder is remembered before it is listed. A link further down that leads back here then
    // finds it in the set, which ends the recursion.
    if (!enter_folder(visited, folder)) return;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    // When `increment` fails, the iterator becomes the end iterator and the loop stops; files
    // already handed to `take` stay taken.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        const auto& path = it->path();
        std::error_code type_error;
        // Both type tests follow links, so a linked folder is walked and a linked file is taken. A
        // failed test answers false, so a dangling link is passed over without ending the walk.
        if (it->is_directory(type_error)) {
            walk_files(path, visited, take);
            continue;
        }
        if (!it->is_regular_file(type_error)) continue;
        if (is_sidecar_preview_name(path)) continue;
        take(path);
    }
}

std::string upper_extension(const std::filesystem::path& file) {
    std::string extension = base::lowercase_extension(file);
    for (char& c : extension) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return extension;
}

// No value when the file cannot be looked at, which lets a refresh keep the size it had while a
// new record starts at 0.
std::optional<std::uint64_t> file_length(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

void scan_image_folder_into_records(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                    const std::filesystem::path& base_folder, const std::filesystem::path& folder,
                                    std::string_view category, const std::optional<std::string>& subcategory_override,
                                    std::string_view import_mode, std::string_view origin_path) {
    const std::string kind = base::normalize_resource_kind(category, category);
    if (kind != "hdr" && kind != "texture") return;
    // Trimming serves only this blank test; an override that passes is handed on exactly as given.
    // An override of spaces counts as absent, and the folder position decides.
    const bool overridden = subcategory_override && !base::trim_unicode_whitespace(*subcategory_override).empty();
    auto take = [&](const std::filesystem::path& path) {
        const bool taken = kind == "hdr" ? is_hdr_image_extension(path) : base::is_image_file_extension(path);
        if (!taken) return;
        const std::string subcategory = overridden ? *subcategory_override : subcategory_from_folder(base_folder, path);
        category_file_record(records, index, path, category, subcategory, import_mode, origin_path);
    };
    // The set lives for one scan, so a later scan enters the same folders again.
    VisitedFolders visited;
    walk_files(folder, visited, take);
}

void scan_inspiration_folder_into_records(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                          const std::filesystem::path& category_folder,
                                          const std::filesystem::path& folder) {
    auto take = [&](const std::filesystem::path& path) {
        const bool video = preview::is_video_file(path);
        if (!video && !base::is_image_file_extension(path)) return;
        FolderSectionAndSubcategory place;
        if (path.has_parent_path())
            place = section_and_subcategory_for_folder(category_folder, path.parent_path(), base::category_inspiration);
        // A section word recognised in the folder position wins; the file itself decides only when
        // that position gives none.
        const std::string word = parse_inspiration_section(place.section).value_or(inspiration_section_for_file(path));
        const std::string subcategory =
            subcategory_or_uncategorized(base::category_inspiration, place.subcategory.value_or(""));
        // The file goes through the common record path as a managed texture first, so that adding
        // and refreshing work as in the image scan; the fields that differ are replaced below.
        category_file_record(records, index, path, "texture", subcategory, "managed", "");
        if (index.empty()) return;
        // The lookup must use the same canonical form as the index keys. The found value is a
        // position in `records`, so it is checked against the size before use.
        const auto found = index.find(base::canonical_slash_path(path));
        if (found == index.end() || found->second >= records.size()) return;
        // The reference is valid only while `records` does not grow, so the fields are set at
        // once, before the walk offers the next file.
        LocalResourceFile& record = records[found->second];
        record.category = base::category_inspiration;
        record.asset_type = video ? "video" : "image";
        record.renderer = word;
        record.subcategory = subcategory;
    };
    VisitedFolders visited;
    walk_files(folder, visited, take);
}

LocalResourceFile upsert_model_file_record(std::vector<LocalResourceFile>& records,
                                           const std::filesystem::path& category_folder,
                                           const std::filesystem::path& file,
                                           const std::optional<std::string>& subcategory_override,
                                           std::string_view import_mode_override, std::string_view origin_path) {
    const bool has_folder = file.has_parent_path();
    FolderSectionAndSubcategory place{std::string(base::section_single), std::nullopt};
    if (has_folder)
        place = section_and_subcategory_for_folder(category_folder, file.parent_path(), base::category_model);
    // A blank override becomes an empty text here, and the tests below rely on that to mean that
    // no override was given.
    const std::string override_text =
        subcategory_override ? std::string(base::trim_unicode_whitespace(*subcategory_override)) : std::string();
    const std::string subcategory =
        subcategory_or_uncategorized(base::category_model,
                                     override_text.empty() ? place.subcategory.value_or("") : override_text);
    const auto preview = find_preview_image_beside(file);
    const std::string preview_text = preview ? base::lossy_utf8(preview->native()) : std::string();
    const std::string extension = base::lowercase_extension(file);
    const std::string file_type = upper_extension(file);
    const std::string file_text = base::lossy_utf8(file.native());
    const std::string folder_text = has_folder ? base::lossy_utf8(file.parent_path().native()) : std::string();
    const std::string mode(base::trim_unicode_whitespace(import_mode_override));
    const std::string origin(base::trim_unicode_whitespace(origin_path));
    // A custom section is stored in `section` but never in `renderer`: a new record gets
    // `section_single` there, and a refresh keeps the renderer it finds.
    const bool custom_section = place.section.starts_with("custom-");
    const std::string key = base::canonical_slash_path(file);

    // Paths are compared in canonical form, so different spellings of one file meet the same
    // record. Only the first match is refreshed; its id, title and slug stay as they are. Each
    // call may go through all records, so the cost grows with files times records.
    for (auto& record : records) {
        if (base::canonical_slash_path(record.file_path) != key) continue;
        if (auto size = file_length(file)) record.file_size = *size;
        record.category = base::category_model;
        record.asset_type = "model";
        // This looks at the mode the record had before the call. It must stay ahead of the
        // assignment of `import_mode` below, or a new mode would decide whether the section is
        // kept.
        if (base::trim_unicode_whitespace(record.import_mode) != "link") record.section = place.section;
        if (!custom_section) record.renderer = place.section;
        record.file_type = file_type;
        // With stored subcategory `chairs`, folder `tables` and no override, `chairs` stays; an
        // override `lamps` replaces it, and a blank stored value becomes `tables`.
        if (!override_text.empty() || base::trim_unicode_whitespace(record.subcategory).empty())
            record.subcategory = subcategory;
        record.file_path = file_text;
        record.downloaded_at = file_modified_or_now(file);
        if (record.created_at == 0) record.created_at = file_created_unix_seconds(file);
        if (record.blend_path.empty() && extension == "blend") record.blend_path = file_text;
        // The preview is written even when none was found, so a preview image that has since been
        // removed also disappears from the record.
        record.preview_path = preview_text;
        record.thumbnail_path = preview_text;
        record.asset_directory = folder_text;
        // A blank mode or origin means no change on a refresh; a new record takes `managed` and an
        // empty origin instead.
        if (!mode.empty()) record.import_mode = mode;
        if (!origin.empty()) record.origin_path = origin;
        record.import_status = "ready";
        record.import_issue.clear();
        return record;
    }

    // No record has this path yet, so one is built from the file alone. The list receives a copy,
    // and changes to the returned record do not reach it.
    LocalResourceFile record;
    record.resource_id = path_resource_id("asset-model-file", file);
    record.title = base::display_name_from_path(file);
    record.slug = slugify_file_name(record.title);
    record.category = base::category_model;
    record.section = place.section;
    record.renderer = custom_section ? std::string(base::section_single) : place.section;
    record.subcategory = subcategory;
    record.file_type = file_type.empty() ? std::string(base::category_model) : file_type;
    record.file_size = file_length(file).value_or(0);
    record.file_path = file_text;
    record.downloaded_at = file_modified_or_now(file);
    record.created_at = file_created_unix_seconds(file);
    record.asset_type = "model";
    record.preview_path = preview_text;
    record.thumbnail_path = preview_text;
    record.blend_path = extension == "blend" ? file_text : std::string();
    record.asset_directory = folder_text;
    record.import_mode = mode.empty() ? std::string("managed") : mode;
    record.import_status = "ready";
    record.origin_path = origin;
    records.push_back(record);
    return record;
}

}  // namespace vantorel::library
