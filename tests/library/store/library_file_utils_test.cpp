/*
 * Checks the library's file helpers on real folders, files and links: picking a free name, finding
 * a material's texture folders, adding up sizes, reading a path's root and the active workspace,
 * and accepting texture files for 3ds Max. Most tests build a small tree in a scratch folder
 * first, and the order in which entries are created matters where a name must already be taken.
 */
#include "library/store/library_file_utils.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ScratchDir;

// ---------------------------------------------------------------------------------------------
// File utilities.

TEST(UniqueAvailablePath, NumberedSiblings) {
    ScratchDir dir;
    EXPECT_EQ(unique_available_path(dir / "free.mat"), dir / "free.mat");
    dir.write("Oak.mat", "");
    dir.write("Oak-2.mat", "");
    // Numbering starts at 2 and goes before the extension; Oak-2 is taken, so the result is Oak-3.
    EXPECT_EQ(unique_available_path(dir / "Oak.mat"), dir / "Oak-3.mat");
    dir.write("Oak", "");
    EXPECT_EQ(unique_available_path(dir / "Oak"), dir / "Oak-2");
    dir.write(".hidden", "");
    // A name that only starts with a dot has no extension, so the number goes at the end.
    EXPECT_EQ(unique_available_path(dir / ".hidden"), dir / ".hidden-2");
    dir.write("pack.tar.gz", "");
    // Only the last extension is split off, which puts the number between "tar" and "gz".
    EXPECT_EQ(unique_available_path(dir / "pack.tar.gz"), dir / "pack.tar-2.gz");
    fs::create_directories(dir / "Folder.maps");
    EXPECT_EQ(unique_available_path(dir / "Folder.maps"), dir / "Folder-2.maps");

    // A link that leads nowhere still occupies its name, for the path and for a candidate.
    fs::create_symlink(dir / "nowhere", dir / "dangling.png");
    EXPECT_EQ(unique_available_path(dir / "dangling.png"), dir / "dangling-2.png");
    dir.write("Pine.jpg", "");
    fs::create_symlink(dir / "nowhere", dir / "Pine-2.jpg");
    EXPECT_EQ(unique_available_path(dir / "Pine.jpg"), dir / "Pine-3.jpg");
}

TEST(UniqueAvailablePath, EveryCandidateTakenGivesThePathItself) {
    ScratchDir dir;
    dir.write("full/a.txt", "");
    // Takes each number from 2 to 9999, the whole range that is tried.
    for (int n = 2; n <= 9999; ++n) std::ofstream(dir / "full" / ("a-" + std::to_string(n) + ".txt"));
    // With no number left the occupied path itself comes back, so a caller cannot take the result
    // as proof that the name is free.
    EXPECT_EQ(unique_available_path(dir / "full/a.txt"), dir / "full/a.txt");
    fs::remove(dir / "full/a-9999.txt");
    // Freeing the last name shows that 9999 is still within the range.
    EXPECT_EQ(unique_available_path(dir / "full/a.txt"), dir / "full/a-9999.txt");
}

TEST(MaterialTextureDirs, CandidatesInOrderOnceEach) {
    ScratchDir dir;
    dir.write("asset/meta.json", "{}");
    const auto material = dir.write("asset/Source/Oak.mat", "");
    for (const char* folder : {"asset/maps", "asset/Oak", "asset/Source/maps", "asset/Source/Oak",
                               "asset/Source/Oak.maps"})
        fs::create_directories(dir / folder);
    // The same folder by a second name counts once.
    fs::create_symlink(dir / "asset/Source/Oak.maps", dir / "asset/Oak.maps");

    // The material's own folder comes first, then the parent, which is searched because the folder
    // is named Source and the parent holds meta.json. Source/maps exists but is left out, as no
    // manifest lies beside the material. The link asset/Oak.maps resolves to a folder already
    // listed and is dropped.
    EXPECT_EQ(material_texture_dirs(material),
              (std::vector<fs::path>{dir / "asset/Source/Oak", dir / "asset/Source/Oak.maps", dir / "asset/maps",
                                     dir / "asset/Oak"}));

    // Beside a manifest the folder's own maps come first; a folder not named source looks no higher.
    dir.write("plain/meta.json", "{}");
    // The upper-case extension still counts as a material.
    const auto plain = dir.write("plain/Oak.MAT", "");
    fs::create_directories(dir / "plain/maps");
    fs::create_directories(dir / "plain/Oak.maps");
    EXPECT_EQ(material_texture_dirs(plain), (std::vector<fs::path>{dir / "plain/maps", dir / "plain/Oak.maps"}));

    // A "SOURCE" folder whose parent holds no manifest: its own candidates only.
    const auto lone = dir.write("bare/SOURCE/Oak.mat", "");
    // This folder exists only to show that it is not picked up without a manifest in "bare".
    fs::create_directories(dir / "bare/maps");
    fs::create_directories(dir / "bare/SOURCE/Oak");
    EXPECT_EQ(material_texture_dirs(lone), std::vector<fs::path>{dir / "bare/SOURCE/Oak"});

    // A file that is not a material gives an empty list, even beside folders that would match its
    // name.
    EXPECT_TRUE(material_texture_dirs(dir.write("asset/Source/Oak.jpg", "")).empty());
}

TEST(PathTotalSize, FilesFoldersAndLinkLoops) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    EXPECT_EQ(path_total_size(dir / "empty"), 0u);
    // A missing path counts as zero, the same as an empty folder.
    EXPECT_EQ(path_total_size(dir / "missing"), 0u);

    dir.write("tree/a.bin", "123");
    dir.write("tree/sub/b.bin", "4567");
    fs::create_symlink(dir / "tree", dir / "tree/sub/loop");          // back to the top
    fs::create_symlink(dir / "tree/sub", dir / "tree/sub/self");      // to itself
    fs::create_symlink(dir / "tree/a.bin", dir / "tree/a-link.bin");  // a file link counts its target
    fs::create_symlink(dir / "nowhere", dir / "tree/dangling");
    EXPECT_EQ(path_total_size(dir / "tree/a.bin"), 3u);
    // a.bin gives 3, b.bin 4 and the link to a.bin another 3, which makes 10. The two folder links
    // and the dangling one add nothing.
    EXPECT_EQ(path_total_size(dir / "tree"), 10u);
    // A folder link given as the starting path is followed, so it yields the same total as its
    // target.
    EXPECT_EQ(path_total_size(dir / "tree/sub/loop"), 10u);
}

TEST(PathRootKey, AbsoluteAndRelativePaths) {
    EXPECT_EQ(path_root_key("/data/lib/a.jpg"), std::optional<std::string>("/"));
    EXPECT_EQ(path_root_key("/"), std::optional<std::string>("/"));
    // A relative path has no root, which is reported as no value and not as an empty string.
    EXPECT_EQ(path_root_key("lib/a.jpg"), std::nullopt);
    EXPECT_EQ(path_root_key(""), std::nullopt);
}

TEST(CurrentLibraryWorkspace, RootAndActiveWorkspace) {
    test::LibrarySandbox sandbox("max");
    EXPECT_EQ(current_library_workspace(), (LibraryWorkspace{sandbox.library_root().string(), "max"}));
    sandbox.set_active_workspace("blender");
    // The workspace change shows on the very next call.
    EXPECT_EQ(current_library_workspace().workspace, "blender");
}

TEST(CheckMaxTextureFiles, EveryEntryMustBeASupportedFile) {
    ScratchDir dir;
    const auto jpg = dir.write("a.JPG", "j");
    const auto tif = dir.write("b.tif", "t");
    const auto scene = dir.write("a.max", "m");
    fs::create_directories(dir / "folder.png");

    // Spaces around a path are trimmed and the extension's case is ignored; the result keeps the
    // order of the input.
    auto accepted = check_max_texture_files({" " + jpg.string() + " ", tif.string()});
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(*accepted, (std::vector<fs::path>{jpg, tif}));
    // An empty list is a success with no files, not an error.
    EXPECT_TRUE(check_max_texture_files({}).value().empty());

    // One bad entry refuses the whole list, even after a good one. A folder fails despite its
    // ".png" name, and so does a blank entry.
    const std::vector<std::string> refused[] = {
        {jpg.string(), scene.string()},
        {(dir / "missing.png").string()},
        {jpg.string(), "   "},
        {(dir / "folder.png").string()},
    };
    // The bad entry stands last in each list, so printing the last text names the culprit when a
    // case fails.
    for (const auto& texts : refused)
        EXPECT_EQ(check_max_texture_files(texts).error(), "请选择 3ds Max 支持的贴图文件。") << texts.back();
}

}  // namespace
