/*
 * Checks how the paths of two rendered images reach the stored record of a resource. Sandbox
 * libraries are filled with records, store_render_previews_in_record is called with a record
 * prepared by the test, and the libraries are then read again to see which copy changed. The
 * prepared record carries an id and a file path, and both must fit the stored one. The last test
 * covers a library lock that can no longer be taken.
 */
#include "preview/render_record_update.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "library/library_db_support.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/resource_rows.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using vantorel::test::LibrarySandbox;
using vantorel::test::make_record;
using vantorel::test::write_records;

// A read without a result becomes nullopt, so two stored states can be compared as whole
// optionals. Callers that use the arrow directly rely on the record having been written before.
std::optional<LocalResourceFile> stored_render_record(const fs::path& library, const std::string& id) {
    auto record = library::read_resource_record(library, id);
    if (!record) return std::nullopt;
    return *record;
}

// The file path is set explicitly because the call under test refuses a record whose stored path
// differs from the prepared one.
LocalResourceFile render_record_at(const std::string& id, const fs::path& file) {
    auto record = make_record(id);
    record.file_path = file.string();
    return record;
}

TEST(StoreRenderPreviewsInRecord, UpdatesTheActiveLibraryFirstThenTheSharedOne) {
    LibrarySandbox sandbox;
    const auto active = sandbox.make_workspace("blender");
    const auto shared = sandbox.make_shared();
    const auto file = active / "chair.blend";
    write_records(active, {render_record_at("both", file)});
    write_records(shared, {render_record_at("both", file), render_record_at("shared-only", file)});

    ASSERT_TRUE(preview::store_render_previews_in_record(render_record_at("both", file), "/r/t.jpg", "/r/p.jpg"));
    EXPECT_EQ(stored_render_record(active, "both")->render_thumbnail_path, "/r/t.jpg");
    EXPECT_EQ(stored_render_record(active, "both")->render_preview_path, "/r/p.jpg");
    // The same id and path exist in the shared library too, yet that copy keeps its empty
    // thumbnail path: one call changes one library.
    EXPECT_EQ(stored_render_record(shared, "both")->render_thumbnail_path, "");

    // This id is missing from the active library, so the call goes on to the shared one instead of
    // failing.
    ASSERT_TRUE(preview::store_render_previews_in_record(render_record_at("shared-only", file), "/s/t.jpg", "/s/p.png"));
    EXPECT_EQ(stored_render_record(shared, "shared-only")->render_preview_path, "/s/p.png");
}

TEST(StoreRenderPreviewsInRecord, RefusesAMovedFileAndAnUnknownId) {
    LibrarySandbox sandbox;
    const auto active = sandbox.make_workspace("blender");
    sandbox.make_shared();
    const auto prepared = render_record_at("chair", active / "chair.blend");
    write_records(active, {render_record_at("chair", active / "moved" / "chair.blend")});
    // The whole record is kept, not just its image paths, so a refusal that altered another
    // compared field would show up below.
    const auto before = stored_render_record(active, "chair");

    const auto moved = preview::store_render_previews_in_record(prepared, "/t.jpg", "/p.jpg");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "渲染期间资源位置发生变化，请重新加入渲染队列");
    EXPECT_EQ(stored_render_record(active, "chair"), before);

    // An id found in neither library gets a message of its own, distinct from the one for a
    // changed path.
    const auto unknown = preview::store_render_previews_in_record(render_record_at("nobody", active / "x"), "/t", "/p");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "资源不存在或已被移动");
}

// The child reports through its exit code: 0 means that the call gave the busy message and left
// the stored thumbnail path empty. std::_Exit ends the child at once, without running the
// sandbox's destructor.
TEST(StoreRenderPreviewsInRecord, PoisonedLibraryLock) {
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(
        {
            LibrarySandbox sandbox;
            const auto active = sandbox.make_workspace("blender");
            const auto record = render_record_at("chair", active / "chair.blend");
            write_records(active, {record});
            library::resource_library_lock().poison_for_test();
            const auto answer = preview::store_render_previews_in_record(record, "/t.jpg", "/p.jpg");
            const bool refused = !answer && answer.error() == "本地资源缓存正在更新" &&
                                 stored_render_record(active, "chair")->render_thumbnail_path.empty();
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
