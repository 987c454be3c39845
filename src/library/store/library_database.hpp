// The library database of a library folder (<folder>/records/library.db): connections, the
// schema and its upgrades, and the small SQLite helpers the library code shares.
//
// Every operation opens its own connection with `open_resource_database` and drops it when it is
// done. The first open of a database path in this process (and every open that finds the file
// missing) prepares it: WAL journal, the schema, the column upgrade of older databases, the
// indexes, the one-time rewrite of the indexed columns, the removal of vectors whose resource is
// gone, the one-time import of the legacy JSON index, and the row counts and the search index
// that triggers keep in step, each built once.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::library {

// <library folder>/records/library.db. Pure; creates nothing. The path as built (not
// canonicalised) keys the open locks, the prepared set and the record and count caches.
std::filesystem::path resource_database_path(const std::filesystem::path& library_dir);

// Drops the library's database from the set prepared in this process, so that the next open
// prepares it again. Skipped when that set is poisoned.
void forget_prepared_database(const std::filesystem::path& library_dir);

// An open connection, closed when it goes away. It serialises nothing itself: one thread at a
// time may use it.
class ResourceDatabase {
public:
    ResourceDatabase() = default;
    explicit ResourceDatabase(sqlite3* db) : db_(db) {}
    ResourceDatabase(ResourceDatabase&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    ResourceDatabase& operator=(ResourceDatabase&& other) noexcept;
    ResourceDatabase(const ResourceDatabase&) = delete;
    ResourceDatabase& operator=(const ResourceDatabase&) = delete;
    ~ResourceDatabase();

    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// Opens the library folder's database with a 5 s busy time-out, foreign keys on and temporary
// storage in memory, creating the records folder and preparing the database when needed.
// Messages: "资源数据库初始化失败：锁已损坏"; the system's text when the records folder cannot be
// made; "打开资源数据库失败：", "配置资源数据库超时失败：", "配置资源数据库失败：" and the messages
// of the preparation, each followed by SQLite's text.
std::expected<ResourceDatabase, std::string> open_resource_database(const std::filesystem::path& library_dir);

// Whether the library's database file is there and this process has prepared it, so that
// `open_resource_database` on it makes and writes nothing (a poisoned set counts as not holding
// it).
bool resource_database_ready(const std::filesystem::path& library_dir);

// Files the copies that row writes have listed since the search index last took them (see
// library_database.cpp) into the index, in one step inside the caller's transaction: every
// commit of row writes calls it first, so that the index grows by one segment per transaction,
// not per row. A failure leaves the list as it was (a search re-tests the listed copies directly)
// and the caller's transaction unharmed. Nothing to do for a database without the index.
void file_pending_search_rows(sqlite3* db);

// Whether the database's search index is complete: built, with its tables, its index and its
// triggers all there (see library_database.cpp). False on any failure to tell.
bool search_index_ready(sqlite3* db);

// Test seam: while an instance lives, every connection that `open_resource_database` opens is
// handed to the observer right after the open, before anything runs on it (for example to
// install a statement trace).
class ScopedDatabaseOpenObserver {
public:
    explicit ScopedDatabaseOpenObserver(std::function<void(sqlite3*)> observer);
    ~ScopedDatabaseOpenObserver();
    ScopedDatabaseOpenObserver(const ScopedDatabaseOpenObserver&) = delete;
    ScopedDatabaseOpenObserver& operator=(const ScopedDatabaseOpenObserver&) = delete;
};

// ---------------------------------------------------------------------------------------------
// SQLite helpers.

// A prepared statement, finalised when it goes away.
class SqliteStatement {
public:
    SqliteStatement() = default;
    SqliteStatement(SqliteStatement&& other) noexcept : statement_(other.statement_) { other.statement_ = nullptr; }
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // The statement, or SQLite's error text.
    static std::expected<SqliteStatement, std::string> prepare(sqlite3* db, std::string_view sql);

    sqlite3_stmt* get() const { return statement_; }

    // Binding answers SQLite's error text on failure. Unsigned values above 2^63 - 1 are bound
    // as 2^63 - 1.
    std::expected<void, std::string> bind_text(int index, std::string_view text);
    std::expected<void, std::string> bind_int64(int index, std::int64_t value);
    std::expected<void, std::string> bind_unsigned(int index, std::uint64_t value);

    // SQLITE_ROW, SQLITE_DONE or the error code of the step.
    int step();
    // The text of a column of the current row ("" for NULL).
    std::string column_text(int column) const;

private:
    explicit SqliteStatement(sqlite3_stmt* statement) : statement_(statement) {}
    sqlite3* db() const;
    sqlite3_stmt* statement_ = nullptr;
};

// The unsigned value as a signed 64-bit integer, 2^63 - 1 for anything larger.
std::int64_t clamp_to_int64(std::uint64_t value);

// The connection's last error text.
std::string sqlite_error_text(sqlite3* db);

// Runs every statement of the text in order; SQLite's error text on the first failure.
std::expected<void, std::string> execute_batch(sqlite3* db, const char* sql);

// An open transaction, rolled back when it goes away without a successful commit (also after a
// COMMIT that failed and left it open).
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(sqlite3* db, const char* statement,
                                                         std::string_view failure_prefix) {
        if (auto begun = execute_batch(db, statement); !begun)
            return std::unexpected(std::string(failure_prefix) + begun.error());
        return Transaction(db);
    }
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        // A failed rollback leaves nothing to do: the connection is closed after it.
        if (db_ && sqlite3_get_autocommit(db_) == 0) (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    std::expected<void, std::string> commit(std::string_view failure_prefix) {
        file_pending_search_rows(db_);
        if (auto committed = execute_batch(db_, "COMMIT"); !committed)
            return std::unexpected(std::string(failure_prefix) + committed.error());
        db_ = nullptr;
        return {};
    }

private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// The indexes of resource_files and resource_tags, set aside for one large batch of row writes
// inside the caller's open transaction. Each row of resource_files goes into nearly thirty
// indexes, each entry at its own place in a tree of the library's size, so a batch that writes
// as many rows as the library holds or more is far faster written with the indexes off and each
// index built again from its sorted entries. `restore` builds every index set aside from its own
// stored definition (whatever program made it), so the library keeps exactly the indexes it had;
// a transaction that ends without it rolls the drop back with the rest.
class IndexesSetAside {
public:
    // Sets the indexes aside when `rows` writes outweigh the library: at least
    // `minimum_rows_set_aside` of them and no fewer than the rows resource_files holds (as its
    // row counts tell). Otherwise, and when the library cannot tell, nothing is set aside and
    // `restore` does nothing. SQLite's text on a failed drop (the caller's transaction then holds
    // a partial drop, which its rollback undoes).
    static std::expected<IndexesSetAside, std::string> for_batch(sqlite3* db, std::size_t rows);
    static constexpr std::size_t minimum_rows_set_aside = 256;

    IndexesSetAside(IndexesSetAside&&) noexcept = default;
    IndexesSetAside& operator=(IndexesSetAside&&) noexcept = default;

    bool active() const { return !definitions_.empty(); }
    // Builds the indexes again, in the order the schema listed them; SQLite's text on failure.
    std::expected<void, std::string> restore();

private:
    IndexesSetAside(sqlite3* db, std::vector<std::string> definitions)
        : db_(db), definitions_(std::move(definitions)) {}
    sqlite3* db_;
    std::vector<std::string> definitions_;
};

}  // namespace vantorel::library
