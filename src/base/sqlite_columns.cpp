/*
 * Reads typed values out of the current row of a SQLite statement. Each reader first runs the same
 * type check and passes its error on, and only then fetches the value, copying text and blobs so
 * that the result outlives the row. Nothing here steps or resets the statement.
 */
#include "base/sqlite_columns.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "base/file_utils.hpp"

namespace vantorel::base {

namespace {

std::string_view storage_type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

}  // namespace

std::expected<void, std::string> expect_column(sqlite3_stmt* row, int index, int wanted) {
    if (index >= sqlite3_column_count(row)) return std::unexpected(fmt::format("Invalid column index: {}", index));
    // The stored type is read before any value accessor, because SQLite's accessors convert: a
    // NULL read as an integer would come back as 0, and the reported type is undefined after a
    // conversion.
    const int type = sqlite3_column_type(row, index);
    if (type == wanted) return {};
    const char* name = sqlite3_column_name(row, index);
    return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", storage_type_name(type), index,
                                       name ? name : ""));
}

std::expected<std::string, std::string> text_column(sqlite3_stmt* row, int index) {
    if (auto checked = expect_column(row, index, SQLITE_TEXT); !checked) return std::unexpected(checked.error());
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
    // The byte count is asked for after the text, so it measures the UTF-8 form; building from it
    // keeps embedded zero bytes.
    std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, index)));
    if (!is_valid_utf8(text))
        return std::unexpected(fmt::format("Conversion error from type Text at index: {}, {}", index,
                                           invalid_utf8_error_text()));
    return text;
}

std::expected<std::int64_t, std::string> integer_column(sqlite3_stmt* row, int index) {
    if (auto checked = expect_column(row, index, SQLITE_INTEGER); !checked) return std::unexpected(checked.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(row, index));
}

std::expected<std::vector<std::uint8_t>, std::string> blob_column(sqlite3_stmt* row, int index) {
    if (auto checked = expect_column(row, index, SQLITE_BLOB); !checked) return std::unexpected(checked.error());
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
    // SQLite gives a null pointer for a zero-length blob, which is a valid empty value here.
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>();
}

}  // namespace vantorel::base
