/*
 * Copies the id and the record JSON out of a statement's current row, which the caller must have
 * stepped to; the JSON is not parsed here.
 */
#include "library/store/resource_json_rows.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "base/sqlite_columns.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {


std::expected<std::pair<std::string, std::string>, std::string> resource_json_row(sqlite3_stmt* row) {
    auto id = base::text_column(row, 0);
    if (!id) return std::unexpected(id.error());
    auto data = base::text_column(row, 1);
    if (!data) return std::unexpected(data.error());
    return std::pair{std::move(*id), std::move(*data)};
}

}  // namespace vantorel::library
