/*
 * Checks the filters that thin out record lists around a library refresh, and the test for texture
 * folders that belong to a material. The filters edit the passed list in place, so each test
 * builds records over real scratch files, runs one filter and compares the ids that are left. The
 * lists mix records that must go with near misses that must stay, such as a folder whose name
 * merely starts like the library's.
 */
#include "library/store/refresh_filters.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/path_forms.hpp"
#include "library/store/material_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ScratchDir;

// Everything else keeps its default. A test that needs an import mode, a metadata path or a
// Blender asset sets it afterwards.
LocalResourceFile refresh_record(std::string id, const fs::path& file, std::string asset_type) {
    LocalResourceFile r;
    r.resource_id = std::move(id);
    r.file_path = file.string();
    r.asset_type = std::move(asset_type);
    return r;
}

// Keeps the list order, so the comparisons also prove that a filter does not reorder the records
// that stay.
std::vector<std::string> ids(const std::vector<LocalResourceFile>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.resource_id);
    return out;
}

TEST(RefreshFilters, MaxPruningKeepsWhatTheMaxRescansRebuild) {
    ScratchDir dir;
    const fs::path library = dir / "Library";
    // chair, rock and oak have an image of the same stem beside the archive, while bare and pine
    // have none. That image decides whether the archive's record stays.
    for (const char* name : {"Library/chair.zip", "Library/chair.jpg", "Library/bare.zip", "Library/x.fbx",
                             "Library/rock.7z", "Library/rock.png", "Library/oak.zip", "Library/oak.jpg",
                             "Library/pine.zip", "Library/a.mat", "Library/a.json", "Library/b.mat",
                             "Library/c.sbsar", "Library/t.png", "LibraryX/far.fbx", "outside/far.fbx"})
        dir.write(name, "x");
    // a.mat has a metadata path and stays, while b.mat and c.sbsar have none and go.
    auto with_meta = refresh_record("mat-with-meta", library / "a.mat", "material");
    with_meta.metadata_path = (library / "a.json").string();
    std::vector<LocalResourceFile> records{
        refresh_record("zip-preview", library / "chair.zip", "model"),   refresh_record("zip-bare", library / "bare.zip", "model"),
        refresh_record("fbx", library / "x.fbx", "model"),               refresh_record("7z-preview", library / "rock.7z", "models"),
        refresh_record("mzip-preview", library / "oak.zip", "material"), refresh_record("mzip-bare", library / "pine.zip", "material"),
        with_meta,                                               refresh_record("mat-bare", library / "b.mat", "material"),
        refresh_record("sbsar", library / "c.sbsar", "material"),        refresh_record("texture", library / "t.png", "texture"),
        refresh_record("sibling", dir / "LibraryX" / "far.fbx", "model"), refresh_record("outside", dir / "outside" / "far.fbx", "model"),
    };
    // LibraryX/far.fbx stays although x.fbx goes. The library test must stop at a folder boundary,
    // as a plain text prefix would take LibraryX for part of Library.
    prune_max_library_records(records, library);
    EXPECT_EQ(ids(records), (std::vector<std::string>{"zip-preview", "7z-preview", "mzip-preview", "mat-with-meta",
                                                      "texture", "sibling", "outside"}));
}

TEST(RefreshFilters, ManifestMaterialRecordsWithoutTheirManifest) {
    ScratchDir dir;
    const fs::path materials = dir / "材质";
    dir.write("材质/Oak/meta.json", "{}");
    dir.write("材质/Deep/meta.json", "{}");
    dir.write("outside/meta.json", "{}");
    // Same file as in-asset; only the metadata path differs, and it alone saves this record.
    auto described = refresh_record("described", materials / "Oak" / "Oak.mat", "material");
    described.metadata_path = (materials / "Oak" / "meta.json").string();
    std::vector<LocalResourceFile> records{
        refresh_record("in-asset", materials / "Oak" / "Oak.mat", "material"),
        described,
        refresh_record("below-asset", materials / "Deep" / "source" / "x.mat", "material"),
        refresh_record("loose", materials / "Loose" / "y.mat", "material"),
        refresh_record("model", materials / "Oak" / "chair.zip", "model"),
        refresh_record("outside", dir / "outside" / "z.mat", "material"),
    };
    // below-asset goes because meta.json is found one folder above its own. loose has no
    // meta.json, model is of another asset type, and outside has a meta.json but lies beyond the
    // materials folder, so these three stay.
    drop_manifest_material_records(records, materials, "material");
    EXPECT_EQ(ids(records), (std::vector<std::string>{"described", "loose", "model", "outside"}));
}

TEST(RefreshFilters, BlenderShadowsAndUnlinkedSources) {
    ScratchDir dir;
    const fs::path a = dir.write("a.blend", "x");
    const fs::path b = dir.write("b.blend", "x");
    // entry and plain name the same file. Only the one without a Blender asset is shadowed, so the
    // entry does not remove itself.
    auto entry = refresh_record("entry", a, "model");
    entry.blender_asset = BlenderLibraryAsset{};
    std::vector<LocalResourceFile> records{entry, refresh_record("plain", a, "model"), refresh_record("other", b, "model")};
    drop_assets_shadowed_by_blender_entries(records, {base::canonical_path_key(a)});
    EXPECT_EQ(ids(records), (std::vector<std::string>{"entry", "other"}));

    std::vector<LocalResourceFile> sources;
    // Only the exact mode "link" is dropped here. " link " with blanks stays, unlike in the
    // missing-file filter, which accepts the padded form.
    for (const char* mode : {"link", " link ", "managed", ""}) {
        auto r = refresh_record(std::string("mode:") + mode, b, "model");
        r.import_mode = mode;
        sources.push_back(r);
    }
    // A true link whose file is not in the passed set, so the mode alone is not enough to drop a
    // record.
    auto elsewhere = refresh_record("elsewhere", a, "model");
    elsewhere.import_mode = "link";
    sources.push_back(elsewhere);
    drop_unlinked_blender_sources(sources, {base::canonical_path_key(b)});
    EXPECT_EQ(ids(sources), (std::vector<std::string>{"mode: link ", "mode:managed", "mode:", "elsewhere"}));
}

TEST(RefreshFilters, MissingFilesLeaveButLinkedSourcesInUnreachableFoldersStay) {
    ScratchDir dir;
    const fs::path here = dir.write("here.png", "x");
    std::vector<LocalResourceFile> records;
    auto add = [&](std::string id, const fs::path& file, const char* mode) {
        auto r = refresh_record(std::move(id), file, "texture");
        r.import_mode = mode;
        records.push_back(r);
    };
    add("present", here, "managed");
    add("gone", dir / "gone.png", "managed");
    // The folder above this file is missing too, which may just mean that a drive is not
    // connected, so the linked record stays. linked-deleted sits in a folder that is there, so its
    // file is really gone.
    add("linked-gone", dir / "offline" / "x.png", " link ");
    // The trailing slash matters: parent_path() of "Oak/" is Oak itself. The folder above Oak has
    // to be checked, or linked-folder-deleted would look unreachable and stay.
    add("linked-folder-gone", (dir / "offline" / "Oak").string() + "/", "link");
    add("linked-deleted", dir / "deleted.png", "link");
    add("linked-folder-deleted", (dir / "Oak").string() + "/", "link");
    add("blank", "  ", "link");
    add("folder", dir.root(), "managed");
    // Starts with one entry to show that removed records are appended and that earlier ones are
    // kept.
    std::vector<LocalResourceFile> removed{refresh_record("earlier", here, "texture")};
    remove_records_with_missing_files(records, removed);
    EXPECT_EQ(ids(records), (std::vector<std::string>{"present", "linked-gone", "linked-folder-gone", "folder"}));
    EXPECT_EQ(ids(removed),
              (std::vector<std::string>{"earlier", "gone", "linked-deleted", "linked-folder-deleted", "blank"}));
}

// A folder qualifies in two ways: it is called maps and stands beside both a meta.json and a
// material file, or its name is a material file's stem, with or without ".maps". Letter case does
// not matter. A folder maps beside maps.mat passes by the second way without a meta.json.
TEST(MaterialTextureFolder, Cases) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // below the case's own folder
        const char* folder;
        bool expected;
    };
    const Case cases[] = {
        {"maps beside meta.json and a material", {"meta.json", "Oak.vrmat", "maps/a.png"}, "maps", true},
        {"MAPS beside meta.json and a material", {"meta.json", "Oak.mat", "MAPS/a.png"}, "MAPS", true},
        {"maps beside meta.json without a material", {"meta.json", "Oak.jpg", "maps/a.png"}, "maps", false},
        {"<stem>.maps", {"Oak.mat", "Oak.maps/a.png"}, "Oak.maps", true},
        {"<stem>.maps in other letter case", {"oak.MAT", "OAK.Maps/a.png"}, "OAK.Maps", true},
        {"<stem>", {"Oak.sbsar", "Oak/a.png"}, "Oak", true},
        {"maps without meta.json, maps.mat beside", {"maps.mat", "maps/a.png"}, "maps", true},
        {"maps without meta.json", {"Oak.mat", "maps/a.png"}, "maps", false},
        {"no material of that stem", {"Pine.mat", "Oak/a.png"}, "Oak", false},
        {"an image of that stem", {"Oak.jpg", "Oak/a.png"}, "Oak", false},
        {"a file, not a folder", {"Oak.mat", "Oak.maps"}, "Oak.maps", false},
        {"missing", {"Oak.mat"}, "Oak.maps", false},
    };
    for (const auto& c : cases) {
        // A new folder for each case, since a material file left over from one case could make the
        // next one pass.
        ScratchDir dir;
        for (const char* file : c.files) dir.write(file, "x");
        EXPECT_EQ(is_material_texture_folder(dir / c.folder), c.expected) << c.name;
    }
}

}  // namespace
