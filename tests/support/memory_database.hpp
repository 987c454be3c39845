// An in-memory SQLite database for the tests of the row mappers: statements run directly and
// queries stopped at their first row.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace vantorel::test {

class MemoryDatabase {
public:
    MemoryDatabase() { EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK); }
    ~MemoryDatabase() { sqlite3_close(db_); }
    MemoryDatabase(const MemoryDatabase&) = delete;
    MemoryDatabase& operator=(const MemoryDatabase&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    }
    // Runs the query to its first row and hands the statement on.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> first_row(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_ROW);
        return {statement, sqlite3_finalize};
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace vantorel::test
