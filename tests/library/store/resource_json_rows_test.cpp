/*
 * Checks that a row of two text columns becomes a pair of strings, and that a blob in the second
 * column gives an error with its type, zero-based index and column name.
 */
#include "library/store/resource_json_rows.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/memory_database.hpp"

namespace {

using namespace vantorel::library;
using vantorel::test::MemoryDatabase;

TEST(RowMappers, ResourceJsonRow) {
    MemoryDatabase db;
    // Columns without a type keep the blob as a blob.
    db.exec("CREATE TABLE t (a, b)");
    db.exec("INSERT INTO t VALUES ('r1', '{\"x\":1}')");
    db.exec("INSERT INTO t VALUES ('r2', x'00ff10')");

    const auto json_row = resource_json_row(db.first_row("SELECT a, b FROM t WHERE a = 'r1'").get());
    ASSERT_TRUE(json_row.has_value());
    EXPECT_EQ(*json_row, (std::pair<std::string, std::string>{"r1", "{\"x\":1}"}));
    EXPECT_EQ(resource_json_row(db.first_row("SELECT a, b FROM t WHERE a = 'r2'").get()).error(),
              "Invalid column type Blob at index: 1, name: b");
}

}  // namespace
