// The local copy of the user's messages: `messages.db` in the messages folder, one table
// `message_records` with an index on (partner_uid, created_at).
//
// Every operation opens its own connection, which re-asserts WAL and synchronous NORMAL, creates
// the table and the index when missing and waits up to 5 s for a busy database; the connection is
// closed when the operation returns. Nothing is cached and no lock of our own is taken: SQLite
// serialises the writers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "library/store/library_database.hpp"
#include "records/account_records.hpp"

namespace vantorel::account {

// <messages folder>/messages.db, opened and prepared. Messages: the system's text when the folder
// cannot be made; "打开本地消息数据库失败：", "配置本地消息数据库超时失败：" and
// "初始化本地消息数据库失败：", each followed by SQLite's text.
std::expected<library::ResourceDatabase, std::string> open_message_database();

// The messages of one partner (a uid above 0) or of everyone (absent, 0 or negative), by
// `created_at`, then `id`.
std::expected<std::vector<LocalMessageRecord>, std::string> load_message_records(std::optional<std::int64_t> partner_uid);

// Checks the record ("本地消息编号无效", "本地消息字段无效", "本地消息状态无效", "本地消息内容超限",
// the first failing check decides) and inserts it, or replaces every column of the row with its id.
std::expected<void, std::string> upsert_message_record(const LocalMessageRecord& record);

// Marks the messages received from the partner as read; "收件人 UID 无效" for a uid below 1.
std::expected<void, std::string> mark_message_records_read(std::int64_t partner_uid);

// Deletes every message of the partner, both directions; "收件人 UID 无效" for a uid below 1. The
// image files the rows name stay.
std::expected<void, std::string> clear_partner_message_records(std::int64_t partner_uid);

}  // namespace vantorel::account
