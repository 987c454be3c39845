#include "base/file_operations.hpp"

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::base;
using vantorel::test::ScratchDir;

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mtim;
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

TEST(WriteFileIfChanged, WritesOnlyWhatChanged) {
    ScratchDir dir;
    const auto file = dir / "script.py";
    EXPECT_EQ(write_file_if_changed(file, "print(1)\n"), true);
    set_mtime(file, 1'600'000'000, 500);

    EXPECT_EQ(write_file_if_changed(file, "print(1)\n"), false);
    EXPECT_EQ(mtime_of(file).tv_sec, 1'600'000'000);
    EXPECT_EQ(mtime_of(file).tv_nsec, 500);

    EXPECT_EQ(write_file_if_changed(file, "print(2)"), true);
    EXPECT_EQ(ScratchDir::read(file), "print(2)");

    // Bytes that are not UTF-8 never count as unchanged.
    const std::string binary = "\xff\xfe";
    dir.write("binary", binary);
    EXPECT_EQ(write_file_if_changed(dir / "binary", binary), true);

    EXPECT_EQ(write_file_if_changed(dir / "no-such-folder" / "x", "x").error(), "No such file or directory");
}

TEST(FileTimes, TargetIsUpToDate) {
    ScratchDir dir;
    const auto source = dir.write("source.max", "s");
    const auto target = dir.write("target.jpg", "t");
    EXPECT_FALSE(target_is_up_to_date(source, dir / "missing.jpg"));
    EXPECT_FALSE(target_is_up_to_date(dir / "missing.max", target));

    set_mtime(source, 1'700'000'000, 250);
    set_mtime(target, 1'700'000'000, 250);
    EXPECT_TRUE(target_is_up_to_date(source, target));
    set_mtime(target, 1'700'000'000, 249);
    EXPECT_FALSE(target_is_up_to_date(source, target));
    set_mtime(target, 1'700'000'001, 0);
    EXPECT_TRUE(target_is_up_to_date(source, target));
}

TEST(FileTimes, ChangeStampIsSizeAndNanoseconds) {
    ScratchDir dir;
    const auto file = dir.write("a.png", "12345");
    set_mtime(file, 1'700'000'000, 123'456'789);
    EXPECT_EQ(file_change_stamp(file).value(), "5:1700000000123456789");

    // Links are followed.
    fs::create_symlink(file, dir / "link.png");
    EXPECT_EQ(file_change_stamp(dir / "link.png").value(), "5:1700000000123456789");

    set_mtime(file, -100, 0);
    EXPECT_EQ(file_change_stamp(file).value(), "5:0");
    EXPECT_EQ(file_change_stamp(dir / "missing").error(), "No such file or directory");
}

TEST(FileTimes, FingerprintFollowsPathSizeAndTime) {
    ScratchDir dir;
    const auto file = dir.write("a.blend", "12345");
    set_mtime(file, 1'700'000'000, 5);
    const auto first = file_fingerprint(file);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, bytes_sha256_hex(dir.root().string() + "/a.blend:5:1700000000000000005"));
    EXPECT_EQ(file_fingerprint(file).value(), *first);

    set_mtime(file, 1'700'000'000, 6);
    EXPECT_NE(file_fingerprint(file).value(), *first);
    fs::copy_file(file, dir / "b.blend");
    set_mtime(dir / "b.blend", 1'700'000'000, 6);
    EXPECT_NE(file_fingerprint(dir / "b.blend").value(), file_fingerprint(file).value());
    EXPECT_EQ(file_fingerprint(dir / "missing").error(), "No such file or directory");
}

TEST(EnsureDirCreated, CreatesParentsAndAcceptsExisting) {
    ScratchDir dir;
    EXPECT_EQ(ensure_dir_created(dir / "a/b/c").value(), dir / "a/b/c");
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(ensure_dir_created(dir / "a/b/c").has_value());
    dir.write("file", "x");
    EXPECT_EQ(ensure_dir_created(dir / "file/sub").error(), "Not a directory");
}

TEST(RemovePathIfExists, RemovesWhatIsThereAndReportsWhatCannotBeExamined) {
    ScratchDir dir;
    EXPECT_TRUE(remove_path_if_exists(dir / "missing").has_value());
    dir.write("file.txt", "x");
    EXPECT_TRUE(remove_path_if_exists(dir / "file.txt/below").has_value());  // ENOTDIR: not there either

    dir.write("tree/a/b.txt", "b");
    dir.write("tree/c.txt", "c");
    ASSERT_TRUE(remove_path_if_exists(dir / "tree").has_value());
    EXPECT_FALSE(fs::exists(dir / "tree"));

    // A link to a folder goes; the folder and its content stay.
    dir.write("kept/inside.txt", "i");
    fs::create_directory_symlink(dir / "kept", dir / "kept-link");
    ASSERT_TRUE(remove_path_if_exists(dir / "kept-link").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "kept-link")));
    EXPECT_EQ(ScratchDir::read(dir / "kept/inside.txt"), "i");

    ASSERT_TRUE(remove_path_if_exists(dir / "file.txt").has_value());
    EXPECT_FALSE(fs::exists(dir / "file.txt"));

    // Paths that exist or may exist but cannot be examined are failures, not successes.
    fs::create_symlink("loop", dir / "loop");
    EXPECT_EQ(remove_path_if_exists(dir / "loop/x").error(), "Too many levels of symbolic links");
    EXPECT_EQ(remove_path_if_exists(dir / std::string(256, 'n')).error(), "File name too long");
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "loop")));
}

TEST(CopyDirRecursive, CopiesTreesAndLinkedFiles) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    EXPECT_EQ(copy_dir_recursive(dir / "empty", dir / "out/empty-copy").value(), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "out/empty-copy"));

    dir.write("src/a.txt", "abc");
    dir.write("src/sub/b.txt", "hello");
    dir.write("src/sub/deeper/c.bin", std::string("\0\1\2\3\4\5\6", 7));
    fs::create_directories(dir / "src/sub/nothing");
    dir.write("elsewhere/linked.txt", "0123456789");
    fs::create_symlink(dir / "elsewhere/linked.txt", dir / "src/link.txt");

    EXPECT_EQ(copy_dir_recursive(dir / "src", dir / "dst").value(), 3u + 5u + 7u + 10u);
    EXPECT_EQ(ScratchDir::read(dir / "dst/a.txt"), "abc");
    EXPECT_EQ(ScratchDir::read(dir / "dst/sub/b.txt"), "hello");
    EXPECT_EQ(ScratchDir::read(dir / "dst/sub/deeper/c.bin"), std::string("\0\1\2\3\4\5\6", 7));
    EXPECT_TRUE(fs::is_directory(dir / "dst/sub/nothing"));
    // The link is copied as the content it leads to.
    EXPECT_FALSE(fs::is_symlink(dir / "dst/link.txt"));
    EXPECT_EQ(ScratchDir::read(dir / "dst/link.txt"), "0123456789");

    // Links to a folder (even the folder itself) and to nothing are copied as links.
    fs::create_directory_symlink(dir / "elsewhere", dir / "src/folder-link");
    fs::create_directory_symlink("..", dir / "src/sub/up");
    fs::create_symlink("gone.txt", dir / "src/dangling");
    EXPECT_EQ(copy_dir_recursive(dir / "src", dir / "dst2").value(), 3u + 5u + 7u + 10u);
    EXPECT_EQ(fs::read_symlink(dir / "dst2/folder-link"), dir / "elsewhere");
    EXPECT_EQ(fs::read_symlink(dir / "dst2/sub/up"), "..");
    EXPECT_EQ(fs::read_symlink(dir / "dst2/dangling"), "gone.txt");
}

TEST(CopyDirRecursive, TheFirstFailureEndsTheCopyAndKeepsWhatWasCopied) {
    ScratchDir dir;
    dir.write("src/a.txt", "abc");
    dir.write("src/b.txt", "bbbb");
    dir.write("src/c.txt", "later");
    {
        FileFaults faults;
        faults.write_capacity = [](const fs::path& file) -> std::optional<std::size_t> {
            if (file.filename() == "b.txt") return 1;
            return std::nullopt;
        };
        ScopedFileFaults scoped(std::move(faults));
        EXPECT_FALSE(copy_dir_recursive(dir / "src", dir / "dst"));
    }
    EXPECT_EQ(ScratchDir::read(dir / "dst/a.txt"), "abc");
    EXPECT_FALSE(fs::exists(dir / "dst/c.txt"));

    EXPECT_EQ(copy_dir_recursive(dir / "no-source", dir / "dst2").error(), "No such file or directory");
}

TEST(MovePath, RenamesWithinOneFileSystem) {
    ScratchDir dir;
    const auto source = dir.write("a/file.txt", "content");
    const auto inode = inode_of(source);
    ASSERT_TRUE(move_path(source, dir / "a/renamed.txt").has_value());
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(ScratchDir::read(dir / "a/renamed.txt"), "content");
    EXPECT_EQ(inode_of(dir / "a/renamed.txt"), inode);
}

TEST(MovePath, CopiesAndRemovesWhenRenameCannotCrossFileSystems) {
    ScratchDir dir;
    const auto file = dir.write("src/file.txt", "file");
    dir.write("tree/x/y.txt", "yy");

    // Only the sources cannot be renamed (another file system); the finished copy can.
    const std::set<fs::path> sources{file, dir / "tree", dir / "half"};
    FileFaults faults;
    faults.rename = [&](const fs::path& from, const fs::path&) {
        return sources.contains(from) ? std::error_code(EXDEV, std::system_category()) : std::error_code();
    };
    faults.write_capacity = [](const fs::path& file) -> std::optional<std::size_t> {
        if (file.filename() == "b.txt") return 1;
        return std::nullopt;
    };
    ScopedFileFaults scoped(std::move(faults));

    ASSERT_TRUE(move_path(file, dir / "new/parents/file.txt").has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ScratchDir::read(dir / "new/parents/file.txt"), "file");
    EXPECT_EQ(ScratchDir::names_in(dir / "new/parents"), (std::set<std::string>{"file.txt"}));

    ASSERT_TRUE(move_path(dir / "tree", dir / "moved-tree").has_value());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(ScratchDir::read(dir / "moved-tree/x/y.txt"), "yy");

    // A copy that fails part-way leaves nothing at the target or beside it; the source stays.
    dir.write("half/a.txt", "aa");
    dir.write("half/b.txt", "bbbb");
    fs::create_directories(dir / "out");
    const auto failed = move_path(dir / "half", dir / "out/half");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("移动失败：")) << failed.error();
    EXPECT_TRUE(ScratchDir::names_in(dir / "out").empty());
    EXPECT_EQ(ScratchDir::read(dir / "half/b.txt"), "bbbb");
}

TEST(MovePath, AcrossRealMounts) {
    ScratchDir dir;
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second mount";
    std::unique_ptr<ScratchDir> other;
    try {
        other = std::make_unique<ScratchDir>("/dev/shm");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no writable second mount";
    }
    struct stat a {}, b {};
    ::stat(dir.root().c_str(), &a);
    ::stat(other->root().c_str(), &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";

    const auto source = dir.write("tree/inner/file.txt", "across");
    ASSERT_TRUE(move_path(dir / "tree", other->root() / "tree").has_value());
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(ScratchDir::read(other->root() / "tree/inner/file.txt"), "across");
}

TEST(MovePath, RenameAndCopyBothFailing) {
    ScratchDir dir;
    EXPECT_EQ(move_path(dir / "missing", dir / "target").error(),
              "移动失败：No such file or directory；复制也失败：路径不存在或不可读取");

    // The target's parent is a file: the rename and the copy's folder creation both fail.
    const auto source = dir.write("source.txt", "s");
    dir.write("blocker", "b");
    EXPECT_EQ(move_path(source, dir / "blocker/sub/target.txt").error(),
              "移动失败：Not a directory；复制也失败：Not a directory");
    EXPECT_EQ(ScratchDir::read(source), "s");
}

}  // namespace
