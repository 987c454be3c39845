// Rows of the message database turned into records. Columns are read by position; each column's
// storage type is checked, and a column of another type fails the row with the database
// interface's text ("Invalid column type Text at index: 1, name: partner_uid").
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "records/account_records.hpp"

struct sqlite3_stmt;

namespace vantorel::account {

// A row of `message_records` selected as id, partner_uid, partner_username, partner_role,
// direction, content, images, state, reported, read, created_at. `images` is a text holding a
// JSON list of images; a text that does not read gives no images. Any non-zero integer of
// `reported` and `read` is true.
std::expected<LocalMessageRecord, std::string> message_record_from_row(sqlite3_stmt* row);

}  // namespace vantorel::account
