#include "account/message_rows.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_database.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::account;
using vantorel::test::MemoryDatabase;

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
    for (const Case& c : {Case{"'m3'", "Invalid column type Text at index: 1, name: partner_uid"},
                          Case{"'m4'", "Invalid column type Null at index: 6, name: images"},
                          Case{"'m5'", "Invalid column type Real at index: 8, name: reported"}}) {
        const auto refused = message_record_from_row(db.first_row(std::string(message_columns) + c.id).get());
        ASSERT_FALSE(refused.has_value()) << c.id;
        EXPECT_EQ(refused.error(), c.message);
    }
}

}  // namespace
