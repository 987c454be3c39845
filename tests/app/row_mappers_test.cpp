/*
 * Feeds hand-made SQLite rows to the functions that turn a row into a message record, a resource
 * JSON pair or an embedding, and checks the values and the error texts. A test fills an in-memory
 * database, steps a query to its first row and passes the raw statement to a mapper while the
 * owning pointer is still alive. Untyped columns let a test store a wrong type on purpose, so both
 * outcomes of a mapper can be reached: a value, or an error naming the column.
 */
#include "account/message_rows.hpp"
#include "library/resource_json_rows.hpp"
#include "search/embedding_rows.hpp"

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vantorel;
using namespace vantorel::account;
using namespace vantorel::library;
using namespace vantorel::search;

class MemoryDatabase {
public:
    // Each :memory: connection is its own empty database, so the tests share no tables.
    MemoryDatabase() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
    ~MemoryDatabase() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        // ASSERT leaves only exec(), not the calling test, which goes on after the recorded
        // failure.
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    }
    // Runs the query to its first row and hands the statement on.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> first_row(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        // EXPECT is used because ASSERT needs a function returning void, and this one returns the
        // statement.
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        // The deleter finalizes the statement. Callers use .get() on the temporary, so it stays
        // valid until the end of the full expression, long enough for the mapper to read the row.
        return {statement, sqlite3_finalize};
    }

private:
    sqlite3* db_ = nullptr;
};

// The column order matters: the expected errors quote positions in this list, such as index 6 for
// images. The text ends at "id = " so that a test can append a quoted id.
constexpr const char* message_columns =
    "SELECT id, partner_uid, partner_username, partner_role, direction, content, images, state, reported, read, "
    "created_at FROM message_records WHERE id = ";

TEST(RowMappers, MessageRecordFromRow) {
    MemoryDatabase db;
    // Declared without column types so that each row keeps the storage types it is given.
    db.exec("CREATE TABLE message_records (id, partner_uid, partner_username, partner_role, direction, content, "
            "images, state, reported, read, created_at)");
    db.exec("INSERT INTO message_records VALUES ('m1', 42, 'kai', 'designer', 1, '你好', "
            "'[{\"name\":\"a.png\",\"mime\":\"image/png\"}]', 'sent', 2, 0, 1700000000)");
    db.exec("INSERT INTO message_records VALUES ('m2', -7, '', '', 0, 'x', 'not json', 'failed', 0, -1, 5)");
    db.exec("INSERT INTO message_records VALUES ('m3', '42', 'kai', '', 0, 'x', '[]', 'sent', 0, 0, 5)");
    db.exec("INSERT INTO message_records VALUES ('m4', 42, 'kai', '', 0, 'x', NULL, 'sent', 0, 0, 5)");
    db.exec("INSERT INTO message_records VALUES ('m5', 42, 'kai', '', 0, 'x', '[]', 'sent', 1.5, 0, 5)");

    const auto full = message_record_from_row(db.first_row(std::string(message_columns) + "'m1'").get());
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->id, "m1");
    EXPECT_EQ(full->partner_uid, 42);
    EXPECT_EQ(full->partner_username, "kai");
    EXPECT_EQ(full->partner_role, "designer");
    EXPECT_EQ(full->direction, 1);
    EXPECT_EQ(full->content, "你好");
    EXPECT_EQ(full->images, (std::vector<LocalMessageImage>{{"a.png", "image/png"}}));
    EXPECT_EQ(full->state, "sent");
    EXPECT_TRUE(full->reported);  // 2 is true
    EXPECT_FALSE(full->read);
    EXPECT_EQ(full->created_at, 1700000000);

    // Images that do not read: the record without images; -1 is true.
    const auto no_images = message_record_from_row(db.first_row(std::string(message_columns) + "'m2'").get());
    ASSERT_TRUE(no_images.has_value()) << no_images.error();
    EXPECT_TRUE(no_images->images.empty());
    EXPECT_EQ(no_images->partner_uid, -7);
    EXPECT_TRUE(no_images->read);

    struct Case {
        const char* id;
        const char* message;
    };
    // Each row has one wrong storage type: text '42' is not converted to an integer, NULL is not
    // taken as an empty list, and 1.5 is not read as a flag.
    for (const Case& c : {Case{"'m3'", "Invalid column type Text at index: 1, name: partner_uid"},
                          Case{"'m4'", "Invalid column type Null at index: 6, name: images"},
                          Case{"'m5'", "Invalid column type Real at index: 8, name: reported"}}) {
        const auto refused = message_record_from_row(db.first_row(std::string(message_columns) + c.id).get());
        ASSERT_FALSE(refused.has_value()) << c.id;
        EXPECT_EQ(refused.error(), c.message);
    }
}

TEST(RowMappers, ResourceJsonAndEmbeddingRows) {
    MemoryDatabase db;
    db.exec("CREATE TABLE t (a, b)");
    db.exec("INSERT INTO t VALUES ('r1', '{\"x\":1}')");
    db.exec("INSERT INTO t VALUES ('r2', x'00ff10')");
    // x'' is a blob of length zero, which SQLite keeps distinct from NULL.
    db.exec("INSERT INTO t VALUES ('r3', x'')");

    const auto json_row = resource_json_row(db.first_row("SELECT a, b FROM t WHERE a = 'r1'").get());
    ASSERT_TRUE(json_row.has_value());
    EXPECT_EQ(*json_row, (std::pair<std::string, std::string>{"r1", "{\"x\":1}"}));
    EXPECT_EQ(resource_json_row(db.first_row("SELECT a, b FROM t WHERE a = 'r2'").get()).error(),
              "Invalid column type Blob at index: 1, name: b");

    const auto embedding = embedding_row(db.first_row("SELECT a, b FROM t WHERE a = 'r2'").get());
    ASSERT_TRUE(embedding.has_value());
    // The leading zero byte survives, so the length does not come from a terminator.
    EXPECT_EQ(embedding->second, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
    const auto empty = embedding_row(db.first_row("SELECT a, b FROM t WHERE a = 'r3'").get());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->second.empty());
    EXPECT_EQ(embedding_row(db.first_row("SELECT a, b FROM t WHERE a = 'r1'").get()).error(),
              "Invalid column type Text at index: 1, name: b");
    // With one column selected, index 1 does not exist, which gives a different error from a wrong
    // type.
    EXPECT_EQ(embedding_row(db.first_row("SELECT a FROM t WHERE a = 'r1'").get()).error(), "Invalid column index: 1");
}

}  // namespace
