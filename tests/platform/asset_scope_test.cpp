#include "platform/asset_scope.hpp"

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace asset_scope_test {
namespace {

namespace fs = std::filesystem;
using vantorel::platform::AssetScope;

class Scope : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) / ("asset-scope-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const auto* dir : {"a/sub", "ab", "outside", "files"}) fs::create_directories(root_ / dir);
        for (const auto* file : {"a/x.png", "a/sub/y.mp4", "ab/z.png", "outside/secret.txt", "files/one.png",
                                 "files/two.png"})
            std::ofstream(root_ / file) << "x";
        fs::create_symlink(root_ / "outside", root_ / "a" / "link-out");
        fs::create_symlink(root_ / "outside" / "secret.txt", root_ / "a" / "secret-link.txt");
        fs::create_symlink(root_ / "a" / "x.png", root_ / "outside" / "link-in.png");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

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
    EXPECT_FALSE(scope.is_allowed(root_ / "a" / "x.png"));
}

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
    std::jthread reader([&] {
        for (int round = 0; round < 200; ++round)
            for (const auto& d : dirs) (void)scope.is_allowed(d / "f.png");
    });
    writer.join();
    reader.join();
    for (const auto& d : dirs) EXPECT_TRUE(scope.is_allowed(d / "f.png"));
}

}  // namespace
}  // namespace asset_scope_test
