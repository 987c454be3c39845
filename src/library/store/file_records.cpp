/*
 * Turns a file on disk into a row of the caller's record list. The three record functions share
 * one shape: they work out the values from the file and its arguments, look for a row with the
 * same canonical slash path, and either overwrite fields of that row or append a new one whose id
 * comes from the path. One of them looks rows up through a path index that it keeps in step with
 * the list; the other two scan the list. They differ in how much of an existing row they replace,
 * so a field added to one needs a decision in each.
 */
#include "library/store/file_records.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/resource_kinds.hpp"
#include "library/store/asset_manifests.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/import_status.hpp"
#include "library/store/resource_vocabulary.hpp"

namespace vantorel::library {

namespace {

// Follows symbolic links, as stat does. A failed stat and an empty file both give 0, so a caller
// cannot tell them apart.
std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// Only the ASCII letters a to z are shifted, so "png" becomes "PNG" while the bytes of a
// multi-byte UTF-8 character stay intact.
std::string upper_extension(const std::filesystem::path& file) {
    std::string extension = base::lowercase_extension(file);
    for (char& c : extension) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return extension;
}

std::string parent_text(const std::filesystem::path& file) {
    return base::lossy_utf8(file.parent_path().native());
}

}  // namespace

// statx can succeed on a file system that keeps no birth time, so the returned mask must be
// checked before the field is used. A time before 1970 also takes the fallback: cast to unsigned,
// -1 would become 18446744073709551615.
std::uint64_t file_created_unix_seconds(const std::filesystem::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME) != 0 &&
        info.stx_btime.tv_sec >= 0)
        return static_cast<std::uint64_t>(info.stx_btime.tv_sec);
    return file_modified_or_now(path);
}

// Compares the normalized kind, so the spellings that normalization joins share one category. The
// result also serves as the category argument of the subcategory and section lookups below.
std::string category_for_resource_kind(std::string_view kind) {
    const std::string normalized = base::normalize_resource_kind(kind, kind);
    if (normalized == "hdr" || normalized == "hdri") return std::string(base::category_hdr);
    if (normalized == "model") return std::string(base::category_model);
    if (normalized == "plugin") return std::string(base::category_plugin);
    if (normalized == "texture") return std::string(base::category_texture);
    if (normalized == "material") return std::string(base::category_material);
    if (normalized == "geometry_node") return std::string(base::category_geometry_nodes);
    // Whitespace is trimmed only for this test; an unlisted kind is returned below in its
    // normalized form, not as the caller wrote it.
    if (base::trim_unicode_whitespace(normalized).empty()) return std::string(base::category_resource);
    return normalized;
}

// A refresh leaves the resource id, title, slug and import status as they were, so the row keeps
// its identity and a changed title survives.
LocalResourceFile category_file_record(std::vector<LocalResourceFile>& records, ResourcePathIndex& index,
                                       const std::filesystem::path& file, std::string_view kind_text,
                                       std::string_view subcategory, std::string_view import_mode,
                                       std::string_view origin_path) {
    const std::string kind = base::normalize_resource_kind(kind_text, kind_text);
    const std::string label = category_for_resource_kind(kind);
    const std::string chosen_subcategory = subcategory_or_uncategorized(label, subcategory);
    const std::string file_type = upper_extension(file);
    // Both conditions must hold for the disk-size calculation: another file recorded under the
    // material kind still counts only its own length.
    const std::uint64_t size = kind == "material" && is_material_file(file)
                                   ? resource_disk_size(file, base::category_material)
                                   : file_length_or_zero(file);
    // A blank mode or origin means "not given": a refresh then keeps the stored value, while a new
    // row gets "managed" and an empty origin.
    const std::string trimmed_mode(base::trim_unicode_whitespace(import_mode));
    const std::string trimmed_origin(base::trim_unicode_whitespace(origin_path));
    const std::string key = base::canonical_slash_path(file);

    // The index holds positions in `records`, not pointers. A position past the end is treated as
    // not found, and the entry is then replaced when the new row is added.
    if (auto found = index.find(key); found != index.end() && found->second < records.size()) {
        LocalResourceFile& record = records[found->second];
        record.category = label;
        record.subcategory = chosen_subcategory;
        record.file_type = file_type;
        record.file_size = size;
        record.file_path = base::lossy_utf8(file.native());
        record.asset_type = kind;
        record.asset_directory = file.has_parent_path() ? parent_text(file) : std::string();
        record.downloaded_at = file_modified_or_now(file);
        // Zero marks an unknown creation time. A known one is kept, whereas the download time is
        // taken from the file again at each refresh.
        if (record.created_at == 0) record.created_at = file_created_unix_seconds(file);
        if (!trimmed_mode.empty()) record.import_mode = trimmed_mode;
        if (!trimmed_origin.empty()) record.origin_path = trimmed_origin;
        return record;
    }

    LocalResourceFile record;
    // The kind is part of the id prefix, for example "asset-texture-file", so changing the prefix
    // would change the ids given to new rows.
    record.resource_id = path_resource_id("asset-" + kind + "-file", file);
    record.title = base::display_name_from_path(file);
    record.slug = slugify_file_name(record.title);
    record.category = label;
    record.subcategory = chosen_subcategory;
    record.file_type = file_type.empty() ? std::string("文件") : file_type;
    record.file_size = size;
    record.file_path = base::lossy_utf8(file.native());
    record.downloaded_at = file_modified_or_now(file);
    record.created_at = file_created_unix_seconds(file);
    record.asset_type = kind;
    record.asset_directory = parent_text(file);
    record.import_mode = trimmed_mode.empty() ? std::string("managed") : trimmed_mode;
    record.import_status = "ready";
    record.origin_path = trimmed_origin;
    records.push_back(record);
    // Must follow the push: with four rows before it, the new one is at position 4. Assigning
    // instead of merely inserting replaces an outdated entry for the same path. Removing or
    // reordering rows elsewhere makes these positions wrong.
    index.insert_or_assign(key, records.size() - 1);
    return record;
}

// Section and subcategory come from where the file lies below `library_folder`, not from the
// caller, so a refresh puts both back in line with the folder and also resets the title.
LocalResourceFile material_file_record(std::vector<LocalResourceFile>& records,
                                       const std::filesystem::path& library_folder, const std::filesystem::path& file) {
    const std::string kind = base::normalize_resource_kind("material", "material");
    const std::string label = category_for_resource_kind(kind);
    std::string section;
    std::string subcategory;
    // A bare file name has no folder to derive from; section and subcategory then stay empty, and
    // the empty subcategory goes through the same fallback as a folder that yields none.
    if (file.has_parent_path()) {
        auto found = section_and_subcategory_for_folder(library_folder, file.parent_path(), label);
        section = std::move(found.section);
        subcategory = found.subcategory.value_or(std::string());
    }
    subcategory = subcategory_or_uncategorized(label, subcategory);
    const std::string preview_text = preview_image_text_beside(file);
    const std::uint64_t size = file_length_or_zero(file);
    const std::string file_type = upper_extension(file);
    const std::string directory = file.has_parent_path() ? parent_text(file) : std::string();
    const std::string key = base::canonical_slash_path(file);

    // Without an index each stored path is canonicalized in turn, so the cost grows with the list.
    // The scan stops at the first match; a second row for the same path would stay unchanged.
    for (auto& record : records) {
        if (base::canonical_slash_path(record.file_path) != key) continue;
        record.title = base::display_name_from_path(file);
        record.category = label;
        record.subcategory = subcategory;
        record.file_type = file_type;
        record.file_size = size;
        record.file_path = base::lossy_utf8(file.native());
        record.downloaded_at = file_modified_or_now(file);
        if (record.created_at == 0) record.created_at = file_created_unix_seconds(file);
        record.asset_type = kind;
        record.section = section;
        // A renderer already set is kept; only a blank one is derived from the section just
        // stored.
        if (base::trim_unicode_whitespace(record.renderer).empty())
            record.renderer = library_section_renderer(library_folder, label, section);
        // Both picture fields take the value just looked up, so an earlier choice of preview is
        // not kept.
        record.preview_path = preview_text;
        record.thumbnail_path = preview_text;
        record.asset_directory = directory;
        // A refresh here also resets the import state and clears the old issue, which the other
        // two functions leave alone.
        record.import_mode = "managed";
        record.import_status = "ready";
        record.import_issue.clear();
        return record;
    }

    LocalResourceFile record;
    // The prefix ends in "-package" where category_file_record uses "-file".
    record.resource_id = path_resource_id("asset-" + kind + "-package", file);
    record.title = base::display_name_from_path(file);
    record.slug = slugify_file_name(record.title);
    record.category = label;
    record.subcategory = subcategory;
    record.section = section;
    record.renderer = library_section_renderer(library_folder, label, section);
    record.file_type = file_type;
    record.file_size = size;
    record.file_path = base::lossy_utf8(file.native());
    record.downloaded_at = file_modified_or_now(file);
    record.created_at = file_created_unix_seconds(file);
    record.asset_type = kind;
    record.preview_path = preview_text;
    record.thumbnail_path = preview_text;
    record.asset_directory = directory;
    record.import_mode = "managed";
    record.import_status = "ready";
    records.push_back(record);
    return record;
}

// The most cautious refresh of the three: category, file type and asset type are filled in only
// when blank, and the title stays. The subcategory is still replaced, worked out from the category
// passed in and not from the one stored.
LocalResourceFile local_file_record(std::vector<LocalResourceFile>& records, const std::filesystem::path& file,
                                    std::string_view category, std::string_view subcategory) {
    const std::string chosen_subcategory = subcategory_or_uncategorized(category, subcategory);
    const std::string kind = base::resource_kind_for_category(category);
    const std::string key = base::canonical_slash_path(file);
    struct stat info {};
    // True when stat succeeded, which says nothing about permission to read. On failure an
    // existing row keeps its last known size and a new row gets 0.
    const bool readable = ::stat(file.c_str(), &info) == 0;

    for (auto& record : records) {
        if (base::canonical_slash_path(record.file_path) != key) continue;
        if (readable) record.file_size = static_cast<std::uint64_t>(info.st_size);
        if (base::trim_unicode_whitespace(record.category).empty()) record.category = std::string(category);
        record.subcategory = chosen_subcategory;
        // The extension is stored in lower case here ("png"), while the other two functions store
        // it in upper case ("PNG"); code comparing file types across rows must allow for both.
        if (base::trim_unicode_whitespace(record.file_type).empty()) record.file_type = base::lowercase_extension(file);
        if (base::trim_unicode_whitespace(record.asset_type).empty()) record.asset_type = kind;
        record.file_path = base::lossy_utf8(file.native());
        record.downloaded_at = file_modified_or_now(file);
        if (record.created_at == 0) record.created_at = file_created_unix_seconds(file);
        return record;
    }

    LocalResourceFile record;
    record.resource_id = path_resource_id("local-resource", file);
    record.title = base::display_name_from_path(file);
    record.slug = slugify_file_name(record.title);
    record.category = std::string(category);
    record.subcategory = chosen_subcategory;
    const std::string extension = base::lowercase_extension(file);
    record.file_type = extension.empty() ? std::string("文件") : extension;
    record.file_size = readable ? static_cast<std::uint64_t>(info.st_size) : 0;
    record.file_path = base::lossy_utf8(file.native());
    record.downloaded_at = file_modified_or_now(file);
    record.created_at = file_created_unix_seconds(file);
    record.asset_type = kind;
    // Set on new rows only; the refresh above leaves the stored mode and status unchanged.
    record.import_mode = "managed";
    record.import_status = "ready";
    records.push_back(record);
    return record;
}

}  // namespace vantorel::library
