#include "account/message_rows.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "records/json_codec.hpp"

namespace vantorel::account {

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

std::expected<std::int64_t, std::string> integer_column(sqlite3_stmt* row, int index) {
    if (auto checked = expect_column(row, index, SQLITE_INTEGER); !checked) return std::unexpected(checked.error());
    return static_cast<std::int64_t>(sqlite3_column_int64(row, index));
}
}  // namespace

std::expected<LocalMessageRecord, std::string> message_record_from_row(sqlite3_stmt* row) {
    LocalMessageRecord record;
    auto text = [&](int index, std::string& out) -> std::expected<void, std::string> {
        auto value = text_column(row, index);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    auto integer = [&](int index, std::int64_t& out) -> std::expected<void, std::string> {
        auto value = integer_column(row, index);
        if (!value) return std::unexpected(value.error());
        out = *value;
        return {};
    };
    auto flag = [&](int index, bool& out) -> std::expected<void, std::string> {
        auto value = integer_column(row, index);
        if (!value) return std::unexpected(value.error());
        out = *value != 0;
        return {};
    };
    std::string images;
    for (const auto& step : {
             text(0, record.id), integer(1, record.partner_uid), text(2, record.partner_username),
             text(3, record.partner_role), integer(4, record.direction), text(5, record.content), text(6, images),
             text(7, record.state), flag(8, record.reported), flag(9, record.read), integer(10, record.created_at)}) {
        if (!step) return std::unexpected(step.error());
    }
    if (auto parsed = json::from_text<std::vector<LocalMessageImage>>(images)) record.images = std::move(*parsed);
    return record;
}

}  // namespace vantorel::account
