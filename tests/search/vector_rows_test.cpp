/*
 * Checks that the fast lookup of vector rows by category and model version gives the same answer
 * as the plain statement. One test fills a scratch database, deletes and refiles some rows, and
 * compares both lookups for each pairing of category and version. The comparison then runs again
 * after the recorded vec0 release has been changed, so both passes must meet the same
 * expectations.
 */
#include "search/vector_rows.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "library/store/library_database.hpp"
#include "search/embedding_cache.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::search {
namespace {

// Rows spread over several chunks, with texts that agree in length and in their first 12 bytes
// (where the shadow tables keep only a prefix), some deleted and some moved.
TEST(VectorRowsFiledUnder, AnswersWhatTheVec0StatementAnswers) {
    test::ScratchDir dir;
    auto db = library::open_resource_database(dir.root());
    ASSERT_TRUE(db) << db.error();
    // The two long names are 30 bytes each in UTF-8 and differ only in the last character, so a
    // match on length and prefix alone would mix them up.
    const std::vector<std::string> categories = {"模型", "一个很长的分类名称甲", "一个很长的分类名称乙", "HDRI"};
    const std::vector<std::string> versions = {"clip-vit-b32-vision-1", "clip-vit-b32-vision-2", "old"};

    auto insert = library::SqliteStatement::prepare(
        db->get(), "INSERT INTO visual_search_vectors (resource_id, embedding, category, model_version) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(insert) << insert.error();
    const auto blob = encode_embedding_blob(std::vector<float>(embedding_dimensions, 0.0441941738f));
    // The fixed seed files the rows the same way on each run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    ASSERT_TRUE(library::execute_batch(db->get(), "BEGIN"));
    for (int i = 0; i < 2'600; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        sqlite3_reset(insert->get());
        ASSERT_TRUE(insert->bind_text(1, "res-" + std::to_string(i)));
        ASSERT_EQ(sqlite3_bind_blob(insert->get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT),
                  SQLITE_OK);
        ASSERT_TRUE(insert->bind_text(3, categories[random() % categories.size()]));
        ASSERT_TRUE(insert->bind_text(4, versions[random() % versions.size()]));
        ASSERT_EQ(insert->step(), SQLITE_DONE) << library::sqlite_error_text(db->get());
    }
    ASSERT_TRUE(library::execute_batch(db->get(), "COMMIT"));
    ASSERT_TRUE(library::execute_batch(
        db->get(), "DELETE FROM visual_search_vectors WHERE resource_id IN ('res-0', 'res-5', 'res-1500', 'res-2599')"));
    // A deleted row filed again lands in a later slot.
    sqlite3_reset(insert->get());
    ASSERT_TRUE(insert->bind_text(1, "res-5"));
    ASSERT_EQ(sqlite3_bind_blob(insert->get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_TRUE(insert->bind_text(3, "一个很长的分类名称甲"));
    ASSERT_TRUE(insert->bind_text(4, "clip-vit-b32-vision-1"));
    ASSERT_EQ(insert->step(), SQLITE_DONE);

    // An ASSERT in here leaves only the lambda, so the later steps of the test still run after a
    // failed pass.
    auto compare_all = [&] {
        for (const auto& category : categories)
            for (const auto& version : versions) {
                SCOPED_TRACE(category + " / " + version);
                const auto fast = vector_rows_filed_under(db->get(), category, version);
                const auto plain = vector_rows_filed_under_by_statement(db->get(), category, version);
                ASSERT_TRUE(fast) << fast.error();
                ASSERT_TRUE(plain) << plain.error();
                // Without this, two lookups that both found nothing would count as agreeing.
                EXPECT_FALSE(plain->empty());
                EXPECT_EQ(*fast, *plain);
            }
        // This name was never filed, yet has the length and first 12 bytes of two that were.
        const auto none = vector_rows_filed_under(db->get(), "一个很长的分类名称丙", "clip-vit-b32-vision-1");
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty());
    };
    compare_all();
    EXPECT_TRUE(vector_rows_filed_under(db->get(), "一个很长的分类名称甲", "clip-vit-b32-vision-1")->contains("res-5"));

    // Tables written by another sqlite-vec release are asked through vec0 itself.
    ASSERT_TRUE(library::execute_batch(
        db->get(), "UPDATE visual_search_vectors_info SET value = 'v9.9.9' WHERE key = 'CREATE_VERSION'"));
    compare_all();
}

}  // namespace
}  // namespace vantorel::search
