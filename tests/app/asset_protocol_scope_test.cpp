/*
 * Runs the pass that lets a headless shell serve the data folder, the message image folder and the
 * places that library records link to. Tests prepare folders and records in a sandbox, run the
 * pass, then compare the lists in the shell's scope, the text on standard error or the returned
 * error. The pass takes the data folder first, then the message images, then the libraries. A
 * failure in the first two ends it, while a refused linked path is reported and skipped. Tests
 * that need an empty scope for a second scenario replace the shell.
 */
#include "app/asset_protocol_scope.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_operations.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using vantorel::test::store_records;
using Paths = std::vector<fs::path>;

// Holds one sandbox and one shell per test. The helpers that create folders and files return the
// path they were given, so records can be filled in and paths created in one expression.
class AssetProtocolScope : public ::testing::Test {
protected:
    AssetProtocolScope() {
        // The pass fails without the data folder, so it is made here; the test for that failure
        // removes it again.
        fs::create_directories(data_dir());
        // A value inherited from the user's environment would move the image folder away from
        // where images_dir() looks.
        sandbox_.config().env().unset("VANTOREL_MESSAGES_DIR");
    }
    // Shuts down the shell held at the end; a test that replaces shell_ has to shut down the
    // earlier one itself.
    ~AssetProtocolScope() override { shell_->shutdown(); }

    fs::path data_dir() const { return sandbox_.library_root() / "vantorel"; }
    fs::path images_dir() { return sandbox_.config().config_dir() / "message-images"; }
    // Linked resources live outside the library root.
    fs::path outside(const std::string& relative) { return sandbox_.config().root() / "linked" / relative; }

    fs::path folder(const fs::path& path) {
        fs::create_directories(path);
        return path;
    }
    fs::path file(const fs::path& path) {
        test::ConfigSandbox::write(path, "x");
        return path;
    }

    // A linked model (its preview paths are kept as given).
    static LocalResourceFile linked(const std::string& id) {
        // The id doubles as the title; path fields are left for the caller to fill in.
        LocalResourceFile record;
        record.resource_id = id;
        record.title = id;
        record.category = "模型";
        record.asset_type = "model";
        record.import_mode = "link";
        return record;
    }

    // Resolves expected paths to the form the scope lists them in, with links followed. It throws
    // for a path that does not exist, so it also proves that the folder is there. The order is
    // kept and counts in the comparisons.
    static Paths canonical(Paths paths) {
        for (auto& path : paths) path = fs::canonical(path);
        return paths;
    }

    platform::AssetScope& scope() { return shell_->asset_scope(); }

    std::expected<void, std::string> run() { return app::allow_library_assets_in_scope(*shell_); }

    // Runs the pass and answers what it wrote to the standard error stream.
    std::string run_capturing_stderr() {
        // Capturing is global to the process and must be ended by the matching Get call before
        // another capture starts. The result is checked only after that, so a failure message is
        // not swallowed.
        testing::internal::CaptureStderr();
        auto done = run();
        std::string written = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(done) << done.error();
        return written;
    }

    // Members are built in this order, so the sandbox is in place before the shell is created, and
    // it is destroyed after the shell.
    test::LibrarySandbox sandbox_{"blender"};
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create();
};

TEST_F(AssetProtocolScope, WithoutLibrariesOnlyTheDataAndMessageFoldersAreAllowed) {
    ASSERT_TRUE(run());
    // The test never creates the image folder, so the pass must have done it.
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir()}));
    EXPECT_TRUE(scope().allowed_files().empty());

    // A second pass changes nothing.
    ASSERT_TRUE(run());
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir()}));
}

TEST_F(AssetProtocolScope, EachFolderOnceAndOuterFoldersCoverInnerOnes) {
    const fs::path shared_folder = folder(outside("one"));
    const fs::path outer = folder(outside("outer"));
    const fs::path inner = folder(outside("outer/inner"));
    // a and b share a folder, c lies in the inner folder, and d names the outer one through its
    // origin path alone.
    LocalResourceFile a = linked("a");
    a.file_path = file(shared_folder / "a.obj").string();
    a.asset_directory = shared_folder.string();
    LocalResourceFile b = linked("b");
    b.file_path = file(shared_folder / "b.obj").string();
    b.asset_directory = "  " + shared_folder.string() + "/ ";  // the same folder, written differently
    LocalResourceFile c = linked("c");
    c.file_path = file(inner / "c.obj").string();
    c.asset_directory = inner.string();
    c.preview_path = file(inner / "c.jpg").string();
    LocalResourceFile d = linked("d");
    d.origin_path = outer.string();
    // c comes before d on purpose: the inner folder must be left out even though its record is met
    // before the one naming the outer folder.
    store_records(sandbox_.workspace_dir("blender"), {a, b, c, d});

    const std::string written = run_capturing_stderr();
    EXPECT_EQ(written, "");
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir(), shared_folder, outer}));
    EXPECT_TRUE(scope().allowed_files().empty());  // every file lies in an allowed folder

    // The shared folder is tried once only; its refusal leaves the files in it to single allows.
    shell_->shutdown();
    // A new shell starts with an empty scope, and the refusal has to be registered before the pass
    // runs.
    shell_ = platform::headless::HeadlessShell::create();
    scope().refuse_path_for_test(shared_folder, "refused by the shell");
    const std::string refused = run_capturing_stderr();
    // One line for two records shows that the folder was not tried again for b.
    EXPECT_EQ(refused, "[Vantorel assets] unable to allow linked directory " + shared_folder.string() +
                           ": refused by the shell\n");
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir(), outer}));
    // The files of c need no single allow, because the outer folder still covers them.
    EXPECT_EQ(scope().allowed_files(), canonical({a.file_path, b.file_path}));
}

TEST_F(AssetProtocolScope, SingleFilesOutsideTheDataFolderAndAllowedFolders) {
    const fs::path linked_folder = folder(outside("folder"));
    LocalResourceFile in_folder = linked("in-folder");
    // A file path that names a folder allows that whole folder, which then covers the preview
    // inside it.
    in_folder.file_path = linked_folder.string();
    in_folder.preview_path = file(linked_folder / "preview.jpg").string();
    LocalResourceFile single = linked("single");
    single.file_path = file(outside("solo/model.obj")).string();  // a file: never a folder candidate
    // Already covered by the data folder, so it must not appear among the single files.
    single.preview_path = file(data_dir() / "shared" / "temp" / "p.jpg").string();
    // Surrounding spaces are trimmed before the path is used; the expected list below has the path
    // without them.
    single.thumbnail_path = " " + file(outside("elsewhere/thumb.jpg")).string() + " ";
    // A missing file and a folder in the blend path are both passed over without a report, as the
    // empty error output shows.
    single.render_preview_path = outside("elsewhere/missing.jpg").string();
    single.blend_path = folder(outside("not-a-file.blend")).string();
    // Blank paths count as not given. Read as relative paths, they could otherwise point at the
    // working folder.
    LocalResourceFile blank = linked("blank");
    blank.file_path = "   ";
    blank.asset_directory = " ";
    blank.origin_path = "";
    blank.preview_path = "\t";
    store_records(sandbox_.shared_dir(), {in_folder, single, blank});

    EXPECT_EQ(run_capturing_stderr(), "");
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir(), linked_folder}));
    EXPECT_EQ(scope().allowed_files(), canonical({single.file_path, outside("elsewhere/thumb.jpg")}));
    // Allowing one file does not open up its neighbours.
    EXPECT_FALSE(scope().is_allowed(outside("solo/other.obj")));
}

TEST_F(AssetProtocolScope, RefusedFileIsReportedAndThePassGoesOn) {
    LocalResourceFile first = linked("first");
    first.file_path = file(outside("a/first.obj")).string();
    LocalResourceFile second = linked("second");
    second.file_path = file(outside("b/second.obj")).string();
    store_records(sandbox_.workspace_dir("max"), {first, second});
    // Refuses the first of two records, so the second proves that the pass continues.
    scope().refuse_path_for_test(first.file_path, "no");

    EXPECT_EQ(run_capturing_stderr(), "[Vantorel assets] unable to allow linked file " + first.file_path + ": no\n");
    EXPECT_EQ(scope().allowed_files(), canonical({second.file_path}));
}

TEST_F(AssetProtocolScope, UnreadableDatabaseFallsBackToTheLegacyList) {
    const fs::path legacy_folder = folder(outside("legacy"));
    LocalResourceFile record = linked("legacy");
    record.asset_directory = legacy_folder.string();
    test::LibrarySandbox::write_legacy_index(sandbox_.shared_dir(), {record});
    // The legacy list lies beside the unusable database, and the fallback to it happens without a
    // message.
    fs::create_directories(sandbox_.shared_dir() / "records" / "library.db");  // a folder: cannot be opened

    EXPECT_EQ(run_capturing_stderr(), "");
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir(), legacy_folder}));
}

TEST_F(AssetProtocolScope, MessageFolderFailuresEndThePassBeforeAnyLibrary) {
    const fs::path linked_folder = folder(outside("folder"));
    LocalResourceFile record = linked("r");
    record.asset_directory = linked_folder.string();
    // The linked folder would be allowed if a library were reached; it has to stay out of the
    // scope in both failures below.
    test::LibrarySandbox::write_legacy_index(sandbox_.workspace_dir("blender"), {record});

    // Refused by the shell.
    folder(images_dir());
    scope().refuse_path_for_test(images_dir(), "protocol closed");
    auto refused = run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "无法授权本地消息图片目录 " + images_dir().string() + "：protocol closed");

    // A file where the folder should be: the system's text.
    shell_->shutdown();
    shell_ = platform::headless::HeadlessShell::create();
    // The folder made for the first failure has to go before a file can take its name.
    fs::remove_all(images_dir());
    file(images_dir());
    // Takes the expected text from the same kind of failure, so the test does not depend on the
    // system's wording.
    const std::string system_text = base::ensure_dir_created(images_dir()).error();
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), system_text);
    // What was allowed before the failure stays allowed; the pass does not roll back.
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir()}));
    EXPECT_FALSE(fs::exists(sandbox_.workspace_dir("blender") / "records" / "library.db"));  // never visited
}

TEST_F(AssetProtocolScope, MissingDataFolderFailsWithTheShellsText) {
    fs::remove_all(data_dir());
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_TRUE(scope().allowed_directories().empty());
    // The data folder is dealt with first, so its failure leaves the image folder uncreated.
    EXPECT_FALSE(fs::exists(images_dir()));
}

TEST_F(AssetProtocolScope, MessagesDirectoryVariableMovesTheImageFolder) {
    const fs::path moved = sandbox_.config().root() / "messages";
    // The moved folder does not exist yet; the pass makes it together with the image folder inside
    // it.
    sandbox_.config().env().set("VANTOREL_MESSAGES_DIR", moved.string());
    ASSERT_TRUE(run());
    EXPECT_TRUE(fs::is_directory(moved / "message-images"));
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), moved / "message-images"}));

    shell_->shutdown();
    shell_ = platform::headless::HeadlessShell::create();
    // A value of nothing but spaces and tabs counts as unset and brings back the default folder.
    sandbox_.config().env().set("VANTOREL_MESSAGES_DIR", " \t ");
    ASSERT_TRUE(run());
    EXPECT_EQ(scope().allowed_directories(), canonical({data_dir(), images_dir()}));
}

}  // namespace
