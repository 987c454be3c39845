// Columns of a database row read by position. Each checks the column's storage type, and a
// column of another type fails the row with the database interface's text ("Invalid column type
// Text at index: 1, name: partner_uid").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace vantorel::base {

// Nothing when the column exists and has the wanted storage type (SQLITE_TEXT, …).
std::expected<void, std::string> expect_column(sqlite3_stmt* row, int index, int wanted);
// A text column, which must be valid UTF-8.
std::expected<std::string, std::string> text_column(sqlite3_stmt* row, int index);
std::expected<std::int64_t, std::string> integer_column(sqlite3_stmt* row, int index);
std::expected<std::vector<std::uint8_t>, std::string> blob_column(sqlite3_stmt* row, int index);

}  // namespace vantorel::base
