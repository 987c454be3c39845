#include "base/bulk_operation.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace vantorel::base {
namespace {

// An import and a reorganisation that overlap: the flag holds until the later one ends, whichever
// of the two ends first.
TEST(LibraryBulkOperation, OverlappingScopesHoldTheFlagUntilTheLastEnds) {
    for (const bool first_ends_first : {true, false}) {
        std::optional<LibraryBulkOperationScope> import;
        std::optional<LibraryBulkOperationScope> reorganisation;
        import.emplace();
        reorganisation.emplace();
        (first_ends_first ? import : reorganisation).reset();
        EXPECT_TRUE(library_bulk_operation_active().load()) << first_ends_first;
        (first_ends_first ? reorganisation : import).reset();
        EXPECT_FALSE(library_bulk_operation_active().load()) << first_ends_first;
    }
    {
        const LibraryBulkOperationScope outer;
        { const LibraryBulkOperationScope inner; }
        EXPECT_TRUE(library_bulk_operation_active().load());
    }
    EXPECT_FALSE(library_bulk_operation_active().load());
}

}  // namespace
}  // namespace vantorel::base
