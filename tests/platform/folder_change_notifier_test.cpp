#include "platform/folder_change_notifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel::platform;
using vantorel::test::ScratchDir;

// Ends the watch when the test leaves, also on a failed assertion.
class Watch {
public:
    Watch(const fs::path& folder, bool recursive) : id_(watch_folder_changes(folder, recursive)) {}
    ~Watch() { end(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool valid() const { return id_.has_value(); }
    FolderWatchPoll poll() const { return poll_folder_changes(id_.value()); }
    void end() {
        if (id_) unwatch_folder_changes(*id_);
        id_.reset();
    }

private:
    std::optional<FolderWatchId> id_;
};

void append(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

constexpr auto unchanged = FolderWatchPoll::unchanged;
constexpr auto changed = FolderWatchPoll::changed;
constexpr auto lost = FolderWatchPoll::lost;

}  // namespace

// Each kind of change in a watched folder is reported once, to the watches of that folder only:
// polling one watch drains the queue without losing what belongs to another.
TEST(FolderChangeNotifier, ReportsEachChangeOnceToTheWatchesOfItsFolder) {
    ScratchDir dir;
    const auto watched = dir / "watched";
    const auto other = dir / "other";
    fs::create_directories(other);
    dir.write("watched/a.txt", "a");
    dir.write("watched/b.txt", "b");
    dir.write("outside.txt", "o");
    dir.write("watched/sub/deep.txt", "d");

    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"create", [&] { dir.write("watched/new.txt", "n"); }},
        {"write in place", [&] {
             // Opened without truncation, written, closed: the name and the folder stay the same.
             const int fd = ::open((watched / "a.txt").c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "A", 1, 0), 1);
             ::close(fd);
         }},
        {"grow", [&] { append(watched / "a.txt", "more"); }},
        {"touch", [&] {
             fs::last_write_time(watched / "b.txt", fs::last_write_time(watched / "b.txt") - std::chrono::hours(5));
         }},
        {"permissions", [&] { fs::permissions(watched / "b.txt", fs::perms::owner_read); }},
        {"rename inside", [&] { fs::rename(watched / "new.txt", watched / "renamed.txt"); }},
        {"move out", [&] { fs::rename(watched / "renamed.txt", dir / "moved-out.txt"); }},
        {"move in", [&] { fs::rename(dir / "outside.txt", watched / "moved-in.txt"); }},
        {"delete", [&] { fs::remove(watched / "moved-in.txt"); }},
        {"new subfolder", [&] { fs::create_directory(watched / "made"); }},
    };

    Watch first(watched, false);
    Watch second(watched, false);
    Watch elsewhere(other, false);
    ASSERT_TRUE(first.valid() && second.valid() && elsewhere.valid());
    EXPECT_EQ(first.poll(), unchanged);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(elsewhere.poll(), unchanged);  // drains the queue first
        EXPECT_EQ(first.poll(), changed);
        EXPECT_EQ(first.poll(), unchanged);
        EXPECT_EQ(second.poll(), changed);
        EXPECT_EQ(second.poll(), unchanged);
    }

    // A flat watch does not see inside its subfolders.
    append(watched / "sub" / "deep.txt", "x");
    EXPECT_EQ(first.poll(), unchanged);
    // Reading is no change.
    { std::ifstream(watched / "a.txt").get(); }
    EXPECT_EQ(first.poll(), unchanged);
}

// Two watches of one folder share the kernel's watch: ending one leaves the other working.
TEST(FolderChangeNotifier, AFolderWatchedTwiceKeepsWorkingUntilItsLastWatchEnds) {
    ScratchDir dir;
    const auto folder = dir / "tree" / "folder";
    fs::create_directories(folder);
    Watch flat_a(folder, false);
    Watch flat_b(folder, false);
    Watch tree(dir / "tree", true);
    ASSERT_TRUE(flat_a.valid() && flat_b.valid() && tree.valid());

    flat_a.end();
    dir.write("tree/folder/one.txt", "1");
    EXPECT_EQ(flat_b.poll(), changed);
    EXPECT_EQ(tree.poll(), changed);

    flat_b.end();
    dir.write("tree/folder/two.txt", "2");
    EXPECT_EQ(tree.poll(), changed);

    // And the other way round: the recursive watch ends, a flat one of the same folder stays.
    Watch flat_c(folder, false);
    ASSERT_TRUE(flat_c.valid());
    tree.end();
    append(folder / "two.txt", "2");
    EXPECT_EQ(flat_c.poll(), changed);
}

// A recursive watch covers existing and newly made subfolders, follows subfolders that move out
// of it no longer, and never enters links.
TEST(FolderChangeNotifier, RecursiveWatchCoversRealSubfoldersOnly) {
    ScratchDir dir;
    const auto root = dir / "root";
    dir.write("root/a/b/file.txt", "f");
    dir.write("outside/target.txt", "t");
    fs::create_directory_symlink(dir / "outside", root / "link");
    Watch tree(root, true);
    ASSERT_TRUE(tree.valid());
    EXPECT_EQ(tree.poll(), unchanged);

    append(root / "a" / "b" / "file.txt", "deep");
    EXPECT_EQ(tree.poll(), changed);

    // A new subfolder is reported, and from then on watched, also below it.
    fs::create_directories(root / "made");
    EXPECT_EQ(tree.poll(), changed);
    fs::create_directory(root / "made" / "deeper");
    EXPECT_EQ(tree.poll(), changed);
    dir.write("root/made/deeper/new.txt", "n");
    EXPECT_EQ(tree.poll(), changed);
    EXPECT_EQ(tree.poll(), unchanged);

    // A subfolder moved in from outside is watched as well.
    dir.write("incoming/inner/x.txt", "x");
    fs::rename(dir / "incoming", root / "incoming");
    EXPECT_EQ(tree.poll(), changed);
    append(root / "incoming" / "inner" / "x.txt", "x");
    EXPECT_EQ(tree.poll(), changed);

    // Changes behind the link are not the tree's.
    append(dir / "outside" / "target.txt", "t");
    dir.write("outside/added.txt", "a");
    EXPECT_EQ(tree.poll(), unchanged);

    // A subfolder moved out of the tree stops counting.
    fs::rename(root / "a", dir / "gone-a");
    EXPECT_EQ(tree.poll(), changed);
    append(dir / "gone-a" / "b" / "file.txt", "later");
    dir.write("gone-a/b/added.txt", "a");
    EXPECT_EQ(tree.poll(), unchanged);

    // Removing a watched subfolder is a change, and the tree goes on working.
    fs::remove_all(root / "made");
    EXPECT_EQ(tree.poll(), changed);
    dir.write("root/incoming/inner/y.txt", "y");
    EXPECT_EQ(tree.poll(), changed);
    EXPECT_EQ(tree.poll(), unchanged);
}

TEST(FolderChangeNotifier, AFolderThatGoesAwayLosesItsWatch) {
    ScratchDir dir;
    fs::create_directories(dir / "removed");
    fs::create_directories(dir / "renamed");
    Watch removed(dir / "removed", true);
    Watch renamed(dir / "renamed", false);
    ASSERT_TRUE(removed.valid() && renamed.valid());

    fs::remove(dir / "removed");
    fs::rename(dir / "renamed", dir / "renamed-elsewhere");
    EXPECT_EQ(removed.poll(), lost);
    EXPECT_EQ(renamed.poll(), lost);
    EXPECT_EQ(renamed.poll(), lost);  // until the watch is ended
    EXPECT_EQ(poll_folder_changes(0), lost);
}

TEST(FolderChangeNotifier, NoWatchForAMissingFolderAFileOrWithNotificationsOff) {
    ScratchDir dir;
    dir.write("file.txt", "f");
    fs::create_directories(dir / "folder");
    EXPECT_FALSE(Watch(dir / "missing", false).valid());
    EXPECT_FALSE(Watch(dir / "file.txt", false).valid());
    {
        ScopedFolderNotificationsOff off;
        EXPECT_FALSE(Watch(dir / "folder", false).valid());
        EXPECT_FALSE(Watch(dir / "folder", true).valid());
    }
    EXPECT_TRUE(Watch(dir / "folder", true).valid());
}

// When the kernel's queue overflows, every watch counts as changed, and a recursive watch (which
// may have missed new subfolders) is lost.
TEST(FolderChangeNotifier, AQueueOverflowMarksEveryWatch) {
    int limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    if (limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit " << limit;
    ScratchDir dir;
    fs::create_directories(dir / "busy");
    fs::create_directories(dir / "quiet-flat");
    fs::create_directories(dir / "quiet-tree");
    Watch busy(dir / "busy", false);
    Watch flat(dir / "quiet-flat", false);
    Watch tree(dir / "quiet-tree", true);
    ASSERT_TRUE(busy.valid() && flat.valid() && tree.valid());

    // Each new file queues at least a creation and a close after writing.
    for (int i = 0; i < limit; ++i) {
        const int fd = ::open((dir / "busy" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(flat.poll(), changed);
    EXPECT_EQ(flat.poll(), unchanged);
    EXPECT_EQ(tree.poll(), lost);
    EXPECT_EQ(busy.poll(), changed);
}
