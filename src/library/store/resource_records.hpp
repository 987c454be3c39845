// Reading the resource records of a library folder: all rows, chosen ids, the process-wide record
// cache and its invalidation, the listing of the active workspace together with the shared
// library, and the preview-path clean-up applied to every record read.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_context.hpp"
#include "library/store/library_database.hpp"
#include "preview/files/resource_own_files.hpp"
#include "records/library_records.hpp"

namespace vantorel::library {

// Every row of `resource_files` read back from `data_json`, ordered by category and subcategory
// (ASCII case folded), newest `updated_at` first, then resource id; preview paths cleaned. Rows
// that do not read are passed over. Messages: "读取资源索引失败：" (preparing) and
// "读取资源索引记录失败：" (reading), each followed by SQLite's text.
std::expected<std::vector<LocalResourceFile>, std::string> read_all_resource_records(sqlite3* db);

// The stored record texts (`data_json`) of the rows whose `category` column equals the text byte
// for byte, found through the category index, each handed to `take` as it is read (so that a
// caller may decode them on other threads meanwhile, with `read_stored_record`). Answers the
// order of `read_all_resource_records` as the numbers of the texts in the order they were handed
// out (from 0); a text whose number is not in the list is not part of the answer (a read that
// started over hands the rows out again). Messages as `read_all_resource_records`.
std::expected<std::vector<std::size_t>, std::string> read_category_record_texts(
    sqlite3* db, std::string_view category, const std::function<void(std::string)>& take);

// A stored record text as the readers here read it: decoded and its preview paths cleaned; none
// when it does not read.
std::optional<LocalResourceFile> read_stored_record(std::string_view text);

// The records of the given ids that the library holds (ids without a row are absent), read in
// statements of at most 900 ids; preview paths cleaned. No ids: an empty map, nothing opened.
// Messages: the open's; "准备资源批量查询失败：" / "读取资源批量记录失败：" + SQLite's text;
// "资源记录格式无效：" + the reader's text for a row that does not read.
std::expected<std::map<std::string, LocalResourceFile>, std::string> read_resource_records_by_ids(
    const std::filesystem::path& library_dir, const std::vector<std::string>& ids);

// The (resource_id, data_json) rows of the given ids on an open connection, read in statements
// of at most 900 ids and each handed to `row`, whose failure ends the read with its message.
// Messages: "准备资源批量查询失败：" / "读取资源批量记录失败：" + SQLite's text.
using JsonRowVisitor = std::function<std::expected<void, std::string>(std::string resource_id, std::string data_json)>;
std::expected<void, std::string> visit_json_rows_of_ids(sqlite3* db, const std::vector<std::string>& ids,
                                                        const JsonRowVisitor& row);

// The library's records: a copy of the cached list, else the records read from its database
// (cached afterwards unless the library's cache entries were dropped or replaced while it was
// read). A failed read answers its message; the cache only ever holds what the database held.
std::expected<std::vector<LocalResourceFile>, std::string> load_cached_library_records(
    const std::filesystem::path& library_dir);

// Hands the library's cached list, when there is one, to `visit` without copying it, under the
// cache's lock (so `visit` must not touch the cache or a database); answers whether it did.
bool visit_cached_library_records(const std::filesystem::path& library_dir,
                                  const std::function<void(const std::vector<LocalResourceFile>&)>& visit);

// The library's records: a copy of the cached list, else the records read from its database
// (cached afterwards unless the library's cache entries were dropped or replaced while it was
// read), else the records of its legacy `resource-files.json` (never cached), else an empty
// list. Never fails; a poisoned cache is bypassed. Not a base for replacing a whole library: a
// failed read looks like an empty library here.
std::vector<LocalResourceFile> load_library_resource_records(const std::filesystem::path& library_dir);

// Stores the list a caller has just written as the library's whole content (a replacement),
// superseding any read still under way. Skipped when the cache is poisoned.
void replace_cached_library_records(const std::filesystem::path& library_dir, std::vector<LocalResourceFile> records);

// Drops the library's cached records (and makes any read still under way not store its list),
// then its cached counts. Each step is skipped when its cache is poisoned.
void invalidate_library_caches(const std::filesystem::path& library_dir);

// Drops the library's cached counts of both files-only flags (database paths compared component
// by component). Skipped when the cache is poisoned.
void invalidate_category_count_cache(const std::filesystem::path& library_dir);

// A number of the library's database raised by every invalidation of its caches (both functions
// above, whatever state their caches are in). A list derived from the database may be kept under
// the number read before it was read, and is stale once the number moved.
std::uint64_t library_listing_generation(const std::filesystem::path& library_dir);

// After the root's layout preparation (`prepare_library_layout`; a failure is ignored): the records
// of the active workspace whose id the shared library does not hold, in their order, followed by
// every record of the shared library. Never fails.
std::vector<LocalResourceFile> list_active_resource_records();

// The same list read with `load_library_records` from the databases of the context (or of the
// settings as they are now, read once), after the same layout step: the first failing read
// answers its message. The base for replacing whole libraries.
std::expected<std::vector<LocalResourceFile>, std::string> load_active_resource_records(
    const base::LibraryContext& context);
std::expected<std::vector<LocalResourceFile>, std::string> load_active_resource_records();

// For a resource whose own file serves as its preview (`preview::is_shared_resource`), empties
// each of `previewPath`, `thumbnailPath`, `renderPreviewPath` and `renderThumbnailPath` that is
// not one of the record's own files. Other records are left as they are.
void sanitize_resource_preview_paths(LocalResourceFile& record);
// The same, sharing what the check has learnt with the other records of one operation (a page).
void sanitize_resource_preview_paths(LocalResourceFile& record, preview::OwnedFileCheck& check);

// Test seam: while an instance lives, `load_library_resource_records` calls the hook after it
// has read a library from its database and before it stores the list in the cache.
class ScopedRecordCacheStoreHook {
public:
    explicit ScopedRecordCacheStoreHook(std::function<void(const std::filesystem::path& library_dir)> hook);
    ~ScopedRecordCacheStoreHook();
    ScopedRecordCacheStoreHook(const ScopedRecordCacheStoreHook&) = delete;
    ScopedRecordCacheStoreHook& operator=(const ScopedRecordCacheStoreHook&) = delete;
};

}  // namespace vantorel::library
