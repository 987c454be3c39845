#include "comfyui/missing_custom_nodes.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "records/json_codec.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(CustomNodePackages, TableHoldsSeventeenPackagesAndUniqueExactNames) {
    const auto table = custom_node_package_table();
    EXPECT_EQ(table.size(), 110u);
    std::set<std::string_view> names;
    std::set<std::string_view> packages;
    for (const auto& [name, package] : table) {
        EXPECT_TRUE(names.insert(name).second) << name;
        packages.insert(package.package_name);
        EXPECT_NE(package.repo.find('/'), std::string_view::npos) << package.repo;
    }
    EXPECT_EQ(packages.size(), 17u);

    // The utility-node package's attention patch is the flash-attention one, and its preview node
    // the preview-frames override.
    for (const std::string_view kj : {"PatchFlashAttentionKJ", "ModelPreviewOverrideKJ", "ColorMatchV2"}) {
        const auto package = find_custom_node_package(kj);
        ASSERT_TRUE(package) << kj;
        EXPECT_EQ(package->repo, "kijai/ComfyUI-KJNodes") << kj;
    }
    for (const std::string_view gone : {"PathchSageAttentionKJ", "ImagePadKJ"}) EXPECT_FALSE(find_custom_node_package(gone)) << gone;

    const auto missing = list_missing_custom_nodes({"FaceDetailer", "KSampler", "RIFE VFI", "facedetailer"}, {"KSampler"});
    EXPECT_EQ(vantorel::json::to_compact(missing),
              R"([{"classType":"FaceDetailer","packageName":"ComfyUI_Impact_Pack","repo":"ltdrdata/ComfyUI-Impact-Pack"},)"
              R"({"classType":"RIFE VFI","packageName":"ComfyUI-Frame-Interpolation","repo":"Fannovel16/ComfyUI-Frame-Interpolation"},)"
              R"({"classType":"facedetailer","packageName":null,"repo":null}])");
}

TEST(CustomNodePackages, NodeTypesAndDefinedNamesAreReadLeniently) {
    const json api = json::parse(R"({"2":{"class_type":" Zeta "},"1":{"class_type":"Alpha"},"3":{"class_type":"Alpha"},
        "4":{"class_type":"  "},"5":{"class_type":7},"6":[],"7":{"inputs":{}}})");
    EXPECT_EQ(collect_api_node_types(api), (std::vector<std::string>{"Alpha", "Zeta"}));
    EXPECT_TRUE(collect_api_node_types(json::parse(R"({"nodes":[{"type":"A"}],"links":[]})")).empty());
    EXPECT_TRUE(collect_api_node_types(json::array()).empty());
    EXPECT_EQ(node_definition_names(json::parse(R"({"A":{},"B":1})")), (std::set<std::string>{"A", "B"}));
    EXPECT_TRUE(node_definition_names(json::array({"A"})).empty());
}

TEST(CustomNodePackages, CloudServicesComeFromTheOneProviderTable) {
    const struct {
        const char* type;
        std::optional<std::string> service;
    } cases[] = {
        {"OpenAIDalle3", "OpenAI 图像服务"},      {"KlingTextToVideoNode", "Kling 服务"},
        {"MinimaxH3Loader", std::nullopt},        {"MinimaxTextToVideoNode", "MiniMax 服务"},
        {"MediaPipeApiFaceMesh", std::nullopt},   {"SomeApiNode", "未确认的 API 服务"},
        {"KSampler", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cloud_service_of_node_type(c.type), c.service) << c.type;
}

class DetectMissingCustomNodes : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = commands_.box() / "comfy";
        test::make_venv_tree(root_);
    }

    test::ComfyUiCommands commands_;
    fs::path root_;
};

TEST_F(DetectMissingCustomNodes, ListsUndefinedTypesSortedOnceEach) {
    test::FakeComfyUiServer server;
    server.routes().set_answer("GET /object_info", 200, R"({"KSampler":{"input":{}}})");
    commands_.write_settings(root_, server.port());
    const auto path = commands_.workflow_file("api.json", json::parse(R"({"1":{"class_type":"facedetailer"},"2":{"class_type":"FaceDetailer"},
        "3":{"class_type":"KSampler"},"4":{"class_type":" FaceDetailer "},"5":{"class_type":"Zeta"}})"));
    const auto answer = commands_.call("detect_missing_custom_nodes", {{"path", " \"" + path.string() + "\" "}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text,
              R"([{"classType":"FaceDetailer","packageName":"ComfyUI_Impact_Pack","repo":"ltdrdata/ComfyUI-Impact-Pack"},)"
              R"({"classType":"Zeta","packageName":null,"repo":null},{"classType":"facedetailer","packageName":null,"repo":null}])");

    // An answer that is no object defines nothing.
    server.routes().set_answer("GET /object_info", 200, "[]");
    const auto all = commands_.value("detect_missing_custom_nodes", {{"path", path.string()}});
    EXPECT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1]["classType"], "KSampler");
}

TEST_F(DetectMissingCustomNodes, WorkflowsWithoutTypesNeverContactTheServer) {
    EXPECT_EQ(commands_.call("detect_missing_custom_nodes", {{"path", "/x.json"}}).text, "尚未导入 ComfyUI。");
    test::FakeComfyUiServer server;
    commands_.write_settings(root_, server.port());
    const auto canvas = commands_.workflow_file("canvas.json", json::parse(R"({"nodes":[{"id":1,"type":"FaceDetailer"}],"links":[]})"));
    const auto blank = commands_.workflow_file("blank.json", json::parse(R"({"1":{"class_type":" "},"2":{"inputs":{}}})"));
    for (const auto& path : {canvas, blank}) {
        EXPECT_EQ(commands_.value("detect_missing_custom_nodes", {{"path", path.string()}}), json::array());
    }
    EXPECT_TRUE(server.requests().empty());

    // With the server down, the same answers; a typed workflow fails on the definitions.
    commands_.write_settings(root_, test::free_local_port());
    EXPECT_EQ(commands_.value("detect_missing_custom_nodes", {{"path", canvas.string()}}), json::array());
    const auto typed = commands_.workflow_file("typed.json", json::parse(R"({"1":{"class_type":"A"}})"));
    EXPECT_TRUE(commands_.call("detect_missing_custom_nodes", {{"path", typed.string()}}).text.starts_with(
        "无法读取 ComfyUI 节点参数定义："));
}

}  // namespace
