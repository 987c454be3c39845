/*
 * Checks that registering the sqlite-vec entry point reaches connections opened later, and that a
 * failed load reports a readable text. Registration acts on the whole process, so the first test
 * registers before it opens a database. The helpers turn a handle, a query or a statement into
 * values that the assertions can print.
 */
#include "base/sqlite_vec.hpp"

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::base;

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open_memory() {
    sqlite3* raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    // The handle goes into Db even when the open failed, because SQLite can hand out a handle with
    // an error and it still has to be closed.
    return Db(raw);
}

// The first column of the first row, or the error text.
std::string query_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
    std::string text;
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        const auto* p = sqlite3_column_text(stmt, 0);
        // A NULL column gives an empty string. The copy must be made before sqlite3_finalize,
        // which frees the column's buffer.
        text = p ? reinterpret_cast<const char*>(p) : "";
    } else if (rc != SQLITE_DONE) {
        text = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return text;
}

bool exec(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    // The message is copied before it is freed. sqlite3_free ignores null, so success needs no
    // branch of its own.
    error = message ? message : "";
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

TEST(SqliteVecRegistration, EveryConnectionOpenedAfterwardsOffersVec0) {
    const auto& registration = ensure_sqlite_vec_registered();
    ASSERT_FALSE(registration.load_failure) << *registration.load_failure;
    EXPECT_EQ(&registration, &ensure_sqlite_vec_registered());

    // Registering the same entry point again changes nothing.
    const auto again = register_sqlite_vec({std::filesystem::path(VANTOREL_BIN_DIR) / "vec0.so"});
    EXPECT_FALSE(again.load_failure);

    // Two separate in-memory databases show that the first connection does not use the
    // registration up.
    for (int connection = 0; connection < 2; ++connection) {
        auto db = open_memory();
        EXPECT_TRUE(query_text(db.get(), "select vec_version()").starts_with("v"));
        std::string error;
        const char* create = "create virtual table vectors using vec0(embedding float[4] distance_metric=cosine)";
        const char* insert = "insert into vectors(rowid, embedding) values (1, '[1, 0, 0, 0]'), (2, '[0, 1, 0, 0]')";
        ASSERT_TRUE(exec(db.get(), create, error)) << error;
        ASSERT_TRUE(exec(db.get(), insert, error)) << error;
        // The query's cosine with row 1 is about 0.99 and with row 2 about 0.11, so k = 1 must
        // return rowid 1.
        EXPECT_EQ(query_text(db.get(),
                             "select rowid from vectors where embedding match '[0.9, 0.1, 0, 0]' and k = 1"),
                  "1");
    }
}

TEST(SqliteVecRegistration, ALibraryThatCannotBeLoadedLeavesItsText) {
    vantorel::test::ScratchDir scratch;
    const auto not_a_library = scratch.write("vec0.so", "not an ELF file");
    const std::filesystem::path cases[] = {scratch / "missing" / "vec0.so", not_a_library};
    for (const auto& candidate : cases) {
        SCOPED_TRACE(candidate.string());
        const auto registration = register_sqlite_vec({candidate});
        ASSERT_TRUE(registration.load_failure);
        EXPECT_TRUE(registration.load_failure->starts_with("无法加载 sqlite-vec 扩展："))
            << *registration.load_failure;
        EXPECT_NE(registration.load_failure->find(candidate.string()), std::string::npos) << *registration.load_failure;
    }
    // An empty candidate list loads nothing, and that counts as a failure too.
    EXPECT_TRUE(register_sqlite_vec({}).load_failure);
}

}  // namespace
