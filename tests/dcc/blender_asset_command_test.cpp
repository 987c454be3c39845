// Preparing a resource's asset command for Blender: the datablock kind from the record, the text
// checks in their order, the choice and resolution of the one file, and the path policy.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/blender_asset_command.hpp"
#include "records/json_codec.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

const std::string missing_file = "资源文件不存在或已被移动，请刷新本地资源。";

// Library records by id: "materials-asset", "collections-asset", "objects-asset" carry a Blender
// asset of that kind, "plain" none; "broken" fails the look-up; any other id is not found.
std::expected<LocalResourceFile, std::string> library_record(std::string_view id) {
    if (id == "broken") return std::unexpected("读取资源记录失败：disk I/O error");
    LocalResourceFile record;
    record.resource_id = std::string(id);
    if (id.ends_with("-asset")) {
        BlenderLibraryAsset asset;
        asset.kind = std::string(id.substr(0, id.find('-')));
        record.blender_asset = asset;
    } else if (id != "plain") {
        return std::unexpected("资源不存在或已被移动");
    }
    return record;
}

class BlenderAssetCommand : public ::testing::Test {
protected:
    BlenderAssetCommand() {
        dir_.write("lib/model.blend", "blend");
        dir_.write("lib/brick.BLEND", "blend");
        dir_.write("lib/brick.blend1", "backup");
        dir_.write("lib/brick.mtlx", "<materialx/>");
        dir_.write("lib/model.fbx", "fbx");
        fs::create_directories(dir_ / "lib" / "folder.blend");
        fs::create_directory_symlink(dir_ / "lib", dir_ / "linked");
    }

    BridgeAssetCommand command(std::string id = "plain") const {
        BridgeAssetCommand c;
        c.resource_id = std::move(id);
        c.title = "砖墙";
        c.category = "模型";
        c.file_type = "blend";
        c.asset_type = "model";
        c.file_path = path("lib/model.blend");
        c.metadata_path = path("lib/meta.json");
        c.asset_directory = path("lib");
        c.datablock = "Brick";
        return c;
    }
    std::string path(const std::string& relative) const { return (dir_ / relative).string(); }
    std::string canonical(const std::string& relative) const { return fs::canonical(dir_ / relative).string(); }

    ScratchDir dir_;
};

TEST_F(BlenderAssetCommand, DatablockKindComesFromTheRecordsBlenderAsset) {
    struct Case {
        std::string id;
        std::string sent;
        std::string kind;  // or the message
        bool ok;
    };
    const std::vector<Case> cases{
        {"materials-asset", "collection", "", true},
        {"materials-asset", "Collection", "", true},
        {"collections-asset", "", "collection", true},
        {"objects-asset", "collection", "object", true},
        {"plain", "object", "object", true},
        {"plain", "Collection", "模型资产类型无效。", false},
        {"unknown", "collection", "collection", true},
        {"broken", "", "", true},
        {"broken", "objects", "模型资产类型无效。", false},
    };
    for (const auto& c : cases) {
        auto sent = command(c.id);
        sent.datablock_kind = c.sent;
        const auto prepared = dcc::prepare_bridge_asset_command(sent, library_record);
        ASSERT_EQ(prepared.has_value(), c.ok) << c.id << " " << c.sent;
        EXPECT_EQ(c.ok ? prepared->command.datablock_kind : prepared.error(), c.kind) << c.id << " " << c.sent;
    }
    // Without a look-up the kind stays as sent.
    auto sent = command("collections-asset");
    sent.datablock_kind = "object";
    EXPECT_EQ(dcc::prepare_bridge_asset_command(sent, nullptr)->command.datablock_kind, "object");
}

TEST_F(BlenderAssetCommand, TextsAreCheckedInOrderForNulAndSize) {
    using Field = std::string BridgeAssetCommand::*;
    struct Case {
        Field field;
        std::string text;
        std::string message;  // empty: passes
    };
    std::string chinese_342;
    for (int i = 0; i < 342; ++i) chinese_342 += "砖";
    std::string exactly_1024 = chinese_342.substr(0, 1023) + "x";
    const std::vector<Case> cases{
        {&BridgeAssetCommand::title, chinese_342, "资源名称无效。"},
        {&BridgeAssetCommand::title, exactly_1024, ""},
        {&BridgeAssetCommand::datablock, std::string("Br\0ick", 6), "数据块名称无效。"},
        {&BridgeAssetCommand::resource_id, std::string(513, 'r'), "资源 ID无效。"},
        {&BridgeAssetCommand::category, std::string(257, 'c'), "资源分类无效。"},
        {&BridgeAssetCommand::category, std::string(256, 'c'), ""},
        {&BridgeAssetCommand::file_type, std::string(129, 'f'), "文件类型无效。"},
        {&BridgeAssetCommand::asset_type, std::string(129, 'a'), "资源类型无效。"},
        {&BridgeAssetCommand::blend_path, std::string(32769, 'b'), "Blend 路径无效。"},
        {&BridgeAssetCommand::material_x_path, std::string("x\0", 2), "MaterialX 路径无效。"},
        {&BridgeAssetCommand::metadata_path, std::string(32769, 'm'), "元数据路径无效。"},
        {&BridgeAssetCommand::asset_directory, std::string("\0", 1), "资源目录无效。"},
        // Counted before trimming: 32,768 bytes of blanks around a path are too many.
        {&BridgeAssetCommand::file_path, std::string(32760, ' ') + "/tmp/a.blend", "文件路径无效。"},
    };
    for (const auto& c : cases) {
        auto sent = command();
        sent.*c.field = c.text;
        const auto prepared = dcc::prepare_bridge_asset_command(sent, library_record);
        EXPECT_EQ(prepared ? std::string() : prepared.error(), c.message) << c.message << " " << c.text.size();
    }
    // The table's order: a bad id is reported before a bad title; the kind check comes first.
    auto sent = command();
    sent.resource_id = std::string(600, 'r');
    sent.title = chinese_342;
    EXPECT_EQ(dcc::prepare_bridge_asset_command(sent, library_record).error(), "资源 ID无效。");
    sent.datablock_kind = "mesh";
    EXPECT_EQ(dcc::prepare_bridge_asset_command(sent, library_record).error(), "模型资产类型无效。");
    // The datablock kind is not size-checked: a long kind is just an invalid kind.
}

TEST_F(BlenderAssetCommand, TheOneFileIsChosenResolvedAndWrittenBack) {
    struct Case {
        const char* what;
        std::string asset_type;
        std::string file_path;
        std::string blend_path;
        std::string material_x_path;
        std::string want_file, want_blend, want_material_x;  // expected fields
        std::string primary;
    };
    const std::string blend = canonical("lib/brick.BLEND");
    const std::string mtlx = canonical("lib/brick.mtlx");
    const std::string model = canonical("lib/model.blend");
    const std::string fbx = canonical("lib/model.fbx");
    const std::vector<Case> cases{
        {"material .BLEND", "Material", fbx, "  " + path("lib/brick.BLEND") + " ", mtlx, fbx, blend, "", blend},
        {"material .blend1", "material", "f", path("lib/brick.blend1"), " " + path("lib/brick.mtlx"), mtlx, "", mtlx, mtlx},
        {"material without either", "material", path("lib/model.fbx"), "", "", fbx, "", "", fbx},
        {"material .blend1 alone", "material", "f", path("lib/brick.blend1"), "", "f", canonical("lib/brick.blend1"), "",
         canonical("lib/brick.blend1")},
        {"model blend", "model", "f", path("lib/model.blend"), "m", "f", model, "", model},
        {"model blank blend", "model", path("lib/model.fbx"), " \t ", "m", fbx, " \t ", "m", fbx},
        {"link", "model", path("linked/model.fbx"), "", "", fbx, "", "", fbx},
    };
    for (const auto& c : cases) {
        auto sent = command();
        sent.asset_type = c.asset_type;
        sent.file_path = c.file_path;
        sent.blend_path = c.blend_path;
        sent.material_x_path = c.material_x_path;
        const auto prepared = dcc::prepare_bridge_asset_command(sent, library_record);
        ASSERT_TRUE(prepared) << c.what << ": " << prepared.error();
        auto want = sent;
        want.file_path = c.want_file;
        want.blend_path = c.want_blend;
        want.material_x_path = c.want_material_x;
        EXPECT_EQ(json::to_value(prepared->command), json::to_value(want)) << c.what;
        EXPECT_EQ(prepared->path_policy.primary_file, c.primary) << c.what;
        EXPECT_EQ(prepared->path_policy.allowed_root, fs::path(c.primary).parent_path().string()) << c.what;
    }
    // The link's target, not the link, and its folder as the allowed root.
    auto linked = command();
    linked.file_path = path("linked/model.fbx");
    const auto prepared = dcc::prepare_bridge_asset_command(linked, library_record);
    EXPECT_EQ(json::to_compact(prepared->path_policy),
              json::to_compact(BridgePathPolicy{fbx, fs::canonical(dir_ / "lib").string()}));
    EXPECT_NE(prepared->path_policy.allowed_root, path("linked"));
}

TEST_F(BlenderAssetCommand, NoFileOrAMissingOneIsRefused) {
    struct Case {
        std::string file_path;
        std::string blend_path;
        std::string message;
    };
    fs::create_symlink(dir_ / "lib" / "gone.blend", dir_ / "lib" / "dangling.blend");
    const std::vector<Case> cases{
        {"", "", "这个资源没有可导入的本地文件"},
        {"  ", " \n", "这个资源没有可导入的本地文件"},
        {path("lib"), "", missing_file},
        {"", path("lib/folder.blend"), missing_file},
        {path("lib/deleted.fbx"), "", missing_file},
        {"", path("lib/dangling.blend"), missing_file},
        {"", path("lib/model.blend/inside"), missing_file},
    };
    for (const auto& c : cases) {
        auto sent = command();
        sent.file_path = c.file_path;
        sent.blend_path = c.blend_path;
        const auto prepared = dcc::prepare_bridge_asset_command(sent, library_record);
        EXPECT_EQ(prepared ? std::string() : prepared.error(), c.message) << c.file_path << "|" << c.blend_path;
    }
}

}  // namespace
}  // namespace vantorel
