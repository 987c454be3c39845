#include "base/copy_path.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::base;
using vantorel::test::ScratchDir;

TEST(CopyPath, FilesFoldersAndNothing) {
    ScratchDir dir;
    const auto source = dir.write("a.png", "new-bytes");
    const auto existing = dir.write("out/a.png", "old");
    EXPECT_EQ(copy_path(source, existing).value(), 9u);
    EXPECT_EQ(ScratchDir::read(existing), "new-bytes");

    EXPECT_EQ(copy_path(source, dir / "fresh/parents/a.png").value(), 9u);
    EXPECT_EQ(ScratchDir::read(dir / "fresh/parents/a.png"), "new-bytes");

    dir.write("tree/x/y.txt", "12");
    dir.write("tree/z.txt", "345");
    EXPECT_EQ(copy_path(dir / "tree", dir / "tree-copy").value(), 5u);
    EXPECT_EQ(ScratchDir::read(dir / "tree-copy/x/y.txt"), "12");

    EXPECT_EQ(copy_path(dir / "missing", dir / "t").error(), "路径不存在或不可读取");
    fs::create_symlink("dangling-target", dir / "dangling");
    EXPECT_EQ(copy_path(dir / "dangling", dir / "t").error(), "路径不存在或不可读取");

    dir.write("blocker", "b");
    EXPECT_EQ(copy_path(source, dir / "blocker/sub/a.png").error(), "Not a directory");
}

}  // namespace
