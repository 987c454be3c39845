// Resource rows: one `LocalResourceFile` as its row of `resource_files` and its rows of
// `resource_tags`, the reads of one record or all rows of a library, the deletion of a resource's
// rows, and the record predicates that decide where a record lives.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/path_forms.hpp"
#include "library/store/library_database.hpp"
#include "preview/files/resource_own_files.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Writes a copy of the record (preview paths cleaned, renderer key and then section derived)
// into `resource_files`, inserting or replacing every column, with `updated_at` as its update
// time, and replaces its tag rows with its trimmed, non-blank, distinct tags. Begins and commits
// nothing: a caller that needs all or nothing passes a connection inside a transaction and rolls
// back on failure. Messages: "写入资源索引失败：", "更新资源标签失败：", "写入资源标签失败：", each
// followed by SQLite's text.
std::expected<void, std::string> upsert_resource_file_row(sqlite3* db, const LocalResourceFile& record,
                                                          std::uint64_t updated_at);

// upsert_resource_file_row for many records on one connection: its three statements are
// prepared at the first record and used again for every further one, so that a batch inside one
// transaction does not compile them once per row, and the folders its records name are resolved
// once for the batch. Lives no longer than the connection, and one operation (it keeps what it
// learnt of the file system).
class ResourceRowWriter {
public:
    explicit ResourceRowWriter(sqlite3* db) : db_(db) {}
    // The same row writes and messages as upsert_resource_file_row.
    std::expected<void, std::string> upsert(const LocalResourceFile& record, std::uint64_t updated_at);

private:
    sqlite3* db_;
    std::optional<SqliteStatement> row_;
    std::optional<SqliteStatement> clear_tags_;
    std::optional<SqliteStatement> insert_tag_;
    preview::OwnedFileCheck owned_files_;
};

// True when the trimmed `filePath` and `assetDirectory` are both non-blank and name the same
// place (equal canonical slash forms of the untrimmed texts): the record stands for its folder.
bool is_directory_record(const LocalResourceFile& record);
// The same through an operation's cache of resolved folders.
bool is_directory_record(const LocalResourceFile& record, base::CanonicalPathCache& paths);

// The record of one id in a library, preview paths cleaned. Messages: those of
// `open_resource_database`; "资源不存在或已被移动"; "读取资源记录失败：" + SQLite's text;
// "资源记录格式无效：" + the reader's text.
std::expected<LocalResourceFile, std::string> read_resource_record(const std::filesystem::path& library_dir,
                                                                   std::string_view resource_id);

// The record from the active workspace's library, else from the shared library (whose message
// is the answer when neither has it).
std::expected<LocalResourceFile, std::string> find_resource_record(std::string_view resource_id);

// find_resource_record for many ids at once, with one query per library (in statements of at
// most 900 ids): the ids the active workspace's library holds in a readable record, then the
// others from the shared library. A library that cannot be opened or read, and a row that does
// not read, count as holding nothing, as for find_resource_record. Ids found in neither are absent.
std::unordered_map<std::string, LocalResourceFile> find_resource_records(const std::vector<std::string>& ids);

// Every readable record of a library (see `read_all_resource_records`), or the message of the
// open or the read.
std::expected<std::vector<LocalResourceFile>, std::string> load_library_records(
    const std::filesystem::path& library_dir);

// Every (resource_id, data_json) pair of a library, ordered by id; SQLite's text alone on a
// failure of the read, the open's message unchanged.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_resource_json_rows(
    const std::filesystem::path& library_dir);

// Deletes the resource's row (its tags and embedding go with it) and its vector from the active
// workspace's library and then from the shared library, each statement committing by itself,
// and drops both libraries' cached records and counts. An id a library does not hold is no
// failure. Stops at the first failure: the open's message, "删除资源索引失败：" or
// "删除资源向量失败：" + SQLite's text.
std::expected<void, std::string> delete_resource_rows(std::string_view resource_id);

// The trimmed `assetType` is "plugin" (ASCII case ignored) or the trimmed category is "插件".
bool is_plugin_record(const LocalResourceFile& record);

// Whether the record belongs to the shared library: by its trimmed category when it has one
// (`is_shared_category`), else by its kind (hdr or texture).
bool is_shared_library_resource(const LocalResourceFile& record);

}  // namespace vantorel::library
