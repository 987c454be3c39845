/*
 * Checks that embedding_row reads the second column as raw bytes, and that a text value or a
 * missing column comes back as an error naming the index.
 */
#include "search/embedding_rows.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "support/memory_database.hpp"

namespace {

using namespace vantorel::search;
using vantorel::test::MemoryDatabase;

TEST(RowMappers, EmbeddingRow) {
    MemoryDatabase db;
    // The columns have no declared type, so SQLite keeps text as text and blobs as blobs.
    db.exec("CREATE TABLE t (a, b)");
    db.exec("INSERT INTO t VALUES ('r1', '{\"x\":1}')");
    db.exec("INSERT INTO t VALUES ('r2', x'00ff10')");
    db.exec("INSERT INTO t VALUES ('r3', x'')");

    const auto embedding = embedding_row(db.first_row("SELECT a, b FROM t WHERE a = 'r2'").get());
    ASSERT_TRUE(embedding.has_value());
    EXPECT_EQ(embedding->second, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
    // SQLite hands out a null pointer for a zero-length blob, yet the row must still yield a
    // value.
    const auto empty = embedding_row(db.first_row("SELECT a, b FROM t WHERE a = 'r3'").get());
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->second.empty());
    EXPECT_EQ(embedding_row(db.first_row("SELECT a, b FROM t WHERE a = 'r1'").get()).error(),
              "Invalid column type Text at index: 1, name: b");
    EXPECT_EQ(embedding_row(db.first_row("SELECT a FROM t WHERE a = 'r1'").get()).error(), "Invalid column index: 1");
}

}  // namespace
