#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "records/json_codec.hpp"
#include "support/library_records_fixture.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

// The category's records as every record of the library read in the store's order and then
// filtered: what the category's texts must give.
std::vector<std::string> ids_read_whole(sqlite3* db, const std::string& category) {
    std::vector<std::string> ids;
    const auto records = read_all_resource_records(db);
    EXPECT_TRUE(records) << records.error();
    for (const auto& record : records.value_or(std::vector<LocalResourceFile>{}))
        if (record.category == category) ids.push_back(record.resource_id);
    return ids;
}

// The ids of the category's texts in the order answered.
std::vector<std::string> ids_read_by_category(sqlite3* db, const std::string& category) {
    std::vector<std::string> texts;
    const auto order = read_category_record_texts(db, category, [&](std::string text) { texts.push_back(std::move(text)); });
    EXPECT_TRUE(order) << order.error();
    std::vector<std::string> ids;
    for (const std::size_t i : order.value_or(std::vector<std::size_t>{})) {
        EXPECT_LT(i, texts.size());
        if (i >= texts.size()) break;
        auto record = read_stored_record(texts[i]);
        EXPECT_TRUE(record) << texts[i];
        if (record) ids.push_back(record->resource_id);
    }
    return ids;
}

// Keys that SQLite orders in ways a plain comparison would not: letters of either case, a
// prefix, bytes above ASCII, an empty subcategory, a NUL byte, equal and far apart update times,
// ids that are prefixes of each other.
class CategoryRecordTexts : public ::testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::string> subcategories = {"", "a", "A", "b", "B", "ab", "aB", "a_", "木纹", "木纹 ",
                                                        std::string("x\0y", 3), std::string("x\0z", 3), "x", "xa", "Z", "z"};
        std::mt19937 random(9);
        std::vector<test::ResourceRow> rows;
        for (int i = 0; i < 400; ++i) {
            LocalResourceFile r;
            r.resource_id = (i % 3 == 0 ? "r" : "r-") + std::to_string(i % 7 == 0 ? i / 7 : i);
            r.title = r.resource_id;
            r.category = i % 4 == 0 ? "模型" : (i % 9 == 0 ? "模型 " : "贴图");
            r.subcategory = subcategories[random() % subcategories.size()];
            r.file_path = "/library/" + r.resource_id + ".fbx";
            r.downloaded_at = random() % 4 == 0 ? 5 : random() % 1'000'000;
            rows.push_back({r, std::nullopt});
        }
        test::write_rows(dir_.root(), rows, {.updated_at = std::nullopt, .one_transaction = true});
        db_ = open_resource_database(dir_.root()).value();
    }

    void exec(const std::string& sql) { ASSERT_TRUE(execute_batch(db_.get(), sql.c_str())) << sql; }

    test::ScratchDir dir_;
    ResourceDatabase db_;
};

TEST_F(CategoryRecordTexts, ComeInTheStoreOrderOfTheCategoryExactly) {
    for (const std::string category : {"模型", "贴图", "模型 ", "不存在"}) {
        EXPECT_EQ(ids_read_by_category(db_.get(), category), ids_read_whole(db_.get(), category)) << category;
    }
    EXPECT_FALSE(ids_read_whole(db_.get(), "贴图").empty());
}

TEST_F(CategoryRecordTexts, RowsOfOtherColumnTypesAreOrderedBySqlite) {
    // Update times stored as a real number and as text, and a subcategory stored as a blob, as an
    // older writer might have left them.
    exec("UPDATE resource_files SET updated_at = 7.5 WHERE resource_id LIKE '%5' AND category = '贴图'");
    exec("UPDATE resource_files SET updated_at = 'later' WHERE resource_id LIKE '%7' AND category = '贴图'");
    exec("UPDATE resource_files SET subcategory = x'41' WHERE resource_id LIKE '%3' AND category = '贴图'");
    EXPECT_EQ(ids_read_by_category(db_.get(), "贴图"), ids_read_whole(db_.get(), "贴图"));
}

TEST(CategoryRecordTextsFailures, AStoreWithoutItsTableAnswersTheReadMessage) {
    test::ScratchDir dir;
    auto db = open_resource_database(dir.root()).value();
    ASSERT_TRUE(execute_batch(db.get(), "DROP TABLE resource_tags; DROP TABLE visual_search_embeddings; "
                                        "DROP TABLE resource_files;"));
    const auto order = read_category_record_texts(db.get(), "模型", [](std::string) {});
    ASSERT_FALSE(order);
    EXPECT_TRUE(order.error().starts_with("读取资源索引失败：")) << order.error();
}

}  // namespace
}  // namespace vantorel::library
