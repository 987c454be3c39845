#include "comfyui/installation_folders.hpp"

#include <filesystem>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::comfyui;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

TEST(FolderRules, DistinctExistingFolders) {
    ScratchDir dir;
    fs::create_directories(dir / "ComfyUI");
    fs::create_directories(dir / "comfyui");
    const auto file = dir.write("file", "x");
    std::unordered_set<std::string> seen;
    EXPECT_TRUE(distinct_existing_folders(seen, dir / "ComfyUI"));
    EXPECT_FALSE(distinct_existing_folders(seen, dir / "ComfyUI"));
    EXPECT_FALSE(distinct_existing_folders(seen, (dir / "ComfyUI").string()));
    // Two names that differ only in case are two folders here.
    EXPECT_TRUE(distinct_existing_folders(seen, dir / "comfyui"));
    EXPECT_FALSE(distinct_existing_folders(seen, dir / "missing"));
    EXPECT_FALSE(distinct_existing_folders(seen, file));
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
