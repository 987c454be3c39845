/*
 * Copies small library trees from "old" to "new" in a scratch folder and checks what arrives, what
 * is put off and what is refused. The fixture hands copy_library_tree a state, which gathers the
 * copied files with their hashes and the map from old to new paths, and a list of deferred
 * entries. Other tests call find_identical_existing_copy, which picks an earlier copy to reuse,
 * and files_identical, which compares bytes. A hook that runs during a copy lets one test change
 * the source midway.
 */
#include "library/root/migration_copy.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ScratchDir;

constexpr const char* kLinkInside = "资料目录包含文件系统链接，请保留原目录并单独处理链接后重试。";

class MigrationCopy : public ::testing::Test {
protected:
    // The hook is not part of the fixture, so it would outlive the test. Clearing it here also
    // covers a test that stopped at a failed ASSERT; otherwise a later copy would still append to
    // its source.
    void TearDown() override { set_migration_copy_hook_for_test({}); }

    fs::path src() const { return scratch_ / "old"; }
    fs::path dst() const { return scratch_ / "new"; }

    // Passes the fixture's own state_ and deferred_, so a test reads the results there after the
    // call. Tests that need a clean start bring their own.
    std::expected<void, std::string> copy() { return copy_library_tree(state_, src(), dst(), deferred_); }

    // Every name in the tree below the folder, relative, hidden files included.
    static std::set<std::string> tree_of(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            names.insert(fs::relative(entry.path(), folder).string());
        return names;
    }

    ScratchDir scratch_;
    // copied_files pairs a source path with the hash of its bytes; path_map leads from the
    // canonical slash form of a source path to the destination path.
    LibraryMigrationState state_;
    std::vector<DeferredMigrationEntry> deferred_;
};

TEST_F(MigrationCopy, CopiesNewFilesAndRecordsEachWithItsHash) {
    scratch_.write("old/blender/Library/模型/a.zip", "a");
    scratch_.write("old/shared/Library/贴图/b.png", "b");
    ASSERT_TRUE(copy().has_value());
    EXPECT_EQ(ScratchDir::read(dst() / "blender/Library/模型/a.zip"), "a");
    EXPECT_EQ(ScratchDir::read(dst() / "shared/Library/贴图/b.png"), "b");
    ASSERT_EQ(state_.copied_files.size(), 2u);
    // Index 0 relies on the order of the walk: "blender" sorts before "shared".
    EXPECT_EQ(state_.copied_files[0],
              std::pair(src() / "blender/Library/模型/a.zip", base::bytes_sha256_hex("a")));
    // The key has to go through canonical_slash_path; the plain source path is not what the map
    // promises to hold.
    EXPECT_EQ(state_.path_map.at(base::canonical_slash_path(src() / "shared/Library/贴图/b.png")),
              dst() / "shared/Library/贴图/b.png");
    EXPECT_TRUE(deferred_.empty());
    // No reservation leftovers (partial files, markers).
    EXPECT_EQ(ScratchDir::names_in(dst() / "shared/Library/贴图"), std::set<std::string>{"b.png"});
}

TEST_F(MigrationCopy, ExistingFilesAreReusedOrKeptBeside) {
    scratch_.write("old/same.txt", "same");
    scratch_.write("old/other.txt", "mine");
    scratch_.write("old/numbered.txt", "old copy");
    scratch_.write("new/same.txt", "same");
    scratch_.write("new/other.txt", "theirs");
    scratch_.write("new/numbered.txt", "theirs");
    scratch_.write("new/numbered-3.txt", "old copy");
    const auto before = fs::last_write_time(dst() / "same.txt");
    ASSERT_TRUE(copy().has_value());

    EXPECT_EQ(fs::last_write_time(dst() / "same.txt"), before) << "a reused file is never touched";
    EXPECT_EQ(ScratchDir::read(dst() / "other.txt"), "theirs");
    EXPECT_EQ(ScratchDir::read(dst() / "other-2.txt"), "mine");
    EXPECT_EQ(ScratchDir::names_in(dst()), (std::set<std::string>{"same.txt", "other.txt", "other-2.txt",
                                                                  "numbered.txt", "numbered-3.txt"}));
    EXPECT_EQ(state_.path_map.at(base::canonical_slash_path(src() / "same.txt")), dst() / "same.txt");
    EXPECT_EQ(state_.path_map.at(base::canonical_slash_path(src() / "numbered.txt")), dst() / "numbered-3.txt");
    // Reused files are recorded as well: same.txt, other.txt and numbered.txt make three, though
    // just one file was written.
    EXPECT_EQ(state_.copied_files.size(), 3u);
}

// A sibling counts when its name is the stem, a dash, a number that fits 32 unsigned bits and the
// same extension. 4294967295 is the largest such number and one more is refused; a leading plus
// passes, while a minus, a letter or no digits do not. Stem and extension must match in case.
TEST_F(MigrationCopy, OnlyNumberedSiblingsCountAsEarlierCopies) {
    struct Case {
        std::string sibling;
        bool reused;
    };
    const std::vector<Case> cases{{"f-0.txt", true},  {"f-+7.txt", true},  {"f-4294967295.txt", true},
                                  {"f-a.txt", false}, {"f-.txt", false},   {"f-4294967296.txt", false},
                                  {"f--1.txt", false}, {"f-2.TXT", false}, {"F-2.txt", false}};
    for (const auto& c : cases) {
        // A fresh folder for each case, since a sibling left by an earlier case holds the same
        // bytes and could be found instead.
        ScratchDir scratch;
        scratch.write("f.txt", "mine");
        scratch.write("in/f.txt", "theirs");
        scratch.write("in/" + c.sibling, "mine");
        // The answer has two layers: the outer one tells whether the search worked, the inner one
        // whether a copy was found. A name that does not qualify is therefore a success with
        // nothing inside.
        auto found = find_identical_existing_copy(scratch / "f.txt", scratch / "in" / "f.txt");
        ASSERT_TRUE(found.has_value()) << c.sibling;
        EXPECT_EQ(found->has_value(), c.reused) << c.sibling;
        if (c.reused) {
            EXPECT_EQ(**found, scratch / "in" / c.sibling);
        }
    }
    // Siblings are looked for only when something is at the destination.
    scratch_.write("f.txt", "mine");
    scratch_.write("in/f-2.txt", "mine");
    EXPECT_EQ(find_identical_existing_copy(scratch_ / "f.txt", scratch_ / "in" / "f.txt").value(), std::nullopt);
    // A name without an extension has numbered siblings without one.
    scratch_.write("in/g", "x");
    scratch_.write("in/g-5", "mine");
    EXPECT_EQ(find_identical_existing_copy(scratch_ / "f.txt", scratch_ / "in" / "g").value(), scratch_ / "in" / "g-5");
}

// The entries come in byte order of their names, so "B" precedes "a". The .json extension is
// matched in either case, but library.db only in lower case: Library.db and library.db-journal are
// copied as plain files. The -wal and -shm files are neither copied nor listed.
TEST_F(MigrationCopy, DatabasesAndJsonFilesAreDeferredInMeetingOrder) {
    for (const char* name : {"b/records/library.db", "b/records/library.db-wal", "b/records/library.db-shm",
                             "b/records/Library.db", "b/records/library.db-journal", "a/meta.JSON", "a/z.json",
                             "c.json", "B/x.json"})
        scratch_.write(fs::path("old") / name, name);
    ASSERT_TRUE(copy().has_value());
    const std::vector<DeferredMigrationEntry> expected{
        {src() / "B/x.json", dst() / "B/x.json"},
        {src() / "a/meta.JSON", dst() / "a/meta.JSON"},
        {src() / "a/z.json", dst() / "a/z.json"},
        {src() / "b/records/library.db", dst() / "b/records/library.db"},
        {src() / "c.json", dst() / "c.json"}};
    // Comparing the vectors checks the order too, not just which entries are there.
    EXPECT_EQ(deferred_, expected);
    EXPECT_EQ(ScratchDir::names_in(dst() / "b/records"), (std::set<std::string>{"Library.db", "library.db-journal"}));
}

TEST_F(MigrationCopy, RefusesWhatItCannotCopySafely) {
    // A folder whose destination is a file.
    scratch_.write("old/sub/a.txt", "a");
    // The source has a folder named sub, so its content would have to go below a path that is a
    // regular file.
    scratch_.write("new/sub", "a file");
    EXPECT_EQ(copy().error(), "目标位置存在同名文件，请选择其他资料目录。");

    // Links inside the library, to a folder or a file.
    for (const bool folder : {true, false}) {
        // Own folders, state and list for each round, because the fixture's tree already fails for
        // the reason above and would hide the answer about links.
        ScratchDir scratch;
        scratch.write("outside/x.txt", "x");
        scratch.write("old/a.txt", "a");
        if (folder)
            fs::create_directory_symlink(scratch / "outside", scratch / "old" / "link");
        else
            fs::create_symlink(scratch / "outside" / "x.txt", scratch / "old" / "link");
        LibraryMigrationState state;
        std::vector<DeferredMigrationEntry> deferred;
        EXPECT_EQ(copy_library_tree(state, scratch / "old", scratch / "new", deferred).error(), kLinkInside);
        // The refusal must also leave no link behind in the destination.
        EXPECT_FALSE(fs::exists(scratch / "new" / "link"));
    }
}

// A link is followed when it is the library folder itself; the same kind of link below that folder
// is refused.
TEST_F(MigrationCopy, ALibraryFolderThatIsALinkIsCopied) {
    scratch_.write("real/a.txt", "a");
    fs::create_directory_symlink(scratch_ / "real", src());
    ASSERT_TRUE(copy().has_value());
    EXPECT_EQ(ScratchDir::read(dst() / "a.txt"), "a");
    // A missing source copies nothing.
    LibraryMigrationState state;
    // A missing source is a success rather than an error, and not even the destination folder is
    // made for it.
    EXPECT_TRUE(copy_library_tree(state, scratch_ / "missing", scratch_ / "elsewhere", deferred_).has_value());
    EXPECT_FALSE(fs::exists(scratch_ / "elsewhere"));
}

TEST_F(MigrationCopy, ASourceChangedDuringItsCopyLeavesNothingBehind) {
    scratch_.write("old/grows.bin", "first part");
    // Appends to the file it is handed while the copy is under way: the source grows from 10 bytes
    // to 19, so what was read no longer matches what is there.
    set_migration_copy_hook_for_test([](const fs::path& file) {
        std::ofstream(file, std::ios::binary | std::ios::app) << " and more";
    });
    EXPECT_EQ(copy().error(), "原文件在复制期间发生变化，原目录已保留，请重试。");
    EXPECT_TRUE(ScratchDir::names_in(dst()).empty()) << "no partial file and no marker";
    // A file that failed must not be recorded, or later steps would take its new path for a
    // finished copy.
    EXPECT_TRUE(state_.copied_files.empty());
    EXPECT_TRUE(state_.path_map.empty());
}

TEST(FilesIdentical, ComparesBytesAcrossBlocks) {
    ScratchDir scratch;
    const std::string big(200 * 1024, 'x');
    std::string big_changed = big;
    // The changed byte is at 153600 of 204800, far from both ends and with the size unchanged, so
    // neither a size check nor a look at the beginning would notice it.
    big_changed[150 * 1024] = 'y';
    struct Case {
        std::string a, b;
        bool same;
    };
    for (const auto& c : std::vector<Case>{{"", "", true},
                                           {"", "x", false},
                                           {"abc", "abc", true},
                                           {"abc", "abd", false},
                                           {big, big, true},
                                           {big, big_changed, false},
                                           {big, big + "z", false}}) {
        scratch.write("a", c.a);
        scratch.write("b", c.b);
        // Prints sizes instead of contents, as some cases are 200 KiB long.
        EXPECT_EQ(files_identical(scratch / "a", scratch / "b").value(), c.same) << c.a.size() << " " << c.b.size();
    }
    // A file that cannot be read is an error, not "different"; a caller must be able to tell the
    // two apart.
    EXPECT_FALSE(files_identical(scratch / "a", scratch / "missing").has_value());
}

}  // namespace
