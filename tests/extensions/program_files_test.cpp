#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "extensions/program_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::extensions;
namespace fs = std::filesystem;

void write_program_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct ProgramFiles : ::testing::Test {
    vantorel::test::ScratchDir dir;
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";
    ProgramFiles() {
        fs::create_directories(root);
        write_program_file(outside / "keep.txt", "mine");
    }
};

TEST_F(ProgramFiles, EntriesThatAreNotPlainRelativePathsAreRefused) {
    write_program_file(dir / "victim.txt", "v");
    write_program_file(root / "a" / "b.txt", "b");
    for (const std::string entry : {"", "   ", "/etc/passwd", "\\a\\b.txt", "a//b.txt", "./a/b.txt", "a/./b.txt",
                                    "a/../../victim.txt", "..", "a/b.txt/", "C:/a/b.txt", "a/b:stream"}) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(remove_extension_program_file(root, entry).error(), bad_program_file_message);
    }
    EXPECT_TRUE(fs::exists(dir / "victim.txt"));
    EXPECT_TRUE(fs::exists(root / "a" / "b.txt"));
    // Trimmed, with "\" read as "/".
    EXPECT_TRUE(remove_extension_program_file(root, " a\\b.txt \n"));
    EXPECT_FALSE(fs::exists(root / "a" / "b.txt"));
    // Missing files and missing folders on the way count as removed.
    EXPECT_TRUE(remove_extension_program_file(root, "a/b.txt"));
    EXPECT_TRUE(remove_extension_program_file(root, "gone/deeper/c.txt"));
    EXPECT_TRUE(remove_extension_program_file(dir / "no-root", "c.txt"));
    // A folder is not a file.
    fs::create_directories(root / "folder" / "inner");
    EXPECT_TRUE(remove_extension_program_file(root, "folder").error().starts_with("无法删除安装文件："));
    EXPECT_TRUE(fs::is_directory(root / "folder" / "inner"));
}

TEST_F(ProgramFiles, LinksAreNeverFollowed) {
    // A folder link on the way leads out of the installation: refused, the outside file kept.
    fs::create_directory_symlink(outside, root / "sub");
    EXPECT_EQ(remove_extension_program_file(root, "sub/keep.txt").error(), bad_program_file_message);
    fs::create_directories(root / "deep");
    fs::create_directory_symlink(outside, root / "deep" / "link");
    EXPECT_EQ(remove_extension_program_file(root, "deep/link/keep.txt").error(), bad_program_file_message);
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // A link as the last part goes itself; its target stays.
    fs::create_symlink(outside / "keep.txt", root / "file-link");
    EXPECT_TRUE(remove_extension_program_file(root, "file-link"));
    EXPECT_TRUE(remove_extension_program_file(root, "sub"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "sub")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(ProgramFiles, PruningRemovesOnlyEmptyRealFolders) {
    fs::create_directories(root / "a" / "b" / "c");
    fs::create_directories(root / "kept" / "empty");
    write_program_file(root / "kept" / "file.txt", "f");
    // A link to a folder holding only an empty folder: never entered, so that folder stays, and
    // the link keeps its parent.
    fs::create_directories(outside / "empty-inside");
    fs::create_directories(root / "linked");
    fs::create_directory_symlink(outside, root / "linked" / "out");
    EXPECT_FALSE(prune_empty_directories(root));
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_FALSE(fs::exists(root / "kept" / "empty"));
    EXPECT_TRUE(fs::exists(root / "kept" / "file.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "linked" / "out"));
    EXPECT_TRUE(fs::is_directory(outside / "empty-inside"));

    // Emptied entirely: the folder itself goes too.
    fs::remove_all(root / "kept");
    fs::remove(root / "linked" / "out");
    EXPECT_TRUE(prune_empty_directories(root));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(prune_empty_directories(root));  // nothing there to list
    // A link given as the folder is never removed through.
    fs::create_directory_symlink(outside / "empty-inside", dir / "top-link");
    EXPECT_FALSE(prune_empty_directories(dir / "top-link"));
    EXPECT_TRUE(fs::is_directory(outside / "empty-inside"));
}

}  // namespace
