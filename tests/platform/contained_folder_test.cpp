#include "platform/contained_folder.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = vantorel::platform;
using vantorel::test::ScratchDir;

// Each case runs with openat2 and with the component-wise walk of kernels that lack it.
class ContainedFolder : public ::testing::TestWithParam<bool> {
protected:
    ContainedFolder() {
        platform::use_component_walk_for_test(GetParam());
        fs::create_directories(root() / "a" / "b");
        ScratchDir::write_at(root() / "a" / "file", "f");
        ScratchDir::write_at(outside_ / "theirs", "t");
    }
    ~ContainedFolder() override { platform::use_component_walk_for_test(false); }
    fs::path root() const { return dir_ / "root"; }

    ScratchDir dir_;
    ScratchDir outside_;
};

TEST_P(ContainedFolder, OpensAndMakesFoldersInsideTheRoot) {
    auto found = platform::open_contained_folder(root(), root() / "a" / "b", false);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->path(), root() / "a" / "b");
    ASSERT_TRUE(platform::open_contained_folder(root(), root(), false));
    ASSERT_TRUE(platform::open_contained_folder(root() / "", root() / "a/./b/", false));

    EXPECT_EQ(platform::open_contained_folder(root(), root() / "new" / "deep", false).error(),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(root() / "new"));
    ASSERT_TRUE(platform::open_contained_folder(root(), root() / "new" / "deep", true));
    EXPECT_TRUE(fs::is_directory(root() / "new" / "deep"));

    // The root itself may be reached through a link, and named by its resolved path.
    fs::create_directory_symlink(root(), dir_ / "alias");
    ASSERT_TRUE(platform::open_contained_folder(dir_ / "alias", dir_ / "alias" / "a", false));
    ASSERT_TRUE(platform::open_contained_folder(dir_ / "alias", root() / "a", false));
}

TEST_P(ContainedFolder, RefusesWhatLeadsOutside) {
    fs::create_directory_symlink(outside_.root(), root() / "a" / "out");
    fs::create_directory_symlink(root() / "a" / "b", root() / "a" / "inner");  // a link, even to inside
    fs::create_symlink(root() / "missing", root() / "dangling");
    struct Case {
        fs::path folder;
        std::errc error;
    };
    const Case cases[] = {
        {root() / "a" / "out", std::errc::too_many_symbolic_link_levels},
        {root() / "a" / "out" / "deeper", std::errc::too_many_symbolic_link_levels},
        {root() / "a" / "inner", std::errc::too_many_symbolic_link_levels},
        {root() / "dangling", std::errc::too_many_symbolic_link_levels},
        {root() / "a" / "file", std::errc::not_a_directory},
        {root() / "a" / ".." / ".." / "x", std::errc::cross_device_link},
        {outside_.root(), std::errc::cross_device_link},
        {dir_ / "rootless", std::errc::cross_device_link},
        {"relative/a", std::errc::cross_device_link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        for (const bool create : {false, true}) {
            const auto opened = platform::open_contained_folder(root(), c.folder, create);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error) << opened.error().message();
            EXPECT_TRUE(platform::leads_outside(opened.error()));
        }
    }
    EXPECT_EQ(fs::directory_iterator(outside_.root())->path().filename(), "theirs");
    EXPECT_FALSE(fs::exists(outside_ / "deeper"));
    EXPECT_FALSE(fs::exists(root() / "missing"));
}

// Writes through the opened folder stay there when its path is swapped for a link afterwards.
TEST_P(ContainedFolder, WritesGoThroughTheOpenedFolderNotItsPath) {
    auto opened = platform::open_contained_folder(root(), root() / "a" / "b", false);
    ASSERT_TRUE(opened);
    fs::rename(root() / "a" / "b", root() / "a" / "kept");
    fs::create_directory_symlink(outside_.root(), root() / "a" / "b");

    std::ofstream(opened->entry("new.txt")) << "written";
    ScratchDir::write_at(root() / "a" / "moved-in", "m");
    fs::rename(root() / "a" / "moved-in", opened->entry("moved-in"));

    EXPECT_EQ(ScratchDir::read(root() / "a" / "kept" / "new.txt"), "written");
    EXPECT_EQ(ScratchDir::read(root() / "a" / "kept" / "moved-in"), "m");
    EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "moved-in"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, ContainedFolder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
