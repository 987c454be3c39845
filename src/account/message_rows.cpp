#include "account/message_rows.hpp"

#include <sqlite3.h>

#include <string_view>

#include <fmt/format.h>

#include "base/sqlite_columns.hpp"
#include "records/json_codec.hpp"

namespace vantorel::account {


std::expected<LocalMessageRecord, std::string> message_record_from_row(sqlite3_stmt* row) {
    LocalMessageRecord record;
    auto text = [&](int index, std::string& out) -> std::expected<void, std::string> {
        auto value = base::text_column(row, index);
        if (!value) return std::unexpected(value.error());
        out = std::move(*value);
        return {};
    };
    auto integer = [&](int index, std::int64_t& out) -> std::expected<void, std::string> {
        auto value = base::integer_column(row, index);
        if (!value) return std::unexpected(value.error());
        out = *value;
        return {};
    };
    auto flag = [&](int index, bool& out) -> std::expected<void, std::string> {
        auto value = base::integer_column(row, index);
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
