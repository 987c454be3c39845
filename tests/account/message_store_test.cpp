#include "account/message_store.hpp"

#include <sqlite3.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using nlohmann::json;
using vantorel::test::CommandRunner;
using vantorel::test::ConfigSandbox;

// Each test keeps its messages in a folder of its own sandbox.
class MessageStore : public ::testing::Test {
protected:
    MessageStore() { sandbox.env().set("VANTOREL_MESSAGES_DIR", folder().string()); }

    fs::path folder() const { return sandbox.root() / "messages"; }

    static json record(const std::string& id, std::int64_t partner, std::int64_t direction, std::int64_t created_at) {
        return json{{"id", id},         {"partnerUid", partner}, {"partnerUsername", "kai"}, {"partnerRole", "designer"},
                    {"direction", direction}, {"content", "hello"}, {"images", json::array()}, {"state", "sent"},
                    {"reported", false}, {"read", false},   {"createdAt", created_at}};
    }

    platform::Answer call(const std::string& command, const json& args) const { return runner.call(command, args); }

    void upsert(const json& r) const {
        const auto answer = call("message_records_upsert", {{"record", r}});
        ASSERT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
    }

    // The ids the load answers, in its order.
    std::vector<std::string> loaded_ids(const json& args) const {
        const auto answer = call("message_records_load", args);
        EXPECT_TRUE(answer.ok) << answer.text;
        std::vector<std::string> ids;
        if (answer.ok)
            for (const auto& r : json::parse(answer.text)) ids.push_back(r.at("id").get<std::string>());
        return ids;
    }

    // Every row the query gives, each as its columns' texts joined by "|".
    std::vector<std::string> query(const std::string& sql) const {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open((folder() / "messages.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        std::vector<std::string> rows;
        while (statement && sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i > 0) row += "|";
                const auto* text = sqlite3_column_text(statement, i);
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return rows;
    }

    ConfigSandbox sandbox;
    CommandRunner runner{account::register_commands};
};

TEST_F(MessageStore, TheFirstCommandMakesTheTableTheIndexAndWal) {
    EXPECT_EQ(loaded_ids(json::object()), std::vector<std::string>{});
    EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // cid|name|type|notnull|default|pk
    EXPECT_EQ(query("PRAGMA table_info(message_records)"), (std::vector<std::string>{
                                                               "0|id|TEXT|0|NULL|1",
                                                               "1|partner_uid|INTEGER|1|NULL|0",
                                                               "2|partner_username|TEXT|1|''|0",
                                                               "3|partner_role|TEXT|1|''|0",
                                                               "4|direction|INTEGER|1|NULL|0",
                                                               "5|content|TEXT|1|''|0",
                                                               "6|images|TEXT|1|'[]'|0",
                                                               "7|state|TEXT|1|'sent'|0",
                                                               "8|reported|INTEGER|1|0|0",
                                                               "9|read|INTEGER|1|1|0",
                                                               "10|created_at|INTEGER|1|NULL|0",
                                                           }));
    EXPECT_EQ(query("PRAGMA index_info(message_records_partner_idx)"),
              (std::vector<std::string>{"0|1|partner_uid", "1|10|created_at"}));
}

// Each opening runs the whole batch: a later connection is in synchronous NORMAL too, and a
// messages.db replaced by another file (here one without the table) is set up again at once.
TEST_F(MessageStore, EveryOpeningRunsTheBatch) {
    EXPECT_EQ(loaded_ids(json::object()), std::vector<std::string>{});
    for (int opening = 0; opening < 2; ++opening) {
        auto db = account::open_message_database();
        ASSERT_TRUE(db) << db.error();
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db->get(), "PRAGMA synchronous", -1, &statement, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(statement, 0), 1) << opening;  // NORMAL
        sqlite3_finalize(statement);
    }

    const fs::path replacement = sandbox.root() / "other.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(replacement.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE unrelated (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    for (const char* side : {"messages.db-wal", "messages.db-shm"}) fs::remove(folder() / side);
    fs::rename(replacement, folder() / "messages.db");

    upsert(record("m-1", 7, 0, 100));
    EXPECT_EQ(loaded_ids(json::object()), std::vector<std::string>{"m-1"});
    EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(MessageStoreFolder, BlankVariablePutsTheDatabaseInTheConfigurationFolder) {
    ConfigSandbox sandbox;
    sandbox.env().set("VANTOREL_MESSAGES_DIR", "   ");
    const CommandRunner runner(account::register_commands);
    const auto answer = runner.call("message_records_load", json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "[]");
    EXPECT_TRUE(fs::is_regular_file(sandbox.config_dir() / "messages.db"));
}

TEST_F(MessageStore, LoadSelectsOnePartnerOrEveryoneInTimeThenIdOrder) {
    upsert(record("b", 7, 0, 20));
    upsert(record("a", 7, 1, 20));  // same time as "b": ordered by id
    upsert(record("c", 8, 0, 10));
    upsert(record("d", 7, 0, 5));
    const std::vector<std::string> everyone{"d", "c", "a", "b"};
    EXPECT_EQ(loaded_ids(json::object()), everyone);
    EXPECT_EQ(loaded_ids({{"partnerUid", nullptr}}), everyone);
    EXPECT_EQ(loaded_ids({{"partnerUid", 0}}), everyone);
    EXPECT_EQ(loaded_ids({{"partnerUid", -5}}), everyone);
    EXPECT_EQ(loaded_ids({{"partnerUid", 7}}), (std::vector<std::string>{"d", "a", "b"}));
    EXPECT_EQ(loaded_ids({{"partnerUid", 9}}), std::vector<std::string>{});
}

TEST_F(MessageStore, LoadReadsFlagsAsNonZeroAndBadImageColumnsAsNoImages) {
    upsert(record("m1", 7, 0, 1));
    for (const auto& sql : {
             "INSERT INTO message_records VALUES ('m2', 7, '', '', 0, '', '{\"x\":1}', 'sent', 2, 2, 2)",
             "INSERT INTO message_records VALUES ('m3', 7, '', '', 0, '', 'not json', 'sent', 0, 0, 3)",
             "INSERT INTO message_records VALUES ('m4', 7, '', '', 0, '', "
             "'[{\"name\":\"a.png\",\"name\":\"b.png\",\"mime\":\"image/png\"}]', 'sent', 0, 0, 4)",
             "INSERT INTO message_records VALUES ('m5', 7, '', '', 0, '', "
             "'[[\"a.png\",\"image/png\"],{\"mime\":\"image/gif\",\"name\":\"b.gif\",\"extra\":1}]', 'sent', 0, 0, 5)",
         }) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder() / "messages.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    const auto answer = call("message_records_load", {{"partnerUid", 7}});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto rows = json::parse(answer.text);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1]["images"], json::array());
    EXPECT_EQ(rows[1]["reported"], true);
    EXPECT_EQ(rows[1]["read"], true);
    EXPECT_EQ(rows[2]["images"], json::array());
    EXPECT_EQ(rows[3]["images"], json::array());  // a repeated key is an error, not the last value
    // Both forms read, other keys ignored; written back with `name` first.
    EXPECT_NE(answer.text.find(
                  R"("images":[{"name":"a.png","mime":"image/png"},{"name":"b.gif","mime":"image/gif"}])"),
              std::string::npos)
        << answer.text;
}

TEST_F(MessageStore, UpsertChecksInOrder) {
    const std::string cjk_2000 = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "字";
        return text;
    }();
    const json image{{"name", "a.png"}, {"mime", "image/png"}};
    struct Case {
        std::string name;
        std::function<void(json&)> change;
        std::string message;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"id of 128 bytes", [](json& r) { r["id"] = std::string(128, 'a'); }, ""},
        {"id of 129 bytes", [](json& r) { r["id"] = std::string(129, 'a'); }, "本地消息编号无效"},
        {"id with a dot", [](json& r) { r["id"] = "a.b"; }, "本地消息编号无效"},
        {"id with a space", [](json& r) { r["id"] = "a b"; }, "本地消息编号无效"},
        {"empty id", [](json& r) { r["id"] = ""; }, "本地消息编号无效"},
        {"id with letters, digits, - and _", [](json& r) { r["id"] = "Ab-9_z"; }, ""},
        {"partner 0", [](json& r) { r["partnerUid"] = 0; }, "本地消息字段无效"},
        {"createdAt 0", [](json& r) { r["createdAt"] = 0; }, "本地消息字段无效"},
        {"direction 2", [](json& r) { r["direction"] = 2; }, "本地消息状态无效"},
        {"direction -1", [](json& r) { r["direction"] = -1; }, "本地消息状态无效"},
        {"state Sent", [](json& r) { r["state"] = "Sent"; }, "本地消息状态无效"},
        {"state pending", [](json& r) { r["state"] = "pending"; }, ""},
        {"state failed", [](json& r) { r["state"] = "failed"; }, ""},
        {"2,000 CJK characters", [&](json& r) { r["content"] = cjk_2000; }, ""},
        {"2,001 CJK characters", [&](json& r) { r["content"] = cjk_2000 + "字"; }, "本地消息内容超限"},
        {"4 images", [&](json& r) { r["images"] = json::array({image, image, image, image}); }, ""},
        {"5 images", [&](json& r) { r["images"] = json::array({image, image, image, image, image}); },
         "本地消息内容超限"},
        {"bad id and bad partner: the id decides",
         [](json& r) {
             r["id"] = "a.b";
             r["partnerUid"] = 0;
         },
         "本地消息编号无效"},
        {"bad partner and bad state: the partner decides",
         [](json& r) {
             r["partnerUid"] = -1;
             r["state"] = "x";
         },
         "本地消息字段无效"},
        {"bad state and long content: the state decides",
         [&](json& r) {
             r["direction"] = 3;
             r["content"] = cjk_2000 + "字";
         },
         "本地消息状态无效"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json r = record("m1", 7, 0, 1);
        c.change(r);
        const auto answer = call("message_records_upsert", {{"record", r}});
        if (c.message.empty()) {
            EXPECT_TRUE(answer.ok) << answer.text;
        } else {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, c.message);
        }
    }
    // Only the accepted records were stored.
    EXPECT_EQ(loaded_ids(json::object()), (std::vector<std::string>{"Ab-9_z", std::string(128, 'a'), "m1"}));
}

TEST_F(MessageStore, UpsertReplacesEveryColumnAndStoresTextsAsGiven) {
    upsert(record("m1", 7, 0, 100));
    json second{{"id", "m1"},
                {"partnerUid", 8},
                {"partnerUsername", "  Lin  "},
                {"partnerRole", " 设计师 "},
                {"direction", 1},
                {"content", "  你好\n"},
                {"images", json::array({json{{"name", "a.png"}, {"mime", "image/png"}}})},
                {"state", "pending"},
                {"reported", true},
                {"read", true},
                {"createdAt", 50}};
    upsert(second);
    EXPECT_EQ(query("SELECT * FROM message_records"),
              std::vector<std::string>{
                  "m1|8|  Lin  | 设计师 |1|  你好\n|[{\"name\":\"a.png\",\"mime\":\"image/png\"}]|pending|1|1|50"});
    const auto answer = call("message_records_load", json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text), json::array({second}));
    // Fields come in declaration order.
    EXPECT_EQ(answer.text.substr(0, 30), R"([{"id":"m1","partnerUid":8,"pa)");
}

TEST_F(MessageStore, MarkReadAndClearTouchOnlyThePartnersRows) {
    upsert(record("in7", 7, 0, 1));
    upsert(record("out7", 7, 1, 2));
    upsert(record("in8", 8, 0, 3));
    auto answer = call("message_records_mark_read", {{"partnerUid", 7}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(query("SELECT id, read FROM message_records ORDER BY id"),
              (std::vector<std::string>{"in7|1", "in8|0", "out7|0"}));
    answer = call("message_records_mark_read", {{"partnerUid", 7}});  // nothing unread left
    EXPECT_TRUE(answer.ok) << answer.text;

    answer = call("message_records_clear_partner", {{"partnerUid", 7}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(loaded_ids(json::object()), std::vector<std::string>{"in8"});

    for (const auto* command : {"message_records_mark_read", "message_records_clear_partner"}) {
        for (const int uid : {0, -1}) {
            SCOPED_TRACE(std::string(command) + " " + std::to_string(uid));
            answer = call(command, {{"partnerUid", uid}});
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, "收件人 UID 无效");
        }
    }
    EXPECT_EQ(query("SELECT id, read FROM message_records"), std::vector<std::string>{"in8|0"});
}

TEST_F(MessageStore, TwoWritersAtOnceBothFinish) {
    std::vector<std::string> errors[2];
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < 2; ++w) {
            writers.emplace_back([w, &errors] {
                for (int i = 0; i < 500; ++i) {
                    LocalMessageRecord r{"w" + std::to_string(w) + "-" + std::to_string(i), 7 + w, "", "", 0, "x", {},
                                         "sent", false, false, i + 1};
                    if (auto stored = account::upsert_message_record(r); !stored) errors[w].push_back(stored.error());
                }
            });
        }
    }
    EXPECT_EQ(errors[0], std::vector<std::string>{});
    EXPECT_EQ(errors[1], std::vector<std::string>{});
    EXPECT_EQ(query("SELECT COUNT(*) FROM message_records"), std::vector<std::string>{"1000"});
}

TEST_F(MessageStore, AFolderThatCannotBeMadeFailsEveryCommand) {
    ConfigSandbox::write(folder(), "a file where the folder should be");
    const auto answer = call("message_records_load", json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Not a directory");
    const auto opened = account::open_message_database();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), "Not a directory");
}

TEST_F(MessageStore, AFileThatIsNoDatabaseFailsTheInitialisation) {
    ConfigSandbox::write(folder() / "messages.db", std::string(4096, 'x'));
    const auto answer = call("message_records_load", json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "初始化本地消息数据库失败：file is not a database");
}

}  // namespace
