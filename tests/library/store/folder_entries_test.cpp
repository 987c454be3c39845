/*
 * Checks the folder rules on real directories in a scratch folder: how a scope entry is reduced to
 * an existing folder, how scope entries are ordered, and which directory entries count as
 * sub-folders, accepted files or material files. Apart from the ordering check, which uses made-up
 * paths, the results depend on what is on disk, so files and folders are created before the calls.
 * The second test lists its folder once and hands the same entries to both filters.
 */
#include "library/store/folder_entries.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::library;
using vantorel::test::ScratchDir;
namespace fs = std::filesystem;

TEST(FolderRules, ScopeFolders) {
    ScratchDir dir;
    fs::create_directories(dir / "linked/kept");

    EXPECT_EQ(normalize_scope_folder({dir / "linked/kept", true}), (ScopeEntry{dir / "linked/kept", true}));
    EXPECT_EQ(normalize_scope_folder({dir / "linked/kept", false}), (ScopeEntry{dir / "linked/kept", false}));
    // A deleted folder gives way to its nearest existing ancestor, without sub-folders.
    EXPECT_EQ(normalize_scope_folder({dir / "linked/gone/deeper", true}), (ScopeEntry{dir / "linked", false}));
    const auto file = dir.write("linked/file.png", "p");
    // A file gives way to the folder holding it, and the true flag drops to false just as it does
    // for a deleted path.
    EXPECT_EQ(normalize_scope_folder({file, true}), (ScopeEntry{dir / "linked", false}));
    // No part of this relative path exists, so there is no ancestor to fall back on.
    EXPECT_EQ(normalize_scope_folder({"no-such-folder/below", true}), std::nullopt);

    std::vector<ScopeEntry> entries{{"/lib/b", true}, {"/lib/a-b", false}, {"/lib/a/x", false},
                                    {"/lib/a", true}, {"/lib/a", false}};
    // Turns the three-way result into the less-than that sort needs. At equal paths false comes
    // before true, which the two /lib/a entries check.
    std::ranges::sort(entries, [](const auto& a, const auto& b) { return scope_entry_order(a, b) < 0; });
    // Component by component: /lib/a/x comes before /lib/a-b although "-" sorts before "/".
    const std::vector<ScopeEntry> expected{{"/lib/a", false}, {"/lib/a", true}, {"/lib/a/x", false},
                                           {"/lib/a-b", false}, {"/lib/b", true}};
    EXPECT_EQ(entries, expected);
}

TEST(FolderRules, SubfoldersAndAcceptedFiles) {
    ScratchDir dir;
    fs::create_directories(dir / "textures/real");
    // A directory with an image extension: it must be listed as a sub-folder and stay out of the
    // file list despite its name.
    fs::create_directories(dir / "textures/folder.png");
    fs::create_directory_symlink(dir / "textures/real", dir / "textures/link-to-folder");
    const auto png = dir.write("textures/wood.png", "p");
    dir.write("textures/.hidden.png", "p");
    dir.write("textures/wood.preview.png", "p");
    dir.write("textures/notes.txt", "t");
    fs::create_symlink(png, dir / "textures/link-to-file.png");

    const auto entries = ScratchDir::entries_in(dir / "textures");
    // The link to textures/real is left out, so the real folder appears once.
    EXPECT_EQ(subfolder_paths(entries), (std::vector<fs::path>{dir / "textures/folder.png", dir / "textures/real"}));
    EXPECT_EQ(accepted_files_in_folder("贴图", "max", entries), (std::vector<fs::path>{png}));
    // A user category takes every file, but still no folder and no link.
    EXPECT_EQ(accepted_files_in_folder("道具", "max", entries),
              (std::vector<fs::path>{dir / "textures/notes.txt", png}));
}

TEST(FolderRules, FileEntries) {
    ScratchDir dir;
    const auto jpg = dir.write("shelf/Oak.JPG", "j");
    const auto mat = dir.write("shelf/oak.MAT", "m");
    const auto png = dir.write("shelf/oak.png", "p");
    fs::create_directories(dir / "shelf/oak");
    EXPECT_TRUE(stem_matches_ignoring_case("oAK", jpg));
    EXPECT_FALSE(stem_matches_ignoring_case("oa", jpg));
    // A matching stem is not enough: this path is a directory, and the next one has no file behind
    // it.
    EXPECT_FALSE(stem_matches_ignoring_case("oak", dir / "shelf/oak"));
    EXPECT_FALSE(stem_matches_ignoring_case("oak", dir / "shelf/oak.tga"));

    EXPECT_TRUE(material_file_with_stem("OAK", fs::directory_entry(mat)));
    EXPECT_FALSE(material_file_with_stem("pine", fs::directory_entry(mat)));
    EXPECT_FALSE(material_file_with_stem("oak", fs::directory_entry(png)));
    EXPECT_TRUE(is_material_file_entry(fs::directory_entry(mat)));
    EXPECT_FALSE(is_material_file_entry(fs::directory_entry(png)));
}

}  // namespace
