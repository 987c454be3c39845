/*
 * Reads resource records from a library's SQLite database, keeps each library's full list in a
 * shared memory cache, and joins the workspace and shared lists into one. A cached read returns a
 * copy when it finds one; otherwise it reads without the cache lock and stores the result only if
 * the library's generation number has not moved. Code that changes rows must therefore invalidate
 * or replace the cached list afterwards. A separate listing generation, under its own mutex, lets
 * readers of listings notice changes. Some readers return the error, while
 * list_active_resource_records falls back on the legacy records.
 */
#include "library/store/resource_records.hpp"

#include <functional>
#include <map>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>


#include "base/folder_layout.hpp"
#include "base/library_context.hpp"
#include "library/store/layout_preparation.hpp"
#include "library/store/legacy_records.hpp"
#include "library/store/library_caches.hpp"
#include "library/store/library_states.hpp"
#include "library/store/resource_rows.hpp"
#include "preview/files/resource_own_files.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

// SQLite caps the number of parameters in one statement, so longer id lists are split: 2000 ids
// take three statements, of 900, 900 and 200.
constexpr std::size_t ids_per_statement = 900;

// Per database path, a number raised whenever the cached list is dropped or replaced. A reader
// stores what it read only when the number did not move while it read. Used only while the
// record cache's lock is held.
std::map<std::string, std::uint64_t>& cache_generations() {
    static std::map<std::string, std::uint64_t> generations;
    return generations;
}

// Guards the function held by store_hook(); every read or change of it takes this mutex first.
std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const std::filesystem::path&)>& store_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

// The hook is copied under the mutex and called after its release. Called under it, a hook that
// sets or clears the hook would lock the same mutex twice.
void run_store_hook(const std::filesystem::path& library_dir) {
    std::function<void(const std::filesystem::path&)> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = store_hook();
    }
    if (hook) hook(library_dir);
}

// The record cache, its generations and library_listing_generation all use this text, so one
// library_dir gives the same key in each.
std::string cache_key(const std::filesystem::path& library_dir) { return resource_database_path(library_dir).string(); }

// Per database path as its readers spell it, the listing generation. Never poisoned: nothing that
// can throw runs under its lock.
struct ListingGenerations {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> numbers;
};

ListingGenerations& listing_generations() {
    static ListingGenerations generations;
    return generations;
}

// Raises the number of every spelling of the database (paths compared component by component).
void raise_listing_generation(const std::filesystem::path& database) {
    auto& generations = listing_generations();
    std::lock_guard lock(generations.mutex);
    // A spelling not seen before is created at 0 and raised to 1. The loop then skips this exact
    // text, so it is not raised twice, and raises the others that are equal as paths, such as
    // "a//b" for "a/b".
    ++generations.numbers[database.string()];
    for (auto& [path, number] : generations.numbers)
        if (path != database.string() && std::filesystem::path(path) == database) ++number;
}

}  // namespace

// Text that does not parse gives nullopt, leaving the caller to decide whether that is a failure.
// Preview paths are cleaned before the record is handed out.
std::optional<LocalResourceFile> read_stored_record(std::string_view text) {
    auto record = json::from_text<LocalResourceFile>(text);
    if (!record) return std::nullopt;
    sanitize_resource_preview_paths(*record);
    return std::move(*record);
}

std::expected<std::vector<LocalResourceFile>, std::string> read_all_resource_records(sqlite3* db) {
    auto statement = SqliteStatement::prepare(db,
                                              "SELECT data_json\n"
                                              "FROM resource_files\n"
                                              "ORDER BY category COLLATE NOCASE, subcategory COLLATE NOCASE,\n"
                                              "updated_at DESC, resource_id");
    if (!statement) return std::unexpected("读取资源索引失败：" + statement.error());
    std::vector<LocalResourceFile> records;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) return records;
        if (step != SQLITE_ROW) return std::unexpected("读取资源索引记录失败：" + sqlite_error_text(db));
        // A row whose text does not parse is left out, so the list can be shorter than the table.
        // A failed step, in contrast, discards the whole list.
        if (auto record = read_stored_record(statement->column_text(0))) records.push_back(std::move(*record));
    }
}

namespace {

// SQLite's NOCASE collation: bytes compared with ASCII letters folded, up to the shorter length or
// a NUL byte of the first, then the shorter first.
int nocase_compare(std::string_view a, std::string_view b) {
    // Going through unsigned char keeps bytes from 0x80 up positive, so they sort after ASCII.
    // Only A to Z change: 'A' (65) becomes 97.
    const auto fold = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return static_cast<int>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
    };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A NUL in `a` ends the comparison: `a` comes first if `b` still has another byte there,
        // and if both have a NUL the lengths decide.
        if (a[i] == '\0') {
            if (b[i] != '\0') return -fold(b[i]);
            break;
        }
        // "Wood" against "wool" is equal for three letters, then 'd' (100) minus 'l' (108) gives
        // -8, so "Wood" comes first.
        if (fold(a[i]) != fold(b[i])) return fold(a[i]) - fold(b[i]);
    }
    // Equal up to the shorter length: "wood" sorts before "woods".
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The category's texts ordered by SQLite itself, handed to `take` in that order, numbered on from
// `first`: the order of the store is then simply the order they came in.
std::expected<std::vector<std::size_t>, std::string> sorted_category_record_texts(
    sqlite3* db, std::string_view category, const std::function<void(std::string)>& take, std::size_t first) {
    auto statement = SqliteStatement::prepare(db,
                                              "SELECT data_json\n"
                                              "FROM resource_files\n"
                                              "WHERE category = ?1\n"
                                              "ORDER BY subcategory COLLATE NOCASE, updated_at DESC, resource_id");
    if (!statement) return std::unexpected("读取资源索引失败：" + statement.error());
    if (auto bound = statement->bind_text(1, category); !bound)
        return std::unexpected("读取资源索引失败：" + bound.error());
    std::vector<std::size_t> order;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) return order;
        if (step != SQLITE_ROW) return std::unexpected("读取资源索引记录失败：" + sqlite_error_text(db));
        take(statement->column_text(0));
        // `first` is the number of texts `take` had already received, so the positions continue
        // from there: with 3 delivered earlier, two rows give 3 and 4.
        order.push_back(first + order.size());
    }
}

}  // namespace

// The result holds positions in the sequence of texts given to `take`, in display order: its first
// entry says which delivered text comes first. The caller must keep each delivered text at its
// position. After a switch to SQLite's own sorting, the texts delivered before it stay in the
// sequence but no position refers to them.
std::expected<std::vector<std::size_t>, std::string> read_category_record_texts(
    sqlite3* db, std::string_view category, const std::function<void(std::string)>& take) {
    // The rows come in the index's order and are put in the store's order here: SQLite would
    // sort them whole, records included, before handing out the first. The order's keys are
    // compared as SQLite compares them when every row holds the types the row writer stores
    // (text, integer, text); a row of other types has SQLite sort the category instead.
    auto statement = SqliteStatement::prepare(db,
                                              "SELECT data_json, subcategory, updated_at, resource_id\n"
                                              "FROM resource_files\n"
                                              "WHERE category = ?1");
    if (!statement) return std::unexpected("读取资源索引失败：" + statement.error());
    if (auto bound = statement->bind_text(1, category); !bound)
        return std::unexpected("读取资源索引失败：" + bound.error());
    struct Keys {
        std::string subcategory;
        std::int64_t updated_at = 0;
        std::string resource_id;
    };
    std::vector<Keys> keys;
    for (;;) {
        const int step = statement->step();
        if (step == SQLITE_DONE) break;
        if (step != SQLITE_ROW) return std::unexpected("读取资源索引记录失败：" + sqlite_error_text(db));
        sqlite3_stmt* row = statement->get();
        // The types are asked before any text is fetched, because fetching a column as text can
        // convert it and make its type meaningless. This row has not gone to `take` yet, so
        // keys.size() is exactly the number of texts delivered so far.
        if (sqlite3_column_type(row, 1) != SQLITE_TEXT || sqlite3_column_type(row, 2) != SQLITE_INTEGER ||
            sqlite3_column_type(row, 3) != SQLITE_TEXT)
            return sorted_category_record_texts(db, category, take, keys.size());
        // Keys and text are added together for each row, so keys[i] describes the i-th text.
        keys.push_back({statement->column_text(1), sqlite3_column_int64(row, 2), statement->column_text(3)});
        take(statement->column_text(0));
    }
    // Positions are sorted instead of the texts, which are already with the caller.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Rows ("b", 5), ("A", 7), ("a", 9) give 2, 1, 0: "A" and "a" are equal without case, so the
    // newer one leads, and "b" follows. The id settles what is left, as std::sort does not keep
    // equal elements in order.
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const Keys& a = keys[x];
        const Keys& b = keys[y];
        if (const int c = nocase_compare(a.subcategory, b.subcategory); c != 0) return c < 0;
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.resource_id < b.resource_id;
    });
    return order;
}

// Rows arrive in whatever order SQLite yields them within each block, not in the order of `ids`,
// and an id without a row is passed over silently. An empty list runs no statement. The first
// error from the visitor ends the whole visit and is returned unchanged.
std::expected<void, std::string> visit_json_rows_of_ids(sqlite3* db, const std::vector<std::string>& ids,
                                                        const JsonRowVisitor& row) {
    for (std::size_t start = 0; start < ids.size(); start += ids_per_statement) {
        const std::size_t count = std::min(ids_per_statement, ids.size() - start);
        std::string sql = "SELECT resource_id, data_json FROM resource_files WHERE resource_id IN (";
        // Only placeholders go into the SQL, the ids themselves being bound below. A count of 3
        // gives "?, ?, ?".
        for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        auto statement = SqliteStatement::prepare(db, sql);
        if (!statement) return std::unexpected("准备资源批量查询失败：" + statement.error());
        for (std::size_t i = 0; i < count; ++i) {
            // SQLite numbers parameters from 1, while `ids` is read from the start of the block.
            if (auto bound = statement->bind_text(static_cast<int>(i + 1), ids[start + i]); !bound)
                return std::unexpected("读取资源批量记录失败：" + bound.error());
        }
        for (;;) {
            const int step = statement->step();
            if (step == SQLITE_DONE) break;
            if (step != SQLITE_ROW) return std::unexpected("读取资源批量记录失败：" + sqlite_error_text(db));
            if (auto visited = row(statement->column_text(0), statement->column_text(1)); !visited) return visited;
        }
    }
    return {};
}

// Stricter than read_all_resource_records: one record that does not parse fails the whole call.
// Ids that are not in the database are simply missing from the map.
std::expected<std::map<std::string, LocalResourceFile>, std::string> read_resource_records_by_ids(
    const std::filesystem::path& library_dir, const std::vector<std::string>& ids) {
    std::map<std::string, LocalResourceFile> found;
    // Nothing asked for, so the database is not even opened.
    if (ids.empty()) return found;
    auto db = open_resource_database(library_dir);
    if (!db) return std::unexpected(db.error());
    auto read = visit_json_rows_of_ids(db->get(), ids, [&](std::string resource_id, std::string data_json)
                                           -> std::expected<void, std::string> {
        auto record = json::from_text<LocalResourceFile>(data_json);
        if (!record) return std::unexpected("资源记录格式无效：" + record.error());
        sanitize_resource_preview_paths(*record);
        // Keyed by the row's id column, not by the id inside the JSON. An id repeated across two
        // blocks replaces its earlier entry.
        found.insert_or_assign(std::move(resource_id), std::move(*record));
        return {};
    });
    if (!read) return std::unexpected(read.error());
    return found;
}

// Answers from the cache or reads the library and tries to store the list. A failed read is
// returned as an error and not cached, so the next call reads again.
std::expected<std::vector<LocalResourceFile>, std::string> load_cached_library_records(
    const std::filesystem::path& library_dir) {
    const std::string key = cache_key(library_dir);
    // Stays empty when the cache lock could not be had; the list read below is then returned
    // without being stored.
    std::optional<std::uint64_t> generation;
    if (auto cache = library::resource_record_cache().lock()) {
        if (const auto found = (*cache)->find(key); found != (*cache)->end()) return found->second;
        // Noted under the same lock as the miss, so any drop or replacement after this point shows
        // as a different number.
        generation = cache_generations()[key];
    }

    // No cache lock is held while the library is read.
    auto records = load_library_records(library_dir);
    if (!records) return records;

    // Runs between the read and the store, the moment at which a change made by someone else has
    // to be noticed.
    run_store_hook(library_dir);
    if (generation) {
        if (auto cache = library::resource_record_cache().lock()) {
            // If the number was 4 at the miss and an invalidation raised it to 5 during the read,
            // the list may be out of date: this caller still gets it, but it is not stored for
            // others.
            if (cache_generations()[key] == *generation) (**cache)[key] = *records;
        }
    }
    return records;
}

// Shows the cached list without copying it. False means that nothing was visited, either because
// the lock failed or because no list is cached; it does not load one. `visit` runs with the cache
// lock held, so it must be short, must not call functions here that take that lock, and must not
// keep the reference.
bool visit_cached_library_records(const std::filesystem::path& library_dir,
                                  const std::function<void(const std::vector<LocalResourceFile>&)>& visit) {
    auto cache = library::resource_record_cache().lock();
    if (!cache) return false;
    const auto found = (*cache)->find(cache_key(library_dir));
    if (found == (*cache)->end()) return false;
    visit(found->second);
    return true;
}

std::vector<LocalResourceFile> load_library_resource_records(const std::filesystem::path& library_dir) {
    auto records = load_cached_library_records(library_dir);
    // A fallback list is answered but never cached: it is not what the database holds.
    if (!records) return library::load_legacy_resource_files(library_dir);
    return std::move(*records);
}

// The number is raised along with the new list, so a read that started earlier cannot put its
// older list over this one. Category counts and the listing generation are left as they are.
void replace_cached_library_records(const std::filesystem::path& library_dir, std::vector<LocalResourceFile> records) {
    const std::string key = cache_key(library_dir);
    if (auto cache = library::resource_record_cache().lock()) {
        (**cache)[key] = std::move(records);
        ++cache_generations()[key];
    }
}

void invalidate_library_caches(const std::filesystem::path& library_dir) {
    const std::string key = cache_key(library_dir);
    if (auto cache = library::resource_record_cache().lock()) {
        (*cache)->erase(key);
        // Raised even when no list was cached: a read may be under way and would otherwise store
        // what it saw before the change.
        ++cache_generations()[key];
    }
    // Called after the record cache's lock is released, so the two cache locks are not held
    // together.
    invalidate_category_count_cache(library_dir);
}

void invalidate_category_count_cache(const std::filesystem::path& library_dir) {
    const auto database = resource_database_path(library_dir);
    // Comes before the counts lock is tried, so listing readers see the change even when that lock
    // cannot be had.
    raise_listing_generation(database);
    auto counts = category_count_cache().lock();
    if (!counts) return;
    // Compared as paths rather than as text, so entries under another spelling of the same
    // database go too.
    std::erase_if(**counts, [&](const auto& entry) { return std::filesystem::path(entry.first.database_path) == database; });
}

// A reader keeps this number with its listing and compares it later; a different one means the
// library changed. Asking also enters this spelling at 0 if it is new, which is how
// raise_listing_generation comes to know it.
std::uint64_t library_listing_generation(const std::filesystem::path& library_dir) {
    auto& generations = listing_generations();
    std::lock_guard lock(generations.mutex);
    return generations.numbers[cache_key(library_dir)];
}

namespace {

// The workspace records whose id the shared library does not hold, then every shared record.
std::vector<LocalResourceFile> merge_active_and_shared(std::vector<LocalResourceFile> active,
                                                       std::vector<LocalResourceFile> shared) {
    // The shared ids are collected first, because the records are moved out below. Workspace a, b
    // and shared b, c give a, then the shared b and c. The two lists follow one another and are
    // not sorted again.
    std::unordered_set<std::string> shared_ids;
    for (const auto& record : shared) shared_ids.insert(record.resource_id);
    std::vector<LocalResourceFile> listed;
    listed.reserve(active.size() + shared.size());
    for (auto& record : active)
        if (!shared_ids.contains(record.resource_id)) listed.push_back(std::move(record));
    for (auto& record : shared) listed.push_back(std::move(record));
    return listed;
}

}  // namespace

std::vector<LocalResourceFile> list_active_resource_records() {
    // A layout that cannot be made leaves folders missing, which the load reads as empty.
    (void)prepare_library_layout(base::manager_root_directory());
    // Both lists come through the cache, or from the legacy records when a database cannot be
    // read, so the caller gets no sign of a failure.
    return merge_active_and_shared(load_library_resource_records(base::active_workspace_dir()),
                                   load_library_resource_records(base::shared_library_dir()));
}

// Reads both libraries directly instead of from the cached lists, and fails if either read fails.
// Callers that decide from the result what is still in use thus do not mistake an unreadable
// library for an empty one.
std::expected<std::vector<LocalResourceFile>, std::string> load_active_resource_records(
    const base::LibraryContext& context) {
    // A layout that cannot be made shows up as the read's own failure below.
    (void)prepare_library_layout(context.root);
    auto active = load_library_records(context.workspace_dir);
    if (!active) return std::unexpected(active.error());
    auto shared = load_library_records(context.shared_dir);
    if (!shared) return std::unexpected(shared.error());
    return merge_active_and_shared(std::move(*active), std::move(*shared));
}

std::expected<std::vector<LocalResourceFile>, std::string> load_active_resource_records() {
    return load_active_resource_records(base::current_library_context());
}

// Uses a check object of its own for this one record; the overload below lets a caller pass the
// same one for many records.
void sanitize_resource_preview_paths(LocalResourceFile& record) {
    preview::OwnedFileCheck check;
    sanitize_resource_preview_paths(record, check);
}

void sanitize_resource_preview_paths(LocalResourceFile& record, preview::OwnedFileCheck& check) {
    // Records that are not shared resources keep their preview paths as stored.
    if (!preview::is_shared_resource(record)) return;
    // Pointers to the record's own members, so clearing one below changes the record itself.
    for (std::string* field : {&record.preview_path, &record.thumbnail_path, &record.render_preview_path,
                               &record.render_thumbnail_path}) {
        // A path that is not one of the resource's own files is blanked in the record only; the
        // file on disk is not touched.
        if (!field->empty() && !preview::is_resource_owned_file(record, std::filesystem::path(*field), check))
            field->clear();
    }
}

// There is one hook for the whole process, so a second object replaces the hook of the first.
ScopedRecordCacheStoreHook::ScopedRecordCacheStoreHook(std::function<void(const std::filesystem::path&)> hook) {
    std::lock_guard lock(hook_mutex());
    store_hook() = std::move(hook);
}

// Clears the hook rather than restoring an earlier one, so these objects should not be nested. A
// run already started goes on with its own copy.
ScopedRecordCacheStoreHook::~ScopedRecordCacheStoreHook() {
    std::lock_guard lock(hook_mutex());
    store_hook() = nullptr;
}

}  // namespace vantorel::library
