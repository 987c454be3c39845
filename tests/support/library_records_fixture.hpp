// Resource records put into a library folder for a test or a benchmark: straight into the rows of
// its database with the program's row writer, or through its record store. Failures throw
// std::runtime_error with the program's message, so a test stops at the write that failed and a
// benchmark does not start.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "library/store/library_database.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "records/library_records.hpp"

namespace vantorel::test {

// How rows are written.
struct RowWriting {
    // The update time of every row; without one, each row's is its record's download time.
    std::optional<std::uint64_t> updated_at = 1;
    // All rows in one transaction, as an import writes them, instead of one each.
    bool one_transaction = false;
    // Drop the library's cached records and counts afterwards, so that the next read sees the rows.
    bool invalidate_caches = false;
};

// Column values that replace the ones the row writer derives from the record.
struct DerivedColumns {
    std::string renderer;
    std::string section;
    bool directory = false;
};

// A record to write, with or without columns of its own.
struct ResourceRow {
    LocalResourceFile record;
    std::optional<DerivedColumns> columns;
};

namespace detail {

inline void check(const std::expected<void, std::string>& done, std::string_view what) {
    if (!done) throw std::runtime_error(std::string(what) + ": " + done.error());
}

inline void set_columns(sqlite3* db, const std::string& resource_id, const DerivedColumns& columns) {
    auto statement = library::SqliteStatement::prepare(
        db, "UPDATE resource_files SET renderer = ?1, section = ?2, is_directory = ?3 WHERE resource_id = ?4");
    if (!statement) throw std::runtime_error("setting the columns of " + resource_id + ": " + statement.error());
    check(statement->bind_text(1, columns.renderer), "binding the renderer");
    check(statement->bind_text(2, columns.section), "binding the section");
    check(statement->bind_int64(3, columns.directory ? 1 : 0), "binding the folder flag");
    check(statement->bind_text(4, resource_id), "binding the id");
    if (statement->step() != SQLITE_DONE)
        throw std::runtime_error("setting the columns of " + resource_id + ": " + library::sqlite_error_text(db));
}

}  // namespace detail

// Writes the rows into the library folder's database (created when missing).
inline void write_rows(const std::filesystem::path& library, const std::vector<ResourceRow>& rows,
                       const RowWriting& how = {}) {
    auto db = library::open_resource_database(library);
    if (!db) throw std::runtime_error("opening the database of " + library.string() + ": " + db.error());
    if (how.one_transaction) detail::check(library::execute_batch(db->get(), "BEGIN"), "BEGIN");
    library::ResourceRowWriter writer(db->get());
    for (const auto& row : rows) {
        const std::uint64_t updated_at = how.updated_at.value_or(row.record.downloaded_at);
        detail::check(writer.upsert(row.record, updated_at),
                      "writing the row of " + row.record.resource_id);
        if (row.columns) detail::set_columns(db->get(), row.record.resource_id, *row.columns);
    }
    if (how.one_transaction) {
        // As the library's own commits do: the rows' copies into the search index at once.
        library::file_pending_search_rows(db->get());
        detail::check(library::execute_batch(db->get(), "COMMIT"), "COMMIT");
    }
    if (how.invalidate_caches) library::invalidate_library_caches(library);
}

// The same for records whose columns are the derived ones.
inline void write_records(const std::filesystem::path& library, const std::vector<LocalResourceFile>& records,
                          const RowWriting& how = {}) {
    std::vector<ResourceRow> rows;
    rows.reserve(records.size());
    for (const auto& record : records) rows.push_back({record, std::nullopt});
    write_rows(library, rows, how);
}

// Through the record store: inserts or updates each record in the library folder.
inline void store_records(const std::filesystem::path& library, const std::vector<LocalResourceFile>& records) {
    detail::check(library::store_resource_records(library, records), "storing records in " + library.string());
}

// Through the record store: each record into the active workspace's library or the shared one.
inline void save_records_by_library(const std::vector<LocalResourceFile>& records) {
    detail::check(library::save_resource_records_by_library(records), "saving records by library");
}

}  // namespace vantorel::test
