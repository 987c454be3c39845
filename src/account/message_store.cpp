#include "account/message_store.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "account/message_folders.hpp"
#include "account/message_rows.hpp"
#include "base/file_io.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::account {

namespace {

constexpr std::size_t max_id_bytes = 128;
constexpr std::size_t max_content_chars = 2000;
constexpr std::size_t max_images = 4;

constexpr const char* schema_batch =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "CREATE TABLE IF NOT EXISTS message_records ("
    " id TEXT PRIMARY KEY,"
    " partner_uid INTEGER NOT NULL,"
    " partner_username TEXT NOT NULL DEFAULT '',"
    " partner_role TEXT NOT NULL DEFAULT '',"
    " direction INTEGER NOT NULL,"
    " content TEXT NOT NULL DEFAULT '',"
    " images TEXT NOT NULL DEFAULT '[]',"
    " state TEXT NOT NULL DEFAULT 'sent',"
    " reported INTEGER NOT NULL DEFAULT 0,"
    " read INTEGER NOT NULL DEFAULT 1,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS message_records_partner_idx ON message_records (partner_uid, created_at);";

constexpr std::string_view selected_columns =
    "SELECT id, partner_uid, partner_username, partner_role, direction, content, images, state, reported, read, "
    "created_at FROM message_records ";

// The schema batch of each opening runs one thread at a time: switching a new file to WAL needs the
// file to itself and fails at once with "database is locked" when another connection of this
// process is setting it up too, busy handler or not.
std::mutex& schema_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool is_valid_message_id(std::string_view id) {
    if (id.empty() || id.size() > max_id_bytes) return false;
    for (const char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_';
        if (!allowed) return false;
    }
    return true;
}

bool content_too_long(std::string_view content) {
    // Characters are Unicode scalar values: 2,000 CJK characters are 6,000 bytes.
    return content.size() > max_content_chars &&
           platform::first_unicode_chars(content, max_content_chars).size() < content.size();
}

std::expected<void, std::string> check_message_record(const LocalMessageRecord& record) {
    if (!is_valid_message_id(record.id)) return std::unexpected(std::string("本地消息编号无效"));
    if (record.partner_uid < 1 || record.created_at < 1) return std::unexpected(std::string("本地消息字段无效"));
    const bool known_state = record.state == "pending" || record.state == "failed" || record.state == "sent";
    if ((record.direction != 0 && record.direction != 1) || !known_state)
        return std::unexpected(std::string("本地消息状态无效"));
    if (content_too_long(record.content) || record.images.size() > max_images)
        return std::unexpected(std::string("本地消息内容超限"));
    return {};
}

// Runs one statement that changes rows, binding the partner as ?1.
std::expected<void, std::string> change_partner_rows(std::int64_t partner_uid, std::string_view sql,
                                                     std::string_view failure_prefix) {
    if (partner_uid < 1) return std::unexpected(std::string("收件人 UID 无效"));
    auto db = open_message_database();
    if (!db) return std::unexpected(db.error());
    auto fail = [&](const std::string& cause) { return std::unexpected(std::string(failure_prefix) + cause); };
    auto statement = library::SqliteStatement::prepare(db->get(), sql);
    if (!statement) return fail(statement.error());
    if (auto bound = statement->bind_int64(1, partner_uid); !bound) return fail(bound.error());
    if (statement->step() != SQLITE_DONE) return fail(library::sqlite_error_text(db->get()));
    return {};
}

}  // namespace

std::expected<library::ResourceDatabase, std::string> open_message_database() {
    const std::filesystem::path folder = messages_directory();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(base::error_text(error));

    const std::string path = (folder / "messages.db").string();
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    library::ResourceDatabase db(raw);
    if (opened != SQLITE_OK) {
        const std::string text = raw ? library::sqlite_error_text(raw) : std::string(sqlite3_errstr(opened));
        return std::unexpected("打开本地消息数据库失败：" + text);
    }
    if (sqlite3_busy_timeout(db.get(), 5000) != SQLITE_OK)
        return std::unexpected("配置本地消息数据库超时失败：" + library::sqlite_error_text(db.get()));
    // Every connection runs the batch: synchronous NORMAL holds per connection, and a file that was
    // replaced or emptied since the last opening gets its table again.
    std::lock_guard lock(schema_mutex());
    if (auto prepared = library::execute_batch(db.get(), schema_batch); !prepared)
        return std::unexpected("初始化本地消息数据库失败：" + prepared.error());
    return db;
}

std::expected<std::vector<LocalMessageRecord>, std::string> load_message_records(std::optional<std::int64_t> partner_uid) {
    auto db = open_message_database();
    if (!db) return std::unexpected(db.error());
    const bool one_partner = partner_uid && *partner_uid > 0;
    std::string sql(selected_columns);
    sql += one_partner ? "WHERE partner_uid = ?1 ORDER BY created_at ASC, id ASC" : "ORDER BY created_at ASC, id ASC";
    auto statement = library::SqliteStatement::prepare(db->get(), sql);
    if (!statement) return std::unexpected("准备本地消息查询失败：" + statement.error());
    if (one_partner) {
        if (auto bound = statement->bind_int64(1, *partner_uid); !bound)
            return std::unexpected("查询本地消息失败：" + bound.error());
    }
    std::vector<LocalMessageRecord> records;
    for (;;) {
        const int stepped = statement->step();
        if (stepped == SQLITE_DONE) break;
        if (stepped != SQLITE_ROW) return std::unexpected("查询本地消息失败：" + library::sqlite_error_text(db->get()));
        auto record = message_record_from_row(statement->get());
        if (!record) return std::unexpected("读取本地消息失败：" + record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

std::expected<void, std::string> upsert_message_record(const LocalMessageRecord& record) {
    if (auto checked = check_message_record(record); !checked) return checked;
    // Written by the record codec, so the keys keep their declaration order (`name`, then `mime`).
    const std::string images = json::to_compact(record.images);

    auto db = open_message_database();
    if (!db) return std::unexpected(db.error());
    auto fail = [](const std::string& cause) { return std::unexpected("保存本地消息失败：" + cause); };
    auto statement = library::SqliteStatement::prepare(
        db->get(),
        "INSERT INTO message_records (id, partner_uid, partner_username, partner_role, direction, content, images, "
        "state, reported, read, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
        "ON CONFLICT(id) DO UPDATE SET partner_uid = excluded.partner_uid, "
        "partner_username = excluded.partner_username, partner_role = excluded.partner_role, "
        "direction = excluded.direction, content = excluded.content, images = excluded.images, "
        "state = excluded.state, reported = excluded.reported, read = excluded.read, "
        "created_at = excluded.created_at");
    if (!statement) return fail(statement.error());
    for (const auto& bound :
         {statement->bind_text(1, record.id), statement->bind_int64(2, record.partner_uid),
          statement->bind_text(3, record.partner_username), statement->bind_text(4, record.partner_role),
          statement->bind_int64(5, record.direction), statement->bind_text(6, record.content),
          statement->bind_text(7, images), statement->bind_text(8, record.state),
          statement->bind_int64(9, record.reported ? 1 : 0), statement->bind_int64(10, record.read ? 1 : 0),
          statement->bind_int64(11, record.created_at)}) {
        if (!bound) return fail(bound.error());
    }
    if (statement->step() != SQLITE_DONE) return fail(library::sqlite_error_text(db->get()));
    return {};
}

std::expected<void, std::string> mark_message_records_read(std::int64_t partner_uid) {
    return change_partner_rows(partner_uid, "UPDATE message_records SET read = 1 WHERE partner_uid = ?1 AND direction = 0",
                               "更新本地消息已读状态失败：");
}

std::expected<void, std::string> clear_partner_message_records(std::int64_t partner_uid) {
    return change_partner_rows(partner_uid, "DELETE FROM message_records WHERE partner_uid = ?1", "清理本地消息失败：");
}

}  // namespace vantorel::account
