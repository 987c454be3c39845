/*
 * Writes resource records to the SQLite database of a library and keeps the in-memory caches in
 * step with it. Lists are split into a workspace and a shared group, and each group goes to its
 * own database in its own transaction. Changes to one record run through update_resource_record,
 * which reads the row, lets a callback edit or refuse it, and writes it back under one lock.
 * Caches are touched only after a successful commit. A change of root folder also rewrites the
 * paths in the plugin list and the legacy resource file, before those in the database.
 */
#include "library/store/record_store.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/store/library_database.hpp"
#include "library/store/library_states.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "records/comfyui_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

// Returned both when the cache cannot be locked for reading and when it is found poisoned after a
// replacement.
const std::string record_cache_busy = "资源索引缓存被占用";

// The records split by library, each group in list order: (workspace, shared).
std::pair<std::vector<LocalResourceFile>, std::vector<LocalResourceFile>> split_by_library(
    const std::vector<LocalResourceFile>& records) {
    // `first` is the workspace group and `second` the shared one; the callers unpack them in that
    // order.
    std::pair<std::vector<LocalResourceFile>, std::vector<LocalResourceFile>> groups;
    for (const auto& record : records)
        (is_shared_library_resource(record) ? groups.second : groups.first).push_back(record);
    return groups;
}

// The current records of a library for a replacement: the cached list, else every row.
std::expected<std::vector<LocalResourceFile>, std::string> current_records_for_replacement(
    const std::filesystem::path& library_dir, sqlite3* db) {
    {
        // The lock lives only in this block, so it is released before the slower read of the rows.
        // A hit is returned as a copy, made while the lock is still held. A cached empty list
        // counts as a hit too.
        auto cache = library::resource_record_cache().lock();
        if (!cache) return std::unexpected(record_cache_busy);
        if (const auto found = (*cache)->find(resource_database_path(library_dir).string()); found != (*cache)->end())
            return found->second;
    }
    return read_all_resource_records(db);
}

}  // namespace

std::expected<void, std::string> store_resource_records(const std::filesystem::path& library_dir,
                                                        const std::vector<LocalResourceFile>& records) {
    // An empty list is a success that opens no database and leaves the caches as they are.
    // Splitting by library often gives one empty group, which ends here.
    if (records.empty()) return {};
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    auto transaction = Transaction::begin(db->get(), "BEGIN DEFERRED", "开始更新资源记录失败：");
    if (!transaction) return std::unexpected(transaction.error());
    // Taken once, so the rows of one batch all get the same time.
    const std::uint64_t now = base::unix_time_seconds();
    ResourceRowWriter rows(db->get());
    for (const auto& record : records) {
        // The return comes before the commit, so a failure in the middle of the list does not
        // commit the rows written before it.
        if (auto written = rows.upsert(record, now); !written)
            return std::unexpected(written.error());
    }
    if (auto committed = transaction->commit("提交资源记录失败："); !committed) return committed;
    // Has to follow the commit: a reader that refilled the cache earlier would load the old rows
    // again and keep them. After a failed commit the caches still fit the database, so the return
    // above leaves them alone.
    invalidate_library_caches(library_dir);
    return {};
}

std::expected<void, std::string> save_resource_records_by_library(const base::LibraryContext& context,
                                                                  const std::vector<LocalResourceFile>& records) {
    const auto [workspace, shared] = split_by_library(records);
    // The workspace group is committed before the shared one is started. If the shared write then
    // fails, its error is returned and the workspace records stay stored.
    if (auto stored = store_resource_records(context.workspace_dir, workspace); !stored) return stored;
    return store_resource_records(context.shared_dir, shared);
}

std::expected<void, std::string> save_resource_records_by_library(const std::vector<LocalResourceFile>& records) {
    return save_resource_records_by_library(base::current_library_context(), records);
}

// Works out a difference instead of rewriting the table. With a, b and c stored and a, a changed b
// and d given, c is deleted, a is skipped, and b and d are written. An empty list therefore
// deletes every current record.
std::expected<void, std::string> replace_library_resource_records(const std::filesystem::path& library_dir,
                                                                  const std::vector<LocalResourceFile>& records) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    // This list is the baseline for both the deletions and the skipped writes. It may come from
    // the cache, so the result depends on the cache matching the table, which is why writers of
    // this table must refresh or drop it.
    auto current = current_records_for_replacement(library_dir, db->get());
    if (!current) return std::unexpected(current.error());

    // Keys and pointers refer into `current`, which must not be changed or moved while the map is
    // in use.
    std::map<std::string_view, const LocalResourceFile*> current_by_id;
    for (const auto& record : *current) current_by_id.emplace(record.resource_id, &record);
    // These views point into the caller's `records`.
    std::set<std::string_view> new_ids;
    for (const auto& record : records) new_ids.insert(record.resource_id);

    {
        // The block ends the transaction before the caches are touched below.
        auto transaction = Transaction::begin(db->get(), "BEGIN DEFERRED", "开始更新资源索引失败：");
        if (!transaction) return std::unexpected(transaction.error());

        // Prepared once and run again for each deleted id.
        auto remove = SqliteStatement::prepare(db->get(), "DELETE FROM resource_files WHERE resource_id = ?1");
        if (!remove) return std::unexpected("删除资源索引失败：" + remove.error());
        for (const auto& record : *current) {
            if (new_ids.contains(record.resource_id)) continue;
            // SQLite refuses to bind to a statement that has been stepped and not reset, so this
            // comes before the bind. On the first pass it has no effect.
            sqlite3_reset(remove->get());
            if (auto bound = remove->bind_text(1, record.resource_id); !bound)
                return std::unexpected("删除资源索引失败：" + bound.error());
            // A delete returns no rows, so SQLITE_DONE is the only success. It is also the result
            // when no row has the id.
            if (remove->step() != SQLITE_DONE) return std::unexpected("删除资源索引失败：" + sqlite_error_text(db->get()));
        }

        const std::uint64_t now = base::unix_time_seconds();
        ResourceRowWriter rows(db->get());
        for (const auto& record : records) {
            // An equal record keeps its row untouched. The test relies on the record's equality
            // covering each stored field: a change in a field it left out would not be written.
            if (const auto found = current_by_id.find(record.resource_id);
                found != current_by_id.end() && *found->second == record)
                continue;
            if (auto written = rows.upsert(record, now); !written)
                return std::unexpected(written.error());
        }
        if (auto committed = transaction->commit("提交资源索引失败："); !committed) return committed;
    }

    // The rows are already committed here, so this error concerns only the cache; the new records
    // stay in the database.
    if (library::resource_record_cache().is_poisoned()) return std::unexpected(record_cache_busy);
    // The new list is put in place of the cached one, so it has to be the complete content of this
    // library. The counts by category derive from the records and are dropped.
    replace_cached_library_records(library_dir, records);
    invalidate_category_count_cache(library_dir);
    return {};
}

std::expected<void, std::string> replace_resource_records_by_library(const base::LibraryContext& context,
                                                                     const std::vector<LocalResourceFile>& records) {
    // Both groups are replaced, even an empty one. `records` must therefore hold the complete
    // content of both libraries: a list with workspace records only would delete all records of
    // the shared library.
    const auto [workspace, shared] = split_by_library(records);
    if (auto replaced = replace_library_resource_records(context.workspace_dir, workspace); !replaced)
        return replaced;
    return replace_library_resource_records(context.shared_dir, shared);
}

std::expected<void, std::string> replace_resource_records_by_library(const std::vector<LocalResourceFile>& records) {
    return replace_resource_records_by_library(base::current_library_context(), records);
}

// The shared path for edits of one record. The callback gets the sanitised record and may refuse
// with an error, in which case nothing is written. It runs while the write lock of the database is
// held, so it should be short and must not write to the same database through another connection.
std::expected<LocalResourceFile, std::string> update_resource_record(const std::filesystem::path& library_dir,
                                                                     std::string_view resource_id,
                                                                     const ResourceRecordChange& change) {
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    LocalResourceFile record;
    {
        // IMMEDIATE takes the write lock before the SELECT. With a deferred start another writer
        // could change the row between the read and the write, and this update could then not rely
        // on what it had read.
        auto transaction = Transaction::begin(db->get(), "BEGIN IMMEDIATE", "开始更新资源记录失败：");
        if (!transaction) return std::unexpected(transaction.error());

        // Declared outside the block below because the text must outlive the statement it is
        // copied from.
        std::string data_json;
        {
            auto select = SqliteStatement::prepare(db->get(), "SELECT data_json FROM resource_files WHERE resource_id = ?1");
            if (!select) return std::unexpected("读取资源记录失败：" + select.error());
            if (auto bound = select->bind_text(1, resource_id); !bound)
                return std::unexpected("读取资源记录失败：" + bound.error());
            const int step = select->step();
            // A missing row and a row without JSON give the same message; other results of the
            // step are reported as read errors.
            if (step == SQLITE_DONE || (step == SQLITE_ROW && sqlite3_column_type(select->get(), 0) == SQLITE_NULL))
                return std::unexpected(std::string("资源不存在或已被移动"));
            if (step != SQLITE_ROW) return std::unexpected("读取资源记录失败：" + sqlite_error_text(db->get()));
            data_json = select->column_text(0);
        }

        auto parsed = json::from_text<LocalResourceFile>(data_json);
        if (!parsed) return std::unexpected("资源记录格式无效：" + parsed.error());
        record = std::move(*parsed);
        // Done before the callback, so the edit sees the cleaned preview paths and the row is
        // written back with them.
        sanitize_resource_preview_paths(record);

        if (auto changed = change(record); !changed) return std::unexpected(changed.error());
        // The callbacks below leave resource_id alone. A new one must do so as well, because the
        // row was selected by that id.
        if (auto written = upsert_resource_file_row(db->get(), record, base::unix_time_seconds()); !written)
            return std::unexpected(written.error());
        if (auto committed = transaction->commit("提交资源记录失败："); !committed)
            return std::unexpected(committed.error());
    }
    // Reached only once the transaction has been committed and its block left.
    invalidate_library_caches(library_dir);
    return record;
}

std::expected<LocalResourceFile, std::string> save_plugin_favorite_record(const std::filesystem::path& library_dir,
                                                                          std::string_view resource_id, bool favorite,
                                                                          std::string_view title) {
    return update_resource_record(
        library_dir, resource_id, [&](LocalResourceFile& record) -> std::expected<void, std::string> {
            if (!is_plugin_record(record)) return std::unexpected(std::string("插件收藏记录无效。"));
            record.favorite = favorite;
            // Fills in a missing title only; a title that the record already has is kept, and an
            // empty argument changes nothing.
            if (base::trim_unicode_whitespace(record.title).empty() && !title.empty()) record.title = std::string(title);
            return {};
        });
}

std::expected<LocalResourceFile, std::string> set_resource_record_common(const std::filesystem::path& library_dir,
                                                                         std::string_view resource_id, bool favorite) {
    return update_resource_record(
        library_dir, resource_id, [&](LocalResourceFile& record) -> std::expected<void, std::string> {
            // Plugin records are turned away here and accepted only by the plugin functions,
            // although both kinds use the same `favorite` field.
            if (is_plugin_record(record)) return std::unexpected(std::string("插件资源请使用常用插件"));
            record.favorite = favorite;
            return {};
        });
}

std::expected<LocalResourceFile, std::string> commit_converted_model_archive(const std::filesystem::path& library_dir,
                                                                             std::string_view resource_id,
                                                                             std::string_view expected_path_key,
                                                                             const std::filesystem::path& new_file_path,
                                                                             std::uint64_t new_file_size) {
    return update_resource_record(
        library_dir, resource_id, [&](LocalResourceFile& record) -> std::expected<void, std::string> {
            // Trims before forming the key, so white space around a stored path does not look like
            // a move. The caller's expected key has to be in the same canonical slash form.
            const auto key_of = [](std::string_view text) {
                return base::canonical_slash_path(std::string(base::trim_unicode_whitespace(text)));
            };
            // The record may have changed since the caller took its key. If its file is now
            // elsewhere, the converted archive no longer belongs to it, and the record stays as it
            // is.
            if (key_of(record.file_path) != expected_path_key)
                return std::unexpected(std::string("转换期间模型包位置发生变化，请重新执行。"));
            const std::string new_path = path_text(new_file_path);
            record.file_path = new_path;
            record.file_size = new_file_size;
            // Follows the archive only if it named the same file. The comparison uses the expected
            // key because file_path already holds the new path at this point.
            if (!base::trim_unicode_whitespace(record.blend_path).empty() && key_of(record.blend_path) == expected_path_key)
                record.blend_path = new_path;
            // A linked record gets the new file as its origin as well; with another import mode
            // the origin stays as it was.
            if (base::trim_unicode_whitespace(record.import_mode) == "link") record.origin_path = new_path;
            // Status and issue change together, so a record marked ready does not keep the text of
            // an earlier problem.
            record.import_status = "ready";
            record.import_issue.clear();
            return {};
        });
}

std::expected<LocalResourceFile, std::string> store_rendered_preview_paths(const std::filesystem::path& library_dir,
                                                                           std::string_view resource_id,
                                                                           const RenderedPreviewPaths& paths) {
    return update_resource_record(
        library_dir, resource_id, [&](LocalResourceFile& record) -> std::expected<void, std::string> {
            // The key is the one the caller expects for the file that was rendered. A different
            // key means that the images belong to another location, so the record keeps its
            // present preview paths.
            if (base::canonical_slash_path(record.file_path) != paths.expected_path_key)
                return std::unexpected(std::string("渲染期间资源位置发生变化，请重新加入渲染队列"));
            // Rendered images have their own pair of fields; the ordinary preview and thumbnail
            // paths are not touched.
            record.render_preview_path = path_text(paths.render_preview_path);
            record.render_thumbnail_path = path_text(paths.render_thumbnail_path);
            return {};
        });
}

std::expected<LocalResourceFile, std::string> store_generated_preview_paths(const std::filesystem::path& library_dir,
                                                                            std::string_view resource_id,
                                                                            const GeneratedPreviewPaths& paths) {
    return update_resource_record(
        library_dir, resource_id, [&](LocalResourceFile& record) -> std::expected<void, std::string> {
            // The same check as for rendered previews, with its own message, made before either
            // path is changed.
            if (base::canonical_slash_path(record.file_path) != paths.expected_path_key)
                return std::unexpected(std::string("生成预览期间资源位置发生变化，请重新渲染"));
            // Overwrites the ordinary pair and leaves the render pair alone.
            record.preview_path = path_text(paths.preview_path);
            record.thumbnail_path = path_text(paths.thumbnail_path);
            return {};
        });
}

std::expected<LocalResourceFile, std::string> set_plugin_record_favorite(const std::filesystem::path& library_dir,
                                                                         std::string_view resource_id, bool favorite) {
    return update_resource_record(
        library_dir, resource_id, [&](LocalResourceFile& record) -> std::expected<void, std::string> {
            // The counterpart of set_resource_record_common: each refuses the records that the
            // other accepts.
            if (!is_plugin_record(record)) return std::unexpected(std::string("只有插件资源可以加入常用插件"));
            record.favorite = favorite;
            return {};
        });
}

LocalResourceFile favorite_plugin_record(const FavoritePluginSyncRef& reference) {
    // The record is only built and returned; saving it is up to the caller. No file path is set,
    // since the reference is not asked for one.
    LocalResourceFile record;
    record.resource_id = reference.resource_id;
    record.slug = reference.slug;
    record.title = reference.title;
    record.category = base::category_plugin;
    // The main category is fixed to plugins, so the category of the reference moves down to the
    // subcategory.
    record.subcategory = reference.category;
    // A blank type, white space included, becomes the name of the plugin category.
    record.file_type = base::trim_unicode_whitespace(reference.file_type).empty() ? std::string(base::category_plugin)
                                                                                  : reference.file_type;
    // The reference supplies a single time, which stands for both the download and the creation.
    record.downloaded_at = reference.added_at;
    record.created_at = reference.added_at;
    record.file_size = 0;
    record.asset_type = "plugin";
    record.import_mode = "managed";
    record.import_status = "ready";
    record.favorite = true;
    record.dcc_compatible = false;
    return record;
}

// Three stores are handled in turn: the plugin list, the legacy file and the database. The first
// error ends the work, and the stores finished before it keep their new paths.
std::expected<void, std::string> rebase_workspace_records_to_new_root(const std::filesystem::path& workspace_dir,
                                                                      const std::filesystem::path& old_root,
                                                                      const std::filesystem::path& new_root) {
    const auto plugins_path = extensions::installed_plugins_path(workspace_dir);
    // The outer result carries a read error, the inner optional says whether there is any content.
    // Without content nothing is written, so no new file appears.
    auto plugins = base::read_optional_json_file<std::vector<InstalledPlugin>>(plugins_path);
    if (!plugins) return std::unexpected(plugins.error());
    if (*plugins) {
        for (auto& plugin : **plugins) base::rebase_stored_path(plugin.install_directory, old_root, new_root);
        if (auto written = base::write_pretty_json_file(plugins_path, **plugins); !written) return written;
    }

    const auto legacy_path = base::legacy_resource_files_path(workspace_dir);
    auto legacy = base::read_optional_json_file<LocalResourceFileStore>(legacy_path);
    if (!legacy) return std::unexpected(legacy.error());
    if (*legacy) {
        for (auto& record : (*legacy)->files) rebase_record_paths(record, old_root, new_root);
        if (auto written = base::write_pretty_json_file(legacy_path, **legacy); !written) return written;
    }

    std::error_code error;
    // Tested before opening, so a workspace without a database ends here with success. A path that
    // cannot be examined counts as no database as well.
    if (!std::filesystem::is_regular_file(resource_database_path(workspace_dir), error)) return {};
    auto db = open_resource_database(workspace_dir);
    if (!db) return std::unexpected(db.error());
    // Read from the rows instead of the cache, so the rebasing starts from what is really stored.
    auto records = read_all_resource_records(db->get());
    if (!records) return std::unexpected(records.error());
    // The paths are changed in memory first; the transaction below then only has to cover the
    // writes.
    for (auto& record : *records) rebase_record_paths(record, old_root, new_root);
    {
        auto transaction = Transaction::begin(db->get(), "BEGIN DEFERRED", "开始更新迁移后的资源数据库失败：");
        if (!transaction) return std::unexpected(transaction.error());
        const std::uint64_t now = base::unix_time_seconds();
        ResourceRowWriter rows(db->get());
        // Each record is written, including those whose paths did not change.
        for (const auto& record : *records) {
            if (auto written = rows.upsert(record, now); !written)
                return std::unexpected(written.error());
        }
        if (auto committed = transaction->commit("提交迁移后的资源数据库失败："); !committed) return committed;
    }
    // Cached records still hold paths below the old root until they are dropped here.
    invalidate_library_caches(workspace_dir);
    return {};
}

void rebase_record_paths(LocalResourceFile& record, const std::filesystem::path& old_root,
                         const std::filesystem::path& new_root) {
    // Changes the record in place, without saving it. The legacy file and the database rows share
    // this list, so a new path field of the record has to be added here, or it would keep pointing
    // to the old root in both.
    for (std::string* field : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                               &record.render_preview_path, &record.render_thumbnail_path, &record.blend_path,
                               &record.metadata_path, &record.asset_directory, &record.origin_path,
                               &record.material_x_path})
        base::rebase_stored_path(*field, old_root, new_root);
    // Blender assets keep further paths of their own, one preview and a list of dependencies,
    // which have to move along with the record.
    if (record.blender_asset) {
        base::rebase_stored_path(record.blender_asset->preview, old_root, new_root);
        for (auto& dependency : record.blender_asset->dependencies) base::rebase_stored_path(dependency, old_root, new_root);
    }
}

}  // namespace vantorel::library
