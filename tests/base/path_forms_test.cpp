#include "base/path_forms.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::base;
using vantorel::test::ScratchDir;

TEST(PathForms, ForwardSlashAndCanonicalForms) {
    ScratchDir dir;
    const auto real = dir.write("data/real.txt", "x");
    std::filesystem::create_directory_symlink(dir / "data", dir / "alias");
    std::filesystem::create_symlink(real, dir / "link.txt");
    const std::string root = dir.root().string();

    struct Case {
        std::string input;
        std::string slash;  // canonical_slash_path
        std::string key;    // canonical_path_key
    };
    const Case cases[] = {
        // an existing file through links and "..": the resolved absolute path
        {root + "/link.txt", root + "/data/real.txt", root + "/data/real.txt"},
        {root + "/alias/../data/./real.txt", root + "/data/real.txt", root + "/data/real.txt"},
        {root + "/alias/", root + "/data", root + "/data"},
        // a missing path comes back unchanged, backslashes turned into slashes
        {"/no/such\\place/", "/no/such/place/", "/no/such/place"},
        {"relative/missing///", "relative/missing///", "relative/missing"},
        // the root keeps its slash
        {"/", "/", "/"},
        {"//", "/", "/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_slash_path(c.input), c.slash) << c.input;
        EXPECT_EQ(canonical_path_key(c.input), c.key) << c.input;
    }

    EXPECT_EQ(to_forward_slash_path("a\\b/c\\"), "a/b/c/");
    EXPECT_EQ(to_forward_slash_path(std::string("/x/\xff.png")), "/x/\uFFFD.png");
}

// One cache for many paths gives every path the form canonical_slash_path gives it, also for
// paths in a folder it resolved before: links to files and folders, dangling links, "..", ".",
// doubled and trailing slashes, relative and missing paths, a path below a file, and a folder
// whose name begins with a resolved folder's name.
TEST(PathForms, CanonicalPathCacheGivesTheCanonicalForms) {
    ScratchDir dir;
    const auto real = dir.write("data/real.txt", "x");
    dir.write("data/other.txt", "x");
    dir.write("data2/real.txt", "x");
    std::filesystem::create_directory_symlink(dir / "data", dir / "alias");
    std::filesystem::create_symlink(real, dir / "data/link.txt");
    std::filesystem::create_symlink(dir / "data/gone.txt", dir / "data/dangling.txt");
    const std::string root = dir.root().string();
    const std::string paths[] = {
        root + "/data/real.txt",        root + "/data/other.txt",  root + "/data/link.txt",
        root + "/data/dangling.txt",    root + "/data/missing.txt", root + "/alias/real.txt",
        root + "/alias/link.txt",       root + "/alias",           root + "/data2/real.txt",
        root + "/data/../data2/real.txt", root + "/data/./real.txt", root + "//data/real.txt",
        root + "/data/real.txt/",       root + "/data/real.txt/below", root + "/no/such/place",
        "relative/missing",             "/",                        "",
    };
    CanonicalPathCache cache;
    for (int round = 0; round < 2; ++round)
        for (const auto& path : paths) EXPECT_EQ(cache.canonical_slash_path(path), canonical_slash_path(path)) << path;

    CanonicalPathCache fresh;
    EXPECT_TRUE(fresh.same(root + "/alias/real.txt", real));
    EXPECT_TRUE(fresh.same(root + "/data/link.txt", real));
    EXPECT_FALSE(fresh.same(root + "/data2/real.txt", real));
    EXPECT_FALSE(fresh.same(root + "/data/other.txt", real));
    // Equal texts are the same path, resolved or not.
    EXPECT_TRUE(fresh.same("/no/such/place", "/no/such/place"));
}

TEST(PathForms, RelativePathKey) {
    ScratchDir dir;
    const auto outside = dir.write("outside/file.txt", "x");
    std::filesystem::create_directories(dir / "library");
    const auto base = dir / "library";
    const std::string root = dir.root().string();

    // The part below the base is relative and names nothing in the working folder, so it stays.
    EXPECT_EQ(relative_path_key("  " + root + "/library/vantorel-q9/z.png \n", base), "vantorel-q9/z.png");
    EXPECT_EQ(relative_path_key(root + "/library//vantorel-q9/./z.png", base), "vantorel-q9/z.png");
    EXPECT_EQ(relative_path_key(root + "/library", base), "");
    EXPECT_EQ(relative_path_key(root + "/library/", base), "");
    // Outside the base: the canonical slash form of the whole text.
    EXPECT_EQ(relative_path_key(root + "/outside/./file.txt", base), outside.string());
    EXPECT_EQ(relative_path_key("/no/such/file.txt", base), "/no/such/file.txt");
    // The test is on written components, so ".." below the base still counts as below it.
    EXPECT_EQ(relative_path_key(root + "/library/../vantorel-q9.png", base), "../vantorel-q9.png");
    // Whole components only: /data/lib does not contain /data/library/x.
    EXPECT_EQ(relative_path_key("/data/library/x", "/data/lib"), "/data/library/x");
    EXPECT_EQ(relative_path_key("/data/lib/x", "/data/lib"), "x");
}

TEST(PathForms, JoinOwnedComponent) {
    EXPECT_EQ(join_owned_component("/lib/textures", "wood.png"), std::filesystem::path("/lib/textures/wood.png"));
    EXPECT_EQ(join_owned_component("/lib", "sub/x"), std::filesystem::path("/lib/sub/x"));
}

}  // namespace
