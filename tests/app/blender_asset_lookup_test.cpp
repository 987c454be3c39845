// The program's command set lets Blender asset commands read the datablock kind from the library.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/all_commands.hpp"
#include "commands/command_registry.hpp"
#include "dcc/blender_asset_command.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

TEST(BlenderAssetLookup, PreparationReadsTheRecordOfTheActiveLibrary) {
    test::LibrarySandbox sandbox("blender");
    const auto library = sandbox.make_workspace("blender");
    test::ScratchDir dir;
    dir.write("scene.blend", "blend");

    LocalResourceFile record;
    record.resource_id = "with-collection";
    record.title = "Scene";
    record.file_path = (dir / "scene.blend").string();
    BlenderLibraryAsset asset;
    asset.kind = "collections";
    record.blender_asset = asset;
    test::store_records(library, {record});

    commands::CommandRegistry registry;
    app::register_all_commands(registry);

    BridgeAssetCommand command;
    command.resource_id = "with-collection";
    command.datablock_kind = "object";
    command.file_path = (dir / "scene.blend").string();
    auto prepared = dcc::prepare_bridge_asset_command(command);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->command.datablock_kind, "collection");

    // A resource the library does not hold goes as it was sent.
    command.resource_id = "elsewhere";
    prepared = dcc::prepare_bridge_asset_command(command);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->command.datablock_kind, "object");
}

}  // namespace
}  // namespace vantorel
