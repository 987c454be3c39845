// Rows of (resource id, record JSON) read from a library database.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

struct sqlite3_stmt;

namespace vantorel::library {

// (column 0 as text, column 1 as text): the (resource_id, data_json) pairs of a library.
std::expected<std::pair<std::string, std::string>, std::string> resource_json_row(sqlite3_stmt* row);

}  // namespace vantorel::library
