// Which resources have a vector row filed under a category and model version.
//
// Asking vec0 itself ("… WHERE category = ? AND model_version = ?") reads the two metadata values
// of every row one at a time, about 6 s at 100,000 rows. The rows are kept in plain shadow tables
// whose layout is fixed by the sqlite-vec release that created the table; for the release this
// program ships, they are read directly in one pass, and any other release (or a layout that does
// not look as expected) is answered by the vec0 statement.
#pragma once

#include <sqlite3.h>

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vantorel::search {

// The ids of the rows of `visual_search_vectors` whose category and model version are the given
// ones. The SQLite text on failure.
std::expected<std::unordered_set<std::string>, std::string> vector_rows_filed_under(sqlite3* db,
                                                                                    std::string_view category,
                                                                                    std::string_view model_version);

// The same answer from the vec0 statement alone.
std::expected<std::unordered_set<std::string>, std::string> vector_rows_filed_under_by_statement(
    sqlite3* db, std::string_view category, std::string_view model_version);

}  // namespace vantorel::search
