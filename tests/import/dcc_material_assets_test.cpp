/*
 * Builds material assets from source files and checks what ends up on disk and in the returned
 * record. A fixture opens a throwaway library for the workspace "max"; its `build` passes fixed
 * values to create_dcc_material_asset, so a test varies little more than source and title. Sources
 * lie in a separate scratch folder, so anything found below the tag folder was put there by the
 * build or by the test itself. Many tests compare the complete list of names in that tag folder,
 * because a forgotten reservation or a half-built asset shows up there as an extra entry.
 */
#include "import/dcc_material_assets.hpp"

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/vocabulary.hpp"

#include "library/store/file_records.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

class DccMaterialAsset : public ::testing::Test {
protected:
    DccMaterialAsset() : sandbox_("max") {}

    // Spelled out by hand rather than asked of the library, so a change in the folder layout makes
    // these tests fail.
    fs::path tag() const { return sandbox_.active_dir() / "Library" / "材质" / "V-Ray" / "木纹"; }
    std::set<std::string> tag_entries() const {
        // A tag folder that does not exist gives an empty set: the constructor taking an error
        // code sets it instead of throwing, and the loop is never entered. The refusal test relies
        // on this.
        std::set<std::string> names;
        std::error_code error;
        for (fs::directory_iterator it(tag(), error), end; !error && it != end; it.increment(error))
            names.insert(it->path().filename().string());
        return names;
    }
    std::expected<LocalResourceFile, std::string> build(const fs::path& source, std::string_view title = "Oak",
                                                        std::string_view section = "vray") {
        // The datablock is passed with blanks around it on purpose; the manifest is expected to
        // hold "Block".
        return create_dcc_material_asset(source, title, base::Section::canonical(std::string(section)),
                                         base::SubcategoryName::parse("木纹"), " Block ");
    }

    test::LibrarySandbox sandbox_;
    ScratchDir dir_;
};

TEST_F(DccMaterialAsset, PlainMaterialGetsSourceAndManifestOnly) {
    // The `?` has to become `_` in the copied file's name, while the record's origin keeps the
    // path as given.
    const auto source = dir_.write("in/Oak?.vrmat", "vrmat bytes");
    const auto record = build(source, " Oak ");
    ASSERT_TRUE(record) << record.error();
    const fs::path asset = tag() / "Oak";
    std::set<std::string> inside;
    // Folders are listed as well as files, hence the separate entry "source" in the expected set.
    for (const auto& entry : fs::recursive_directory_iterator(asset)) inside.insert(entry.path().lexically_relative(asset).string());
    EXPECT_EQ(inside, (std::set<std::string>{"source", "source/Oak_.vrmat", "meta.json"}));
    const std::string meta = ScratchDir::read(asset / "meta.json");
    // Compared as one text, so key order, indentation and the missing final newline are part of
    // the check. The id is computed from the asset's folder.
    EXPECT_EQ(meta, "{\n"
                    "  \"blend\": \"source/Oak_.vrmat\",\n"
                    "  \"category\": \"材质\",\n"
                    "  \"datablock\": \"Block\",\n"
                    "  \"dccCompatible\": false,\n"
                    "  \"dccConversionSource\": \"queued\",\n"
                    "  \"dccMaterialMode\": \"source_only\",\n"
                    "  \"dccMaterialSchema\": \"vantorel-dcc-material-v1\",\n"
                    "  \"favorite\": false,\n"
                    "  \"id\": \"" + path_resource_id("vantorel-dcc-material", asset) + "\",\n"
                    "  \"materialX\": \"\",\n"
                    "  \"name\": \"Oak\",\n"
                    "  \"preview\": \"\",\n"
                    "  \"renderer\": \"vray\",\n"
                    "  \"schema\": \"vantorel-dcc-material-asset-v1\",\n"
                    "  \"section\": \"vray\",\n"
                    "  \"tags\": [],\n"
                    "  \"type\": \"material\"\n"
                    "}");
    // The size counts the manifest too: 11 bytes of source plus the length of meta.json.
    EXPECT_EQ(record->file_size, std::string("vrmat bytes").size() + meta.size());
    // The record takes <source>.webp as its preview only once that image exists.
    EXPECT_EQ(record->preview_path, "");
    EXPECT_EQ(record->file_path, (asset / "source" / "Oak_.vrmat").string());
    EXPECT_EQ(record->asset_directory, asset.string());
    EXPECT_EQ(record->import_mode, "managed");
    EXPECT_EQ(record->section, "vray");
    EXPECT_EQ(record->origin_path, source.string());
    EXPECT_FALSE(record->dcc_compatible);
    EXPECT_EQ(record->material_x_path, "");
    EXPECT_EQ(tag_entries(), (std::set<std::string>{"Oak"}));
}

TEST_F(DccMaterialAsset, NamesAreReservedOncePerTagFolder) {
    const auto source = dir_.write("in/Oak.vrmat", "x");
    ASSERT_EQ(build(source)->asset_directory, (tag() / "Oak").string());
    ASSERT_EQ(build(source)->asset_directory, (tag() / "Oak-2").string());
    // With Oak and Oak-2 taken, this file blocks number 3 although no folder Oak-3 exists, so the
    // next build gets Oak-4. The foreign reservation must still be there afterwards.
    ScratchDir::write_at(tag() / ".Oak-3.vantorel-reserve", "");  // left by a crashed build
    ASSERT_EQ(build(source)->asset_directory, (tag() / "Oak-4").string());
    EXPECT_EQ(tag_entries(), (std::set<std::string>{"Oak", "Oak-2", "Oak-4", ".Oak-3.vantorel-reserve"}));
}

TEST_F(DccMaterialAsset, TwoThreadsTakeTwoNames) {
    const auto source = dir_.write("in/Oak.vrmat", "x");
    // Both threads wait here until the second arrives, which makes their searches for a free name
    // overlap as far as possible.
    std::latch start(2);
    std::vector<std::string> folders(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto record = build(source);
            // An error text goes into the same slot as a folder, so a failed build appears in the
            // set comparison below. Each thread writes its own element, so the vector needs no
            // lock.
            folders[i] = record ? record->asset_directory : record.error();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(folders.begin(), folders.end()),
              (std::set<std::string>{(tag() / "Oak").string(), (tag() / "Oak-2").string()}));
}

TEST_F(DccMaterialAsset, TextureFoldersAndPreviewAreCopied) {
    const auto source = dir_.write("in/Oak.vrmat", "x");
    // A meta.json beside the source must not take the place of the asset's own manifest, which is
    // searched for its preview entry at the end.
    dir_.write("in/meta.json", "{}");
    dir_.write("in/maps/a.png", "a");
    dir_.write("in/maps/sub/b.png", "b");
    // A folder named like the source's stem counts as a texture folder and moves below maps:
    // in/Oak/c.png becomes maps/Oak/c.png.
    dir_.write("in/Oak/c.png", "c");
    dir_.write("in/Oak.PNG", "preview");
    const auto record = build(source);
    ASSERT_TRUE(record) << record.error();
    const fs::path asset = tag() / "Oak";
    EXPECT_EQ(ScratchDir::read(asset / "maps" / "a.png"), "a");
    EXPECT_EQ(ScratchDir::read(asset / "maps" / "sub" / "b.png"), "b");
    EXPECT_EQ(ScratchDir::read(asset / "maps" / "Oak" / "c.png"), "c");
    EXPECT_EQ(ScratchDir::read(asset / "preview.png"), "preview");
    EXPECT_EQ(record->preview_path, (asset / "preview.png").string());
    EXPECT_NE(ScratchDir::read(asset / "meta.json").find("\"preview\": \"preview.png\""), std::string::npos);
}

TEST_F(DccMaterialAsset, MaterialXSourceBringsItsTexturesInsideItsFolderOnly) {
    dir_.write("in/tex/wood.png", "wood");
    dir_.write("outside.png", "far");
    // One reference stays within the source's folder and one climbs out of it; both files exist,
    // so a missing copy cannot be blamed on a missing file.
    const auto source = dir_.write("in/Oak.mtlx", "<materialx><input name=\"file\" value=\"tex/wood.png\"/>"
                                                  "<input name=\"file\" value=\"../outside.png\"/></materialx>");
    const auto record = build(source);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(ScratchDir::read(tag() / "Oak" / "tex" / "wood.png"), "wood");
    // Two places are checked: a copy keeping the `..` would land beside the asset, a flattened one
    // inside it.
    EXPECT_FALSE(fs::exists(tag() / "outside.png"));
    EXPECT_FALSE(fs::exists(tag() / "Oak" / "outside.png"));
}

TEST_F(DccMaterialAsset, RefusalsCreateNothing) {
    const auto source = dir_.write("in/Oak.vrmat", "x");
    const auto mismatch = build(source, "Oak", "corona");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), material_renderer_mismatch_message);
    // The folder of the requested section must not be created either, so the refusal has to come
    // before any folder is made.
    EXPECT_FALSE(fs::exists(tag().parent_path().parent_path() / "Corona" / "木纹"));

    // The path names an existing folder, but its last part is `..`, from which no file name can be
    // taken.
    const auto unnamed = create_dcc_material_asset(dir_.root() / "in" / "..", "Oak", base::Section::canonical("vray"),
                                                    base::SubcategoryName::parse("木纹"), "");
    ASSERT_FALSE(unnamed);
    EXPECT_TRUE(tag_entries().empty());
}

TEST_F(DccMaterialAsset, AFailureAtAnyStepLeavesNothingBehind) {
    const auto source = dir_.write("in/Oak.vrmat", "x");
    dir_.write("in/Oak.png", "preview");
    dir_.write("in/Oak/c.png", "c");
    for (const std::string step : {"source", "maps", "textures", "preview", "meta", "rename", "record"}) {
        SCOPED_TRACE(step);
        // The hook lives for one round of the loop and fails just the step whose name matches.
        // Since every round starts from the same source, leftovers of one step are caught before
        // the next begins.
        ScopedDccAssetStepFailure failure([&](std::string_view at) -> std::optional<std::string> {
            if (at == step) return "injected";
            return std::nullopt;
        });
        const auto record = build(source);
        ASSERT_FALSE(record);
        EXPECT_EQ(record.error(), "injected");
        EXPECT_TRUE(tag_entries().empty());
    }
}

}  // namespace
}  // namespace vantorel::library
