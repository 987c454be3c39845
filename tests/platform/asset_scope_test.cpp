/*
 * Checks which files AssetScope serves and that an opened file is still the one that was checked
 * when the path changes in between. Scope builds a small tree with an allowed folder, its
 * neighbours and links in both directions. Tests add entries first, then ask is_allowed() or
 * open() with absolute paths. Open builds on the same tree, gives the files distinct contents and
 * runs its tests once for each way of opening.
 */
#include "platform/asset_scope.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace asset_scope_test {
namespace {

namespace fs = std::filesystem;
using vantorel::platform::AssetScope;
using vantorel::platform::BeneathOpen;

class Scope : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Clearing the folder
        // first removes leftovers and lets SetUp() run again within one test.
        root_ = fs::path(::testing::TempDir()) / ("asset-scope-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const auto* dir : {"a/sub", "ab", "outside", "files"}) fs::create_directories(root_ / dir);
        for (const auto* file : {"a/x.png", "a/sub/y.mp4", "ab/z.png", "outside/secret.txt", "files/one.png",
                                 "files/two.png"})
            std::ofstream(root_ / file) << "x";
        // Two links lead out of the allowed folder and one leads in, so a test can tell where a
        // link lies from where it ends.
        fs::create_symlink(root_ / "outside", root_ / "a" / "link-out");
        fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "a" / "secret-link.txt");
        fs::create_symlink(root_ / "a" / "x.png", root_ / "outside" / "link-in.png");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// The resolved target decides, not the spelling: outside/link-in.png ends at a/x.png and passes,
// while a/secret-link.txt ends at outside/secret.txt and fails.
TEST_F(Scope, PathsAgainstTheAllowList) {
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory(root_ / "a"));
    ASSERT_TRUE(scope.allow_file(root_ / "files" / "one.png"));
    struct Case {
        std::string path;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"a/x.png", true},
        {"a/sub/y.mp4", true},
        {"a/sub/../x.png", true},
        {"ab/z.png", false},                    // shares the prefix "a" but is a sibling
        {"a/../ab/z.png", false},               // ".." leads out
        {"a/sub/../../outside/secret.txt", false},
        {"a/link-out/secret.txt", false},       // a link inside pointing outside
        {"a/secret-link.txt", false},
        {"outside/link-in.png", true},          // resolves into the allowed folder
        {"files/one.png", true},
        {"files/two.png", false},               // the allowed file's neighbour
        {"files", false},                       // folders are not served
        {"a", false},
        {"a/sub", false},
        {"a/missing.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(root_ / c.path), c.allowed) << c.path;
    EXPECT_FALSE(scope.is_allowed("a/x.png"));  // relative paths are never resolved
}

TEST_F(Scope, EntriesMustExistAndBeOfTheirKind) {
    AssetScope scope;
    EXPECT_FALSE(scope.allow_directory(root_ / "nope"));
    EXPECT_FALSE(scope.allow_directory(root_ / "a" / "x.png"));
    EXPECT_FALSE(scope.allow_file(root_ / "a"));
    EXPECT_FALSE(scope.allow_file("relative.png"));
    // An allowed folder reached through a link is stored resolved.
    fs::create_symlink(root_ / "ab", root_ / "ab-link");
    ASSERT_TRUE(scope.allow_directory(root_ / "ab-link"));
    EXPECT_TRUE(scope.is_allowed(root_ / "ab" / "z.png"));
    // The refused calls above named this file and its folder, so this also shows that a refused
    // entry leaves no permission behind.
    EXPECT_FALSE(scope.is_allowed(root_ / "a" / "x.png"));
}

TEST_F(Scope, AFolderWithoutItsSubfoldersServesOnlyItsOwnFiles) {
    AssetScope scope;
    ASSERT_TRUE(scope.allow_directory_without_subfolders(root_ / "a"));
    // The entry is kept in resolved form and in a list of its own, hence the canonical path here
    // and the empty list of ordinary folders below.
    EXPECT_EQ(scope.allowed_directories_without_subfolders(), std::vector<fs::path>{fs::canonical(root_ / "a")});
    EXPECT_TRUE(scope.allowed_directories().empty());
    struct Case {
        std::string path;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"a/x.png", true},
        {"a/sub/y.mp4", false},          // one level down
        {"a/sub/../x.png", true},
        {"a/secret-link.txt", false},    // resolves outside
        {"outside/link-in.png", true},   // resolves to a file directly inside
        {"ab/z.png", false},
        {"a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(root_ / c.path), c.allowed) << c.path;
    auto opened = scope.open(root_ / "a" / "x.png");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->size, 1u);
    // open() must apply the same one-level limit as is_allowed().
    EXPECT_FALSE(scope.open(root_ / "a" / "sub" / "y.mp4"));

    // The entry must be a folder, and the test refusals apply to it as to the other entries.
    EXPECT_FALSE(scope.allow_directory_without_subfolders(root_ / "a" / "x.png"));
    EXPECT_FALSE(scope.allow_directory_without_subfolders(root_ / "nope"));
    scope.refuse_path_for_test(root_ / "ab", "refused ab");
    EXPECT_EQ(scope.allow_directory_without_subfolders(root_ / "ab").error(), "refused ab");
    // The earlier refusal covers one path only; this one also hits a folder that was never named.
    scope.refuse_for_test("refused all");
    EXPECT_EQ(scope.allow_directory_without_subfolders(root_ / "files").error(), "refused all");
    EXPECT_FALSE(scope.is_allowed(root_ / "files" / "one.png"));
}

// The folders and files exist before the threads start, so the scope is the only thing changed
// while both run. It is declared before the threads and therefore outlives them.
TEST_F(Scope, GrowsWhileRequestsRun) {
    AssetScope scope;
    std::vector<fs::path> dirs;
    for (int i = 0; i < 20; ++i) {
        dirs.push_back(root_ / ("d" + std::to_string(i)));
        fs::create_directories(dirs.back());
        std::ofstream(dirs.back() / "f.png") << "x";
    }
    std::jthread writer([&] {
        for (const auto& d : dirs) ASSERT_TRUE(scope.allow_directory(d));
    });
    // These 200 rounds over 20 folders make 4000 lookups. Their answers depend on timing and are
    // dropped; only the state after both joins is checked.
    std::jthread reader([&] {
        for (int round = 0; round < 200; ++round)
            for (const auto& d : dirs) (void)scope.is_allowed(d / "f.png");
    });
    writer.join();
    reader.join();
    for (const auto& d : dirs) EXPECT_TRUE(scope.is_allowed(d / "f.png"));
}

// The file's bytes as read through the opened descriptor.
std::string read_all(int fd) {
    std::string out;
    char buffer[256];
    // Reading at an explicit offset leaves the descriptor's own position alone. A file of 300
    // bytes takes reads of 256 and 44, then one of 0 that ends the loop. An error also ends it and
    // returns what was read so far.
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// Both ways of opening beneath a folder: openat2 where the kernel has it, and the walk.
class Open : public Scope, public ::testing::WithParamInterface<BeneathOpen> {
protected:
    void SetUp() override {
        // The base builds the tree anew, so it must run before the contents are changed.
        Scope::SetUp();
        std::ofstream(root_ / "outside" / "secret.txt", std::ios::trunc) << "secret";
        std::ofstream(root_ / "a" / "sub" / "y.mp4", std::ios::trunc) << "video";
        fs::create_directories(root_ / "outside" / "sub");
        // This mirrors a/sub/y.mp4 outside the allowed folder. When a/sub is swapped for a link to
        // it, the path still leads to an existing file, so a refusal cannot come from a missing
        // one.
        std::ofstream(root_ / "outside" / "sub" / "y.mp4") << "secret video";
        scope_.open_method_for_test(GetParam());
        ASSERT_TRUE(scope_.allow_directory(root_ / "a"));
        ASSERT_TRUE(scope_.allow_file(root_ / "files" / "one.png"));
    }
    AssetScope scope_;
};

TEST_P(Open, ServesTheCheckedFileAndRefusesLinksLeadingOut) {
    struct Case {
        std::string path;
        std::optional<std::string> bytes;  // none: refused
    };
    const std::vector<Case> cases{
        {"a/sub/y.mp4", "video"},
        {"a/sub/../x.png", "x"},
        {"files/one.png", "x"},
        {"outside/link-in.png", "x"},  // the link is resolved at the check; the open starts inside
        {"a/secret-link.txt", std::nullopt},
        {"a/link-out/secret.txt", std::nullopt},
        {"outside/secret.txt", std::nullopt},
        {"a/sub", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = scope_.open(root_ / c.path);
        // Stopping on a mismatch matters: past this line an opened file implies expected bytes, so
        // reading c.bytes below is valid.
        ASSERT_EQ(opened.has_value(), c.bytes.has_value());
        if (!opened) continue;
        EXPECT_EQ(read_all(opened->fd.get()), *c.bytes);
        EXPECT_EQ(opened->size, c.bytes->size());
    }
}

TEST_P(Open, RefusesAPathChangedBetweenTheCheckAndTheOpen) {
    struct Case {
        std::string name;
        std::string path;
        std::function<void()> change;
    };
    const fs::path a = root_ / "a";
    // Holds the pipe's descriptor from the change until the end of its round; -1 means none is
    // open.
    int pipe_writer = -1;
    const std::vector<Case> cases{
        {"file replaced by a link out", "a/x.png",
         [&] {
             fs::remove(a / "x.png");
             fs::create_symlink(root_ / "outside" / "secret.txt", a / "x.png");
         }},
        {"folder replaced by a link out", "a/sub/y.mp4",
         [&] {
             fs::remove_all(a / "sub");
             fs::create_symlink(root_ / "outside" / "sub", a / "sub");
         }},
        {"allowed single file replaced by a link out", "files/one.png",
         [&] {
             fs::remove(root_ / "files" / "one.png");
             fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "files" / "one.png");
         }},
        {"file replaced by a pipe", "a/x.png",
         [&] {
             fs::remove(a / "x.png");
             ASSERT_EQ(::mkfifo((a / "x.png").c_str(), 0600), 0);
             // Held open for writing, so that an open for reading cannot stall the test even
             // where it would block; what is checked is that a pipe is not served.
             pipe_writer = ::open((a / "x.png").c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(pipe_writer, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each change damages the tree, so it is rebuilt for every case. scope_ itself is kept,
        // which means SetUp() adds the same entries again and they must be accepted.
        TearDown();
        SetUp();
        int calls = 0;
        scope_.before_open_for_test([&](const fs::path& checked) {
            // The comparison must come before the change, since afterwards the path would resolve
            // to the replacement.
            EXPECT_EQ(checked, fs::canonical(root_ / c.path));
            ++calls;
            c.change();
        });
        const auto opened = scope_.open(root_ / c.path);
        // Without exactly one call the change would not have happened as planned, and the refusal
        // below would prove nothing.
        EXPECT_EQ(calls, 1);
        // The message is evaluated only when the check fails, that is when a file was opened, so
        // using opened here is valid.
        EXPECT_FALSE(opened.has_value()) << read_all(opened->fd.get());
        // Resetting to -1 while closing keeps a later round from closing the same descriptor
        // number twice.
        if (pipe_writer >= 0) ::close(std::exchange(pipe_writer, -1));
    }
}

INSTANTIATE_TEST_SUITE_P(BothWays, Open, ::testing::Values(BeneathOpen::Automatic, BeneathOpen::Walk),
                         [](const auto& info) { return info.param == BeneathOpen::Walk ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace asset_scope_test
