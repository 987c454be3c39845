// The store's listings on a root of the root's own layout: the preparation that the programs
// install (and this test program too) lays the root out before the first read.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/library_database.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;

// EXPECT is used because ASSERT returns without a value and would not compile here. A failed open
// is therefore recorded, and the test goes on with an empty ResourceDatabase.
ResourceDatabase open_rows_or_fail(const fs::path& library) {
    auto db = open_resource_database(library);
    EXPECT_TRUE(db) << db.error();
    return db ? std::move(*db) : ResourceDatabase();
}

// Within each group the row with the larger number comes first: w2 (30) before w1 (10), then dup
// (30) before s1 (10). The id dup is stored on both sides; the shared row wins, so its title is
// listed and it stands among the shared records.
TEST(ResourceRowRead, ActiveListingPutsSharedRecordsLastAndOnce) {
    LibrarySandbox sandbox;
    auto record = [](std::string id, std::string title) {
        auto r = make_record(std::move(id));
        r.title = std::move(title);
        return r;
    };
    {
        // The block ends this handle's life before the shared database is opened and before the
        // listing reads either one.
        auto db = open_rows_or_fail(sandbox.make_workspace("blender"));
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record("w1", "workspace"), 10));
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record("dup", "workspace copy"), 20));
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record("w2", "workspace"), 30));
    }
    {
        auto db = open_rows_or_fail(sandbox.make_shared());
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record("s1", "shared"), 10));
        ASSERT_TRUE(upsert_resource_file_row(db.get(), record("dup", "shared copy"), 30));
    }
    const auto listed = list_active_resource_records();
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : listed) seen.emplace_back(r.resource_id, r.title);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"w2", "workspace"}, {"w1", "workspace"}, {"dup", "shared copy"}, {"s1", "shared"}}));
    // The listing makes sure the library layout exists.
    EXPECT_TRUE(fs::is_directory(sandbox.shared_dir() / "Library" / "HDR"));
    // The test asks the sandbox for blender and the shared folder alone, so a folder for max shows
    // that the preparation covers further workspaces.
    EXPECT_TRUE(fs::is_directory(sandbox.workspace_dir("max") / "Library" / "模型"));
}

}  // namespace
