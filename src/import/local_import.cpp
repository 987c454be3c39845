/*
 * Turns import requests into library records: it checks the source, settles category, section and
 * renderer, puts the file into the library unless it is linked, and fills the record from where
 * the file ended up. Marked Blender assets are first scanned again and, unless linked, gathered
 * into a managed copy; they then go through the ordinary import as a link. Plug-ins share the
 * placement step but end in the list of installed plug-ins. Placement picks a free name, notes the
 * change in the journal and then moves or copies without replacing, in that order.
 */
#include "import/local_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/category_names.hpp"
#include "base/copy_path.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "base/renderer_ids.hpp"
#include "base/resource_ids.hpp"
#include "base/resource_kinds.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_library_job.hpp"
#include "dcc/dcc_states.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "import/dcc_material_assets.hpp"
#include "import/import_rules.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/change_journal.hpp"
#include "library/store/file_records.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/resource_delete.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/text_forms.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "preview/file_integrity.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

// lstat looks at the link itself, so a dangling link still counts as a taken name. A failing lstat
// reads as free, which is why the later placement must itself refuse an existing name.
bool path_exists_no_follow(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The first n = 1, 2, … for which "<stem>[-n].<extension>" and, when a picture goes with it,
// "<stem>[-n].<picture extension>" are both free in the folder.
std::filesystem::path free_name_with_companion(const std::filesystem::path& wanted,
                                               const std::optional<std::string>& picture_extension) {
    const auto folder = wanted.parent_path();
    const std::string stem = base::path_file_stem(wanted).value_or("resource");
    const std::string extension = wanted.has_extension() ? path_text(wanted.extension()) : std::string();
    // With chair.zip and a jpg picture, a chair.jpg already in the folder is enough to skip n = 1;
    // the next try is chair-2.zip with chair-2.jpg. Both must share one stem, because the preview
    // is later looked up beside the file.
    for (unsigned n = 1; n <= 9999; ++n) {
        const std::string name_stem = n == 1 ? stem : fmt::format("{}-{}", stem, n);
        const auto candidate = folder / (name_stem + extension);
        if (path_exists_no_follow(candidate)) continue;
        if (picture_extension && path_exists_no_follow(folder / (name_stem + "." + *picture_extension))) continue;
        return candidate;
    }
    // Out of numbers, the wanted name comes back though it or its picture's name is taken.
    // Placement does not replace, so the import then ends in an error.
    return wanted;
}

// The content of a file (links followed) into the new file `output` made for it, which takes
// the source's permission bits.
std::expected<void, std::string> copy_file_into(const std::filesystem::path& source, platform::UniqueFd& output,
                                                const std::filesystem::path& target) {
    std::error_code error;
    // status follows links, so a link to a regular file is copied by content, while a dangling
    // link, a pipe or a folder is refused before it is opened.
    if (!std::filesystem::is_regular_file(std::filesystem::status(source, error)) || error)
        return std::unexpected(std::string("路径不存在或不可读取"));
    auto input = open_copy_source(source);
    if (!input) return std::unexpected(input.error());
    // Set on the open descriptor before the contents are written: write access was settled when
    // the file was opened, so a read-only mode such as 0444 does not stop the copy.
    if (::fchmod(output.get(), static_cast<mode_t>(input->mode)) != 0) return std::unexpected(platform::errno_text(errno));
    if (auto copied = copy_descriptor_contents(input->fd.get(), output.get(), target); !copied) return copied;
    // Closed explicitly because some file systems report a failed write no sooner than at close,
    // and a destructor could not pass that error on.
    if (auto closed = output.close(); !closed) return std::unexpected(base::error_text(closed.error()));
    return {};
}

// Copies a file onto a name that must not exist yet, or a folder tree into a new folder. A file
// is written through the descriptor that took its name with O_EXCL: opening the new, empty file
// once more with O_TRUNC would make the file system write it out at its close, one file at a
// time. A failed copy removes what it created.
std::expected<void, std::string> copy_without_replacing(const std::filesystem::path& source,
                                                        const std::filesystem::path& target) {
    std::expected<void, std::string> copied;
    if (base::is_folder(source)) {
        std::error_code error;
        // create_directory returns false without an error when the folder already exists. That
        // case is turned into file_exists by hand; otherwise the tree would be merged into a
        // folder that was there before.
        if (!std::filesystem::create_directory(target, error)) {
            return std::unexpected(error ? base::error_text(error)
                                         : base::error_text(std::make_error_code(std::errc::file_exists)));
        }
        if (auto tree = base::copy_path(source, target); !tree) copied = std::unexpected(tree.error());
    } else {
        // Testing the name and taking it are one step here, so a file that appeared after the
        // search for a free name is refused, not overwritten.
        auto reserved = base::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (!reserved) return std::unexpected(base::error_text(reserved.error()));
        copied = copy_file_into(source, *reserved, target);
    }
    // Reached only once this call has created the target, since both early returns above leave
    // before that. The clean-up therefore cannot remove something that was there earlier.
    if (!copied) {
        platform::log_failure(base::remove_path_if_exists(target), "[import] removing the partial copy {}",
                              path_text(target));
        return copied;
    }
    return {};
}

// Renames without replacing; across file systems copies onto the free name and removes the
// source afterwards.
std::expected<void, std::string> move_without_replacing(const std::filesystem::path& source,
                                                        const std::filesystem::path& target) {
    auto renamed = base::rename_no_replace(source, target);
    if (renamed) return {};
    // Only a target on another file system leads to the copy; a taken name or missing rights is
    // reported as it is.
    if (renamed.error() != std::errc::cross_device_link) return std::unexpected(base::error_text(renamed.error()));
    if (auto copied = copy_without_replacing(source, target); !copied) return copied;
    // The source goes last, after a complete copy, so a failed copy leaves it untouched.
    return base::remove_path_if_exists(source);
}

// Places the file; the run's change journal learns of it first (see ImportJournalScope).
std::expected<void, std::string> place_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                            std::string_view mode) {
    // The target's folder is opened beneath the library root and written through, so a folder on
    // the way that is (or becomes) a link out of the library is never written into.
    auto folder = open_library_folder(target.parent_path());
    if (!folder) return std::unexpected(library_folder_failure_text(target.parent_path(), folder.error()));
    const auto inside = folder->entry(target.filename());
    // The journal gets the library path of the target, while the file itself is written through
    // the entry of the opened folder. If the note fails, nothing has been moved or copied yet.
    if (auto noted = journal_import_placement(source, target, mode != "move"); !noted) return noted;
    // A mode other than "move" copies. "link" does not get this far: place_with_companion returns
    // before it and no picture is looked up for it.
    auto placed = mode == "move" ? move_without_replacing(source, inside) : copy_without_replacing(source, inside);
    if (placed) change_step("file placed");
    return placed;
}

// Returns where the file ended up. Link mode answers with the source and touches nothing.
// Otherwise the destination comes from category, section and subcategory, and its name may have
// gained a number, so callers must go on with the returned path, not the one they expected.
std::expected<std::filesystem::path, std::string> place_with_companion(
    const std::filesystem::path& source, const base::Category& category, const base::Section& section,
    const base::SubcategoryName& subcategory, std::string_view mode,
    const std::optional<std::string>& picture_extension) {
    if (mode == "link") return source;
    auto destination = import_destination_path(source, category, section, subcategory);
    if (!destination) return std::unexpected(destination.error());
    const auto target = free_name_with_companion(*destination, picture_extension);
    if (auto placed = place_file(source, target, mode); !placed) return std::unexpected(placed.error());
    return target;
}

std::string folder_text_of(const std::filesystem::path& placed, bool is_folder) {
    if (is_folder) return path_text(placed);
    return placed.has_parent_path() ? path_text(placed.parent_path()) : std::string();
}

// Optional companion files go into the record only when they are present; an empty text stands for
// none.
std::string existing_or_empty(const std::filesystem::path& path) {
    return path_exists_no_follow(path) || base::is_file(path) ? path_text(path) : std::string();
}

// Refusals for a folder given to a files-only category. import_item_record picks the one that
// names the layout the category expects.
const std::string folder_message_model = "模型文件夹必须先按“场景或单体 / 内容标签 / 资源文件”三级目录展开。";
const std::string folder_message_material = "材质文件夹必须先按“渲染器 / 内容标签 / 资源文件”三级目录展开。";
const std::string folder_message_other = "资源文件夹必须先按第一层展开；子文件夹及其中内容不会被导入。";

}  // namespace

std::string import_mode_word(std::string_view import_mode) { return base::ImportMode::parse(import_mode).word(); }

// Texts are trimmed or parsed once here, so the later steps compare settled values. The section
// stays raw because it can only be parsed together with the category, which may still have to be
// inferred. The request's Blender asset is not carried over; import_blender_asset_item deals with
// it beforehand.
ImportItem ImportItem::parse(const LocalImportRequest& request) {
    ImportItem item;
    item.source = trimmed(request.path);
    item.title = trimmed(request.title);
    item.category = base::Category::parse(request.category);
    item.section = request.section;
    item.subcategory = base::SubcategoryName::parse(request.subcategory);
    item.asset_type = trimmed(request.asset_type);
    item.import_mode = base::ImportMode::parse(request.import_mode);
    item.datablock = trimmed(request.datablock);
    item.file_size = request.file_size;
    return item;
}

// Either sign is enough: a request with the plug-in type counts as a plug-in even when its
// category is empty or another one.
bool ImportItem::is_plugin() const { return category == base::category_plugin || asset_type == "plugin"; }

// Chair.ZIP gives "zip" and a name without an extension gives "文件". The folder test comes first,
// so a folder called set.v2 is not labelled "v2".
std::string file_type_label(const std::filesystem::path& path) {
    if (base::is_folder(path)) return "文件夹";
    std::string extension = base::lowercase_extension(path);
    return extension.empty() ? std::string("文件") : extension;
}

ImportItemStatus imported_item_status(const std::filesystem::path& placed, std::string_view category,
                                      std::string_view workspace) {
    std::error_code error;
    // A missing file, or a category that also takes folders, is judged by import_item_status
    // alone.
    if (!std::filesystem::exists(placed, error) || !category_imports_files_only(category))
        return import_item_status(placed, category);
    // For files-only categories the format rule outranks the general status: a fitting file that
    // import_item_status does not accept is still "ready", and one that does not fit is "pending"
    // with the hint as its issue.
    if (accepts_file_for_category(placed, category, workspace)) {
        auto status = import_item_status(placed, category);
        if (status.accepted) return status;
        return {"ready", "", true};
    }
    return {"pending", accepted_formats_hint(category, workspace), true};
}

// Placement without a companion picture, as for a plug-in, where only the source's own name has to
// be free.
std::expected<std::filesystem::path, std::string> place_import_source(const std::filesystem::path& source,
                                                                      const base::Category& category,
                                                                      const base::Section& section,
                                                                      const base::SubcategoryName& subcategory,
                                                                      std::string_view mode) {
    return place_with_companion(source, category, section, subcategory, mode, std::nullopt);
}

std::expected<LocalResourceFile, std::string> import_item_record(const LocalImportRequest& request,
                                                                 std::string_view workspace) {
    return import_item_record(ImportItem::parse(request), workspace);
}

// Existence, folder or file, damage, format, workspace and section are all checked before
// placement, so an item refused by them leaves the library as it was. Keep new checks above that
// step. The record is then filled from the placed path, with the source kept as its origin.
std::expected<LocalResourceFile, std::string> import_item_record(const ImportItem& item, std::string_view workspace) {
    const std::string& source_text = item.source;
    const std::filesystem::path source(source_text);
    struct stat info {};
    // stat follows links, so a dangling link is refused like a missing file, and a link to a
    // folder counts as a folder below.
    if (source_text.empty() || ::stat(source.c_str(), &info) != 0) return std::unexpected("资源路径不存在或已经被移动");
    const bool source_is_folder = S_ISDIR(info.st_mode);

    // A category in the request wins; the path is inspected only when the request leaves it empty.
    const base::Category category =
        item.category.empty() ? base::Category::parse(infer_import_category(source).category) : item.category;
    const bool files_only = category_imports_files_only(category.name());
    // Folders are refused before the decoder is asked to read the source as a file.
    if (files_only && source_is_folder) {
        if (category == base::category_model) return std::unexpected(folder_message_model);
        if (category == base::category_material) return std::unexpected(folder_message_material);
        return std::unexpected(folder_message_other);
    }
    // A file that its decoder cannot read (or that is empty) never reaches the library.
    if (files_only) {
        // Asked before the format check, so a file that fails both is reported with the decoder's
        // message.
        if (auto damaged = preview::damaged_file_issue(source)) return std::unexpected(std::move(*damaged));
    }
    if (files_only && !accepts_file_for_category(source, category.name(), workspace)) {
        return std::unexpected("“" + base::display_name_from_path(source) + "”无法导入：" +
                               accepted_formats_hint(category.name(), workspace));
    }
    if (category == base::category_geometry_nodes && workspace != "blender")
        return std::unexpected("当前工作区不支持 Blender 几何节点资源。");

    const std::string category_kind = base::resource_kind_for_category(category.name());
    // The category's kind serves twice: as the type when none is requested and as the second
    // argument when a requested one is normalised.
    const std::string kind =
        item.asset_type.empty() ? category_kind : base::normalize_resource_kind(item.asset_type, category_kind);

    std::string section = parse_section(category, item.section).word();
    // Without a usable section a model counts as a single one, while a material or an inspiration
    // file is sorted by the file itself. Other categories stay without a section.
    if (section.empty()) {
        if (category == base::category_model) section = std::string(base::section_single);
        else if (category == base::category_material) section = base::renderer_for_material_file(source);
        else if (category == base::category_inspiration) section = inspiration_section_for_file(source);
    }
    // The request's section or the category's default: a canonical word either way.
    const auto target_section = base::Section::canonical(std::move(section));
    const base::SubcategoryName subcategory = item.subcategory.or_uncategorized(category);

    std::string renderer = section_renderer(category, target_section);
    if (category == base::category_material) {
        // A custom section id longer than six characters must name a section that can be found, so
        // a material does not land under one that was deleted in the meantime.
        if (target_section.is_custom_id() && target_section.word().size() > 6 &&
            !find_custom_section(category.name(), target_section.word()))
            return std::unexpected("子分类不存在，请重新选择。");
        // For a linked material the resolved renderer goes into the record. For a copied or moved
        // one the call acts only as a check, since the asset creation below is not given the
        // result.
        auto resolved = resolve_material_file_renderer(source, renderer);
        if (!resolved) return std::unexpected(resolved.error());
        renderer = std::move(*resolved);
    }

    const std::string& mode = item.import_mode.word();
    const std::string& request_title = item.title;
    // Materials that are not linked leave here with the finished record of
    // create_dcc_material_asset, so changes to the placement, status or preview steps below do not
    // reach them.
    if (category == base::category_material && mode != "link") {
        const std::string title = request_title.empty() ? base::display_name_from_path(source) : request_title;
        return create_dcc_material_asset(source, title, target_section, subcategory, item.datablock);
    }

    // A model's picture goes along under the archive's new stem; both names are chosen free.
    std::optional<std::filesystem::path> picture;
    std::optional<std::string> picture_extension;
    if (category == base::category_model && mode != "link") {
        // Looked up before placement, while the archive still lies next to its picture. A picture
        // without an extension is dropped, as no companion name can be formed from it.
        picture = find_preview_image_beside(source);
        if (picture && !picture->has_extension()) picture.reset();
        // Drops the dot: ".jpg" becomes "jpg", because free_name_with_companion adds its own.
        if (picture) picture_extension = path_text(picture->extension()).substr(1);
    }
    auto placed_or = place_with_companion(source, category, target_section, subcategory, mode, picture_extension);
    if (!placed_or) return std::unexpected(placed_or.error());
    const std::filesystem::path placed = std::move(*placed_or);
    if (picture) {
        auto picture_target = placed;
        // chair.zip stored as chair-2.zip takes its picture along as chair-2.jpg. The free-name
        // search has already tested this name, and replace_extension puts the dot back.
        picture_target.replace_extension(*picture_extension);
        if (auto moved = place_file(*picture, picture_target, mode); !moved) return std::unexpected(moved.error());
    }

    const auto status = imported_item_status(placed, category.name(), workspace);
    const bool placed_is_folder = base::is_folder(placed);

    LocalResourceFile record;
    record.resource_id = base::path_resource_id("imported-resource", placed);
    // Without a requested title the placed name is used, so a number added to keep the name free
    // shows up in the title as well.
    record.title = request_title.empty() ? base::display_name_from_path(placed) : request_title;
    record.slug = base::slugify_file_name(record.title);
    record.category = category.name();
    record.section = target_section.word();
    record.subcategory = subcategory.name();
    record.asset_type = kind;
    record.renderer = renderer;
    record.file_type = file_type_label(placed);
    // A size given by the request, 0 included, is taken as it is; the disk is measured only
    // without one.
    record.file_size = item.file_size ? *item.file_size : resource_disk_size(placed, category.name());
    record.file_path = path_text(placed);
    record.origin_path = source_text;
    record.asset_directory = folder_text_of(placed, placed_is_folder);
    std::string preview;
    // A folder offers the preview.webp inside it. A model or material file takes the picture found
    // beside it, else a .webp with its stem, so a companion picture must be in place by now. For
    // other files the preview stays empty.
    if (placed_is_folder) {
        preview = existing_or_empty(placed / "preview.webp");
    } else if (category == base::category_model || category == base::category_material) {
        if (auto beside = find_preview_image_beside(placed)) preview = path_text(*beside);
        else preview = existing_or_empty(std::filesystem::path(placed).replace_extension("webp"));
    }
    record.preview_path = preview;
    record.thumbnail_path = preview;
    // A placed .blend file is its own blend path, while a folder has one only if it holds an
    // asset.blend.
    if (!placed_is_folder && base::lowercase_extension(placed) == "blend") record.blend_path = path_text(placed);
    else if (placed_is_folder) record.blend_path = existing_or_empty(placed / "asset.blend");
    if (placed_is_folder) record.metadata_path = existing_or_empty(placed / "meta.json");
    record.datablock = item.datablock;
    record.import_mode = mode;
    record.import_status = status.status;
    record.import_issue = status.issue;
    // The time of this import, while created_at comes from the placed file.
    record.downloaded_at = base::unix_time_seconds();
    record.created_at = file_created_unix_seconds(placed);
    return record;
}

// The caller must have set request.blender_asset, which is read without a test, and should pass
// the same cache for all items of a run so that assets of one file share a copy.
std::expected<LocalResourceFile, std::string> import_blender_asset_item(const LocalImportRequest& request,
                                                                        BlendCopyCache& blend_copy_cache) {
    const auto& seams = local_import_seams();
    std::error_code error;
    // canonical resolves links and dot segments and fails for a missing file. A file reached by
    // two such spellings therefore gives one key for the cache, the record id and the list of
    // unlinked sources.
    const auto source = std::filesystem::canonical(std::filesystem::path(request.path), error);
    if (error) return std::unexpected("源 Blender 文件不存在。");
    const BlenderLibraryAsset& wanted = *request.blender_asset;

    // The request may be older than the file, so the asset must still be listed under the same
    // name and kind. The scanned entry then supplies datablock, tags and preview.
    auto scan = scan_blend_assets(source, request.asset_type);
    if (!scan) return std::unexpected(scan.error());
    const auto listed = std::ranges::find_if(scan->assets, [&](const BlenderLibraryAsset& asset) {
        return asset.name == wanted.name && asset.kind == wanted.kind;
    });
    if (listed == scan->assets.end()) return std::unexpected("所选资产已经发生变化，请重新导入。");
    if (base::resource_kind_for_category(request.category) != request.asset_type)
        return std::unexpected("资产类别不匹配。");
    // One .blend can hold several marked assets, so moving the file for one of them would take the
    // others along.
    if (request.import_mode == "move") return std::unexpected("已标记资产请使用复制或链接导入，源文件会保留。");

    const std::string key = base::canonical_path_key(source);
    std::filesystem::path file = source;
    std::string mode = "link";
    if (request.import_mode != "link") {
        mode = "managed";
        const std::string cache_key = key + ":" + request.asset_type;
        // The first asset of a file and type fills the cache; the next ones skip both the
        // fingerprint and the Blender job.
        if (auto hit = blend_copy_cache.find(cache_key); hit != blend_copy_cache.end()) {
            file = hit->second;
        } else {
            auto fingerprint = base::file_fingerprint(source);
            if (!fingerprint) return std::unexpected(fingerprint.error());
            const auto workspace = base::active_workspace_dir();
            // The fingerprint is part of the path, so a source with a different fingerprint gets
            // its own folder and copies made earlier stay as they are.
            const auto folder = dcc::blender_assets_dir(workspace) / "imports" / *fingerprint / request.asset_type;
            if (auto made = base::ensure_dir_created(folder); !made) return std::unexpected(made.error());
            const auto target = folder / source.filename();
            // A copy left by an earlier import is reused without running a job. That is why a
            // failed job must be cleaned up below: its leftover would be taken for a finished
            // copy.
            if (!path_exists_no_follow(target)) {
                // The lock object lives to the end of this block, so it covers the job and the
                // removal of a failed result.
                auto held = dcc::blender_library_job_lock().lock();
                if (!held) return std::unexpected("Blender 资产正在处理。");
                // One group with every scanned asset, not just the wanted one, because later items
                // of the same file and type are served from this copy.
                nlohmann::json job{{"libraryAction", "reorganize"},
                                   {"groups", nlohmann::json::array({{{"output", path_text(target)},
                                                                      {"assets", dcc::scanned_assets_to_job_items(
                                                                                     scan->assets, source)}}})}};
                // A seam, when set, stands in for the real job and gets the same workspace and job
                // description.
                auto ran = seams.run_blend_job ? seams.run_blend_job(workspace, std::move(job))
                                               : dcc::run_blender_library_job(workspace, std::move(job), nullptr,
                                                                              nullptr, "");
                if (!ran) {
                    // Tested before deleting, so a target outside the managed assets folder is
                    // left alone.
                    if (dcc::is_inside_blender_assets_folder(target, workspace)) {
                        platform::log_failure(base::remove_path_if_exists(target),
                                              "[import] removing the failed Blender copy {}", path_text(target));
                    }
                    return std::unexpected(ran.error());
                }
            }
            blend_copy_cache.emplace(cache_key, target);
            file = target;
        }
    }

    // The file already lies where it belongs, so the ordinary import runs on it as a link. That
    // gives its checks and fields without placing the file again, and keeps a material out of the
    // separate asset creation.
    LocalImportRequest copy = request;
    copy.path = path_text(file);
    copy.import_mode = "link";
    copy.datablock = listed->name;
    copy.blender_asset.reset();
    auto record = import_item_record(ImportItem::parse(copy), "blender");
    if (!record) return record;

    // Assets of one .blend share its path, so kind and name go into the id too. The zero
    // characters keep the parts apart: kind "ab" with name "c" differs from "a" with "bc". The key
    // is the source's, so linking and copying give the same id.
    record->resource_id = "blend-" + base::bytes_sha256_hex(key + '\0' + listed->kind + '\0' + listed->name);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return std::unexpected(base::error_text(std::error_code(errno, std::generic_category())));
    record->title = request.title;
    record->datablock = listed->name;
    record->blender_version = scan->version;
    // Corrects what the detour as a link wrote: for a managed copy import_item_record saw mode
    // "link" and took the copy for the origin.
    record->import_mode = mode;
    record->origin_path = path_text(source);
    // Replaces the status judged from the file alone; the scan above has found the asset itself.
    record->import_status = "ready";
    record->import_issue.clear();
    // Taken from the scanned asset, since a picture beside the file could not differ between the
    // assets inside it.
    record->preview_path = listed->preview;
    record->thumbnail_path = listed->preview;
    record->tags = listed->tags;
    record->blender_asset = *listed;

    // Done once the record is complete, so an import that failed earlier does not change the list.
    // A failure here still fails the item.
    if (auto forgotten = forget_unlinked_blend_source(source); !forgotten) return std::unexpected(forgotten.error());
    return record;
}

std::expected<void, std::string> forget_unlinked_blend_source(const std::filesystem::path& source) {
    const auto list_path = blender_unlinked_sources_path();
    auto text = base::read_file_bytes(list_path);
    std::vector<std::string> keys;
    if (!text) {
        // No list file yet means an empty list. Another read error, or text that does not parse,
        // is returned, so a list that could not be read is not overwritten.
        if (text.error() != std::errc::no_such_file_or_directory) return std::unexpected(base::error_text(text.error()));
    } else {
        auto parsed = json::from_text<std::vector<std::string>>(*text);
        if (!parsed) return std::unexpected(parsed.error());
        keys = std::move(*parsed);
    }
    const std::string key = base::canonical_path_key(source);
    // A source that is not listed causes no write, so the list file is not created for it either.
    if (std::ranges::find(keys, key) == keys.end()) return {};
    // Takes out repeated entries of the key as well.
    std::erase(keys, key);
    return write_string_list_atomically(list_path, keys);
}

std::expected<InstalledPlugin, std::string> import_plugin_item(const LocalImportRequest& request,
                                                               std::string_view workspace) {
    return import_plugin_item(ImportItem::parse(request), workspace);
}

// Places the source first and builds the entry from the placed path, so that the entry describes
// the plug-in where it now lies. The installed list is changed last, once the plug-in has been
// recognised.
std::expected<InstalledPlugin, std::string> import_plugin_item(const ImportItem& item, std::string_view workspace) {
    if (workspace != "blender") return std::unexpected("3ds Max 插件导入正在适配中");
    const std::filesystem::path source(item.source);
    struct stat info {};
    if (source.empty() || ::stat(source.c_str(), &info) != 0) return std::unexpected("插件路径不存在或已经被移动");
    static const base::Category plugin_category = base::Category::parse(base::category_plugin);
    // In link mode this returns the source itself, and the entry then refers to the user's own
    // file or folder.
    auto placed = place_import_source(source, plugin_category, base::Section(), item.subcategory,
                                      item.import_mode.word());
    if (!placed) return std::unexpected(placed.error());
    const std::string& label = item.subcategory.name();
    auto plugin = extensions::local_plugin_resource_for_file(*placed, label.empty() ? std::string("其他") : label);
    if (!plugin) return std::unexpected("无法识别这个插件，请拖入 .zip、.py 或插件文件夹。");
    // Compared in canonical slash form, so that different spellings of one folder count as the
    // same.
    const std::string directory = base::canonical_slash_path(plugin->install_directory);
    auto saved = extensions::update_installed_plugins(
        [&](std::vector<InstalledPlugin>& installed) -> std::expected<void, std::string> {
            // Importing a plug-in again replaces its entry. Sharing either the id or the directory
            // is enough, since a plug-in put in the same folder may carry another id. The new
            // entry goes to the end of the list.
            std::erase_if(installed, [&](const InstalledPlugin& entry) {
                return entry.plugin_id == plugin->plugin_id ||
                       base::canonical_slash_path(entry.install_directory) == directory;
            });
            // Copied, not moved, because the plug-in is still returned to the caller below.
            installed.push_back(*plugin);
            return {};
        });
    if (!saved) return std::unexpected(saved.error());
    return std::move(*plugin);
}

}  // namespace vantorel::library
