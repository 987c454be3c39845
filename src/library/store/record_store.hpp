// Record-store transactions of a library folder: storing lists of records, replacing a library's
// rows by a list, the read-modify-write of one record under the database's write lock, and the
// rewrite of every stored path of a workspace after its folder moved.
//
// Each operation opens its own connection and runs one transaction with one `updated_at` for
// every row it writes: the list operations begin with "BEGIN DEFERRED", the one-record changes
// with "BEGIN IMMEDIATE" so that the write lock is held before the record is read. Any failure
// between BEGIN and COMMIT rolls back; the library's cached records and counts change only after
// a successful COMMIT. No process-wide lock is taken here: callers that read records in order to
// rewrite them hold resource_library_lock() around the read and the write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_context.hpp"
#include "records/library_records.hpp"
#include "records/settings_records.hpp"

namespace vantorel::library {

// Inserts or updates each record (nothing is deleted); an empty list opens nothing. Messages: the
// open's, "开始更新资源记录失败：" / "提交资源记录失败：" + SQLite's text, the row writer's.
std::expected<void, std::string> store_resource_records(const std::filesystem::path& library_dir,
                                                        const std::vector<LocalResourceFile>& records);

// Stores the records that are not shared-library resources in the active workspace's library and,
// only when that succeeded, the others in the shared library, each group in its order: the
// libraries of the context, or of the settings as they are now (read once).
std::expected<void, std::string> save_resource_records_by_library(const base::LibraryContext& context,
                                                                  const std::vector<LocalResourceFile>& records);
std::expected<void, std::string> save_resource_records_by_library(const std::vector<LocalResourceFile>& records);

// Makes the library's `resource_files` hold exactly the given records: rows of vanished ids are
// deleted (their tags and embeddings with them; vectors stay until the next preparation), new or
// changed records written, records equal to the current ones skipped. The current list is the
// cached one when there is one, else what the database holds; afterwards the cache holds the
// given list. Messages: the open's and the read's, "资源索引缓存被占用" (poisoned cache: before
// BEGIN nothing is written, after COMMIT the rows stay committed), "开始更新资源索引失败：",
// "删除资源索引失败：", "提交资源索引失败：" + SQLite's text, the row writer's.
std::expected<void, std::string> replace_library_resource_records(const std::filesystem::path& library_dir,
                                                                  const std::vector<LocalResourceFile>& records);

// Replaces the active workspace's library with the records that are not shared-library resources
// and then, only when that succeeded, the shared library with the others; both always run, also
// for an empty group, so the caller passes the whole content of both libraries: the libraries of
// the context, or of the settings as they are now (read once).
std::expected<void, std::string> replace_resource_records_by_library(const base::LibraryContext& context,
                                                                     const std::vector<LocalResourceFile>& records);
std::expected<void, std::string> replace_resource_records_by_library(const std::vector<LocalResourceFile>& records);

// The check and change of a one-record update: a refusal's message, or the record changed in
// place.
using ResourceRecordChange = std::function<std::expected<void, std::string>(LocalResourceFile&)>;

// Reads the record of the id under "BEGIN IMMEDIATE" (preview paths cleaned), applies the change
// and writes it back; answers the updated record. Messages: the open's, "开始更新资源记录失败：",
// "读取资源记录失败：" / "提交资源记录失败：" + SQLite's text, "资源不存在或已被移动",
// "资源记录格式无效：" + the reader's text, the change's refusal, the row writer's.
std::expected<LocalResourceFile, std::string> update_resource_record(const std::filesystem::path& library_dir,
                                                                     std::string_view resource_id,
                                                                     const ResourceRecordChange& change);

// Plug-in records only ("插件收藏记录无效。"): sets `favorite`; a blank title takes the given title
// when that is not empty.
std::expected<LocalResourceFile, std::string> save_plugin_favorite_record(const std::filesystem::path& library_dir,
                                                                          std::string_view resource_id, bool favorite,
                                                                          std::string_view title);

// Not for plug-in records ("插件资源请使用常用插件"): sets `favorite`.
std::expected<LocalResourceFile, std::string> set_resource_record_common(const std::filesystem::path& library_dir,
                                                                         std::string_view resource_id, bool favorite);

// When the canonical slash form of the trimmed `filePath` still equals the expected key
// ("转换期间模型包位置发生变化，请重新执行。" otherwise): the new file and size, `blendPath` too when
// it named the old file, `originPath` too for a linked record, `importStatus` "ready", no issue.
std::expected<LocalResourceFile, std::string> commit_converted_model_archive(const std::filesystem::path& library_dir,
                                                                             std::string_view resource_id,
                                                                             std::string_view expected_path_key,
                                                                             const std::filesystem::path& new_file_path,
                                                                             std::uint64_t new_file_size);

// A render's output for the record whose file the render started from.
struct RenderedPreviewPaths {
    std::string expected_path_key;  // canonical slash form of the file path the render started from
    std::filesystem::path render_thumbnail_path;
    std::filesystem::path render_preview_path;
};

// When the canonical slash form of the untrimmed `filePath` still equals the expected key
// ("渲染期间资源位置发生变化，请重新加入渲染队列" otherwise): the render preview paths.
std::expected<LocalResourceFile, std::string> store_rendered_preview_paths(const std::filesystem::path& library_dir,
                                                                           std::string_view resource_id,
                                                                           const RenderedPreviewPaths& paths);

// A generated preview for the record whose file the generation started from.
struct GeneratedPreviewPaths {
    std::string expected_path_key;  // canonical slash form of the file path the generation started from
    std::filesystem::path thumbnail_path;
    std::filesystem::path preview_path;
};

// When the canonical slash form of the untrimmed `filePath` still equals the expected key
// ("生成预览期间资源位置发生变化，请重新渲染" otherwise): the preview paths.
std::expected<LocalResourceFile, std::string> store_generated_preview_paths(const std::filesystem::path& library_dir,
                                                                            std::string_view resource_id,
                                                                            const GeneratedPreviewPaths& paths);

// Plug-in records only ("只有插件资源可以加入常用插件"): sets `favorite`.
std::expected<LocalResourceFile, std::string> set_plugin_record_favorite(const std::filesystem::path& library_dir,
                                                                         std::string_view resource_id, bool favorite);

// The library record of a favourite plug-in; writes nothing.
LocalResourceFile favorite_plugin_record(const FavoritePluginSyncRef& reference);

// After a workspace's data moved from `old_root` to `new_root`: rebases `installDirectory` in its
// installed.json, the records of its legacy resource-files.json (each file only when it exists,
// written back atomically) and every row of its library.db (only when that file exists; one
// "BEGIN DEFERRED" transaction), then drops the library's cached records and counts. Each step's
// failure is answered at once; files already rewritten stay rewritten. Messages: the JSON file
// routines', the open's and the read's, "开始更新迁移后的资源数据库失败：" /
// "提交迁移后的资源数据库失败：" + SQLite's text, the row writer's.
std::expected<void, std::string> rebase_workspace_records_to_new_root(const std::filesystem::path& workspace_dir,
                                                                      const std::filesystem::path& old_root,
                                                                      const std::filesystem::path& new_root);

// `rebase_stored_path` of filePath, previewPath, thumbnailPath, renderPreviewPath,
// renderThumbnailPath, blendPath, metadataPath, assetDirectory, originPath, materialXPath and of
// the Blender asset's preview and dependencies; sourceUrl and datablock stay.
void rebase_record_paths(LocalResourceFile& record, const std::filesystem::path& old_root,
                         const std::filesystem::path& new_root);

}  // namespace vantorel::library
