#include "search/embedding_rows.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "records/json_codec.hpp"

namespace vantorel::search {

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

// The column's storage type when the index exists and the type is the wanted one.
std::expected<void, std::string> expect_column(sqlite3_stmt* row, int index, int wanted) {
    if (index >= sqlite3_column_count(row)) return std::unexpected(fmt::format("Invalid column index: {}", index));
    const int type = sqlite3_column_type(row, index);
    if (type == wanted) return {};
    const char* name = sqlite3_column_name(row, index);
    return std::unexpected(fmt::format("Invalid column type {} at index: {}, name: {}", storage_type_name(type), index,
                                       name ? name : ""));
}

std::expected<std::string, std::string> text_column(sqlite3_stmt* row, int index) {
    if (auto checked = expect_column(row, index, SQLITE_TEXT); !checked) return std::unexpected(checked.error());
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
    std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, index)));
    if (!base::is_valid_utf8(text))
        return std::unexpected(fmt::format("Conversion error from type Text at index: {}, {}", index,
                                           base::invalid_utf8_error_text()));
    return text;
}

std::expected<std::vector<std::uint8_t>, std::string> blob_column(sqlite3_stmt* row, int index) {
    if (auto checked = expect_column(row, index, SQLITE_BLOB); !checked) return std::unexpected(checked.error());
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, index));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
    return bytes ? std::vector<std::uint8_t>(bytes, bytes + size) : std::vector<std::uint8_t>();
}
}  // namespace

std::expected<std::pair<std::string, std::vector<std::uint8_t>>, std::string> embedding_row(sqlite3_stmt* row) {
    auto id = text_column(row, 0);
    if (!id) return std::unexpected(id.error());
    auto embedding = blob_column(row, 1);
    if (!embedding) return std::unexpected(embedding.error());
    return std::pair{std::move(*id), std::move(*embedding)};
}

}  // namespace vantorel::search
