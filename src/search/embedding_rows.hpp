// Rows of (resource id, embedding bytes) read from the visual search cache.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

struct sqlite3_stmt;

namespace vantorel::search {

// (column 0 as text, column 1 as bytes): the cached (resource_id, embedding) pairs.
std::expected<std::pair<std::string, std::vector<std::uint8_t>>, std::string> embedding_row(sqlite3_stmt* row);

}  // namespace vantorel::search
