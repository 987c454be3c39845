/*
 * Copies the statement's current row into an id and its embedding bytes; the first column that
 * fails to read ends the work, and its error is passed on unchanged.
 */
#include "search/embedding_rows.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "base/sqlite_columns.hpp"
#include "records/json_codec.hpp"

namespace vantorel::search {


std::expected<std::pair<std::string, std::vector<std::uint8_t>>, std::string> embedding_row(sqlite3_stmt* row) {
    auto id = base::text_column(row, 0);
    if (!id) return std::unexpected(id.error());
    auto embedding = base::blob_column(row, 1);
    if (!embedding) return std::unexpected(embedding.error());
    return std::pair{std::move(*id), std::move(*embedding)};
}

}  // namespace vantorel::search
