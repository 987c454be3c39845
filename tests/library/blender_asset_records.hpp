// Blender asset records of the reorganisation tests, and the fake Blender installed where the
// Blender detection finds it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dcc/blender_installations.hpp"
#include "library/library_db_support.hpp"
#include "records/library_records.hpp"

namespace vantorel::test {

// A managed Blender asset of the .blend file `file` (its datablock, kind "objects").
inline LocalResourceFile blender_record(const std::string& id, const std::string& title,
                                        const std::filesystem::path& file, const std::string& datablock,
                                        const std::string& subcategory = "") {
    LocalResourceFile record = make_record(id, "模型", "model");
    record.title = title;
    record.subcategory = subcategory;
    record.file_type = "BLEND";
    record.file_path = file.string();
    record.blend_path = file.string();
    record.metadata_path = file.string() + ".json";
    record.asset_directory = file.parent_path().string();
    record.datablock = datablock;
    record.import_mode = "managed";
    record.import_status = "pending";
    record.import_issue = "old issue";
    BlenderLibraryAsset asset;
    asset.name = datablock;
    asset.kind = "objects";
    asset.catalog = "Props";
    asset.catalog_id = "cat-old";
    asset.tags = {"wood"};
    asset.dependencies = {file.string()};
    record.blender_asset = asset;
    return record;
}

// Makes the Blender detection find the program in `program_dir` (and nothing else); the
// detection cache is refreshed. Undo with `forget_blender_program`.
inline void use_blender_program(const std::filesystem::path& program_dir, [[maybe_unused]] const std::filesystem::path& scratch) {
    dcc::BlenderSearchPlaces places;
    places.program_search_path = program_dir.string();
    dcc::set_blender_search_places(places);
    (void)dcc::cached_blender_installations(true);
}

// The fake Blender copied into `<scratch>/Blender 3.4` and made the one the detection finds.
inline void use_fake_blender(const std::filesystem::path& scratch) {
    const std::filesystem::path program = scratch / "Blender 3.4" / "blender";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(VANTOREL_FAKE_BLENDER, program);
    use_blender_program(program.parent_path(), scratch);
}

inline void forget_blender_program() {
    dcc::set_blender_search_places(std::nullopt);
    (void)dcc::cached_blender_installations(true);
}

}  // namespace vantorel::test
