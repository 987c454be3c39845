#include "base/path_rebasing.hpp"

#include <filesystem>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "records/library_records.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::base;
using vantorel::test::ScratchDir;

TEST(PathRebasing, RebasePathToNewRoot) {
    ScratchDir dir;
    fs::create_directories(dir / "old");
    fs::create_symlink(dir / "old", dir / "old-link");
    const std::tuple<std::string, fs::path, std::string> cases[] = {
        {"/data/Lib/a/b.png", "/data/Lib", "/new/root/a/b.png"},
        {"  /data/Lib/a.png ", "/data/Lib", "/new/root/a.png"},
        {"/data/Lib", "/data/Lib", "/new/root"},
        {"/data/Lib/", "/data/Lib", "/new/root"},
        {"/data/Library/x", "/data/Lib", "/data/Library/x"},
        {" /else/x ", "/data/Lib", " /else/x "},  // not moved: untouched, untrimmed
        {"   ", "/data/Lib", ""},
        {"", "/data/Lib", ""},
        {"relative/x", "/data/Lib", "relative/x"},
        // The old root itself by another name (same canonical form).
        {(dir / "old-link").string(), dir / "old", "/new/root"},
    };
    for (const auto& [text, old_root, expected] : cases)
        EXPECT_EQ(rebase_path_to_new_root(text, old_root, "/new/root"), expected) << "'" << text << "'";
}

TEST(PathRebasing, RebaseStoredPath) {
    const std::tuple<std::string, std::string> cases[] = {
        {"/data/Lib/a/b.png", "/new/root/a/b.png"},
        {" /data/Lib/a ", "/new/root/a"},
        {"/data/Lib", "/new/root"},
        {"/data/Library/x", "/data/Library/x"},
        {"  /else/x\t", "/else/x"},  // not moved, but trimmed
        {"   ", "   "},              // blank: untouched
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        std::string value = text;
        rebase_stored_path(value, "/data/Lib", "/new/root");
        EXPECT_EQ(value, expected) << "'" << text << "'";
    }
}

TEST(PathRebasing, ResourceFilePathsMoveNineFieldsButNotTheOrigin) {
    LocalResourceFile record;
    for (std::string* field : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                               &record.render_preview_path, &record.render_thumbnail_path, &record.blend_path,
                               &record.metadata_path, &record.asset_directory, &record.material_x_path})
        *field = "/old/x";
    record.origin_path = "/old/origin";
    record.source_url = "/old/url";
    EXPECT_TRUE(rebase_resource_file_paths(record, "/old", "/new"));
    for (const std::string* field : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                                     &record.render_preview_path, &record.render_thumbnail_path, &record.blend_path,
                                     &record.metadata_path, &record.asset_directory, &record.material_x_path})
        EXPECT_EQ(*field, "/new/x");
    EXPECT_EQ(record.origin_path, "/old/origin");
    EXPECT_EQ(record.source_url, "/old/url");
    EXPECT_FALSE(rebase_resource_file_paths(record, "/old", "/new"));

    // A field of blanks becomes empty: a change.
    record.blend_path = "  ";
    EXPECT_TRUE(rebase_resource_file_paths(record, "/old", "/new"));
    EXPECT_EQ(record.blend_path, "");
}

}  // namespace
