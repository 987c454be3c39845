#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/subgraph_flattening.hpp"

namespace {

using nlohmann::json;
using namespace vantorel::comfyui;

// A workflow around one instance 7 of definition "sg" (boundary ids -10 and -20) with the given
// instance inputs and outputs, inner nodes and links, and top-level links.
json instance_workflow(const json& inputs, const json& outputs, const json& inner_nodes, const json& inner_links,
                       const json& outer_links = json::array(), const json& extra_nodes = json::array()) {
    json nodes = json::array({json{{"id", 1}, {"type", "Before"}},
                              json{{"id", 7}, {"type", "sg"}, {"inputs", inputs}, {"outputs", outputs}}});
    for (const json& node : extra_nodes) nodes.push_back(node);
    return json{{"nodes", nodes},
                {"links", outer_links},
                {"extra", {{"kept", true}}},
                {"definitions",
                 {{"subgraphs", json::array({json{{"id", "sg"},
                                                  {"inputNode", {{"id", -10}}},
                                                  {"outputNode", {{"id", -20}}},
                                                  {"nodes", inner_nodes},
                                                  {"links", inner_links}}})}}}};
}

json flatten_ok(const json& document) {
    auto result = flatten_subgraphs(document);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : json();
}

TEST(SubgraphFlattening, WithoutInstancesTheDocumentComesBackUnchanged) {
    const json cases[] = {
        json::parse(R"({"nodes":[{"id":1,"type":"A"}],"links":["junk",[1,2]]})"),
        json::parse(R"({"nodes":[{"id":1,"type":"A"}],"links":["junk"],"definitions":{"subgraphs":[
            {"id":"unused","inputNode":{"id":-10},"outputNode":{"id":-20},"links":[]}]}})"),
        json::parse(R"({"nodes":{},"links":[],"definitions":{"subgraphs":[{"id":"A"}]}})"),
        json::parse(R"({"nodes":[{"id":1,"type":"A"}],"definitions":{"subgraphs":{}}})"),
        json::parse(R"([1,2])"),
    };
    for (const json& document : cases) EXPECT_EQ(flatten_ok(document), document) << document;
}

TEST(SubgraphFlattening, UnfedMediaInputAndUnconsumedOutputGetLoadAndSaveNodes) {
    const json document = instance_workflow(
        json::parse(R"([{"name":"image","type":"IMAGE","label":"参考图"},{"name":"model","type":"MODEL"}])"),
        json::parse(R"([{"type":"VIDEO"}])"),
        json::parse(R"([{"id":30,"type":"Inner","inputs":[{"name":"image","link":11},{"name":"model","link":13}]},
                        {"id":31,"type":"Inner","inputs":[{"name":"a","link":12},{"name":"b","link":99}],"mode":4}])"),
        json::parse(R"([{"id":11,"origin_id":-10,"origin_slot":0,"target_id":30,"target_slot":0,"type":"IMAGE"},
                        {"id":13,"origin_id":-10,"origin_slot":1,"target_id":30,"target_slot":1},
                        [12,30,0,31,0,"IMAGE"],
                        {"id":14,"origin_id":31,"origin_slot":0,"target_id":-20,"target_slot":0}])"),
        json::array(), json::parse(R"([{"id":2,"type":"After"}])"));
    const json before = document;
    const json expected = json::parse(R"({
      "extra": {"kept": true},
      "nodes": [
        {"id": 1, "type": "Before"},
        {"id": "vantorel_subgraph_7_input_0", "type": "LoadImage", "mode": 0,
         "inputs": [{"name": "image", "link": null}], "widgets_values_named": {"image": ""}, "title": "参考图"},
        {"id": "vantorel_subgraph_7_output_0", "type": "SaveVideo", "mode": 0,
         "inputs": [{"name": "video", "link": "vantorel_subgraph_7_output_link_0"}],
         "widgets_values_named": {"filename_prefix": "video/vantorel"}, "title": "保存视频"},
        {"id": 30, "type": "Inner", "inputs": [{"name": "image", "link": "vantorel_subgraph_7_input_link_0_0"},
                                               {"name": "model"}]},
        {"id": 31, "type": "Inner", "inputs": [{"name": "a", "link": "vantorel_subgraph_7_link_12"},
                                               {"name": "b", "link": 99}], "mode": 4},
        {"id": 2, "type": "After"}
      ],
      "links": [
        {"id": "vantorel_subgraph_7_input_link_0_0", "origin_id": "vantorel_subgraph_7_input_0", "origin_slot": 0,
         "target_id": "30", "target_slot": 0},
        {"id": "vantorel_subgraph_7_link_12", "origin_id": "30", "origin_slot": 0, "target_id": "31", "target_slot": 0},
        {"id": "vantorel_subgraph_7_output_link_0", "origin_id": "31", "origin_slot": 0,
         "target_id": "vantorel_subgraph_7_output_0", "target_slot": 0}
      ]
    })");
    json result = flatten_ok(document);
    result.erase("definitions");
    EXPECT_EQ(result, expected) << result.dump(1);
    EXPECT_EQ(document, before);
    EXPECT_EQ(flatten_ok(document)["definitions"], document["definitions"]);
}

TEST(SubgraphFlattening, LoadNodeClassAndTitleFollowTheInstanceInput) {
    const struct {
        const char* input;
        const char* type;   // the load class, or "" for none
        const char* title;  // of the load node
    } cases[] = {
        {R"({"type":"image","name":"x"})", "LoadImage", "x"},
        {R"({"type":"IMAGE_BATCH","label":" 参考 "})", "LoadImage", " 参考 "},
        {R"({"type":"video_frames","localized_name":"片段"})", "LoadVideo", "片段"},
        {R"({"type":"AUDIO","name":"声音"})", "LoadAudio", "声音"},
        {R"({"type":"IMAGE","localized_name":"   ","name":"usable"})", "LoadImage", "输入素材"},
        {R"({"type":"IMAGE","label":5,"name":"usable"})", "LoadImage", "输入素材"},
        {R"({"type":"IMAGE"})", "LoadImage", "输入素材"},
        {R"({"type":"MODEL","name":"m"})", "", ""},
        {R"({"name":"no type"})", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const json result = flatten_ok(instance_workflow(
            json::array({json::parse(c.input)}), json::array(),
            json::parse(R"([{"id":30,"type":"Inner","inputs":[{"name":"in","link":11}]}])"),
            json::parse(R"([[11,-10,0,30,0],[12,-10,0,30,1]])")));
        const json& nodes = result["nodes"];
        if (*c.type == '\0') {
            ASSERT_EQ(nodes.size(), 2u);
            EXPECT_EQ(nodes[1], json::parse(R"({"id":30,"type":"Inner","inputs":[{"name":"in"}]})"));
            EXPECT_EQ(result["links"], json::array());
            continue;
        }
        // Fed twice from the same slot: one load node, two links with their own ids.
        ASSERT_EQ(nodes.size(), 3u);
        EXPECT_EQ(nodes[1]["type"], c.type);
        EXPECT_EQ(nodes[1]["title"], c.title);
        EXPECT_EQ(result["links"].size(), 2u);
        EXPECT_EQ(result["links"][0]["id"], "vantorel_subgraph_7_input_link_0_0_11");
        EXPECT_EQ(result["links"][1]["id"], "vantorel_subgraph_7_input_link_0_0_12");
    }
}

TEST(SubgraphFlattening, OuterLinksAreRewiredOntoInnerNodes) {
    // Input 0 fed from node 1 slot 2; input 1 fed but never used inside; output 0 consumed by
    // node 2; output 1 unconsumed with its type only on the inner link (array form); output 2
    // unconsumed without a media type.
    const json document = instance_workflow(
        json::parse(R"([{"name":"a","type":"IMAGE"},{"name":"b","type":"IMAGE"}])"),
        json::parse(R"([{"type":"LATENT"},{"name":"no type"},{"type":"LATENT"}])"),
        json::parse(R"([{"id":30,"type":"Inner","inputs":[{"name":"a","link":11}]}])"),
        json::parse(R"([[11,-10,0,30,0,"IMAGE"],[14,30,0,-20,0,"LATENT"],[15,30,1,-20,1,"IMAGE"],
                        [16,30,2,-20,2,"LATENT"],[17,30,3,-20,0,"LATENT"]])"),
        json::parse(R"([[40,1,2,7,0,"IMAGE"],[41,1,0,7,1,"IMAGE"],[42,7,0,2,3,"LATENT"],"junk",[43,1,0,2,0]])"),
        json::parse(R"([{"id":2,"type":"After"}])"));
    const json result = flatten_ok(document);
    const json expected_links = json::parse(R"([
        {"id":"vantorel_subgraph_7_input_link_0_2","origin_id":"1","origin_slot":2,"target_id":"30","target_slot":0},
        {"id":"vantorel_subgraph_7_output_link_1","origin_id":"30","origin_slot":1,
         "target_id":"vantorel_subgraph_7_output_1","target_slot":0},
        {"id":"42","origin_id":"30","origin_slot":0,"target_id":"2","target_slot":3},
        [43,1,0,2,0]])");
    EXPECT_EQ(result["links"], expected_links) << result["links"].dump(1);
    ASSERT_EQ(result["nodes"].size(), 4u);
    EXPECT_EQ(result["nodes"][1]["type"], "SaveImage");
    EXPECT_EQ(result["nodes"][1]["title"], "保存图片");
    EXPECT_EQ(result["nodes"][1]["widgets_values_named"], json::parse(R"({"filename_prefix":"vantorel"})"));
    EXPECT_EQ(result["nodes"][1]["inputs"], json::parse(R"([{"name":"images","link":"vantorel_subgraph_7_output_link_1"}])"));
}

TEST(SubgraphFlattening, StructuralFaultsAnswerTheirMessages) {
    const std::string no_producer = "组合节点的输出连接缺少内部输出，无法安全转换该工作流。";
    const json inner_nodes = json::parse(R"([{"id":30,"type":"Inner"}])");
    const json inner_links = json::parse(R"([[14,30,0,-20,0]])");
    json no_id = instance_workflow(json::array(), json::array(), inner_nodes, inner_links);
    no_id["nodes"][1]["id"] = nullptr;
    json no_input_node = instance_workflow(json::array(), json::array(), inner_nodes, inner_links);
    no_input_node["definitions"]["subgraphs"][0].erase("inputNode");
    json bad_input_id = no_input_node;
    bad_input_id["definitions"]["subgraphs"][0]["inputNode"] = {{"id", true}};
    json no_output_node = instance_workflow(json::array(), json::array(), inner_nodes, inner_links);
    no_output_node["definitions"]["subgraphs"][0]["outputNode"] = {{"bounding", json::array()}};
    json no_links = instance_workflow(json::array(), json::array(), inner_nodes, inner_links);
    no_links["definitions"]["subgraphs"][0]["links"] = json::object();
    const struct {
        json document;
        std::string message;
    } cases[] = {
        {no_id, "组合节点缺少编号，无法转换工作流。"},
        {no_input_node, "组合节点缺少输入定义，无法转换工作流。"},
        {bad_input_id, "组合节点缺少输入定义，无法转换工作流。"},
        {no_output_node, "组合节点缺少输出定义，无法转换工作流。"},
        {no_links, "组合节点缺少连线定义，无法转换工作流。"},
        {instance_workflow(json::array(), json::array(), inner_nodes, inner_links,
                           json::parse(R"([[42,7,2,1,0]])")),
         no_producer},
    };
    for (const auto& c : cases) {
        const auto result = flatten_subgraphs(c.document);
        ASSERT_FALSE(result.has_value()) << c.document;
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST(SubgraphFlattening, OnlyOneLevelIsFlattened) {
    std::ifstream file(VANTOREL_TEST_FIXTURES "/workflows/subgraph_self_reference.json");
    const json document = json::parse(file);
    const json result = flatten_ok(document);
    EXPECT_EQ(result["nodes"], document["definitions"]["subgraphs"][0]["nodes"]);
    EXPECT_EQ(result["links"], json::array());
}

json subgraph_fixture(const char* name) {
    std::ifstream file(std::string(VANTOREL_TEST_FIXTURES "/workflows/") + name);
    return json::parse(file);
}

TEST(SubgraphFlattening, TwoInstancesOfOneDefinitionGetTheirOwnNodeIds) {
    json result = flatten_ok(subgraph_fixture("subgraph_two_instances.json"));
    std::vector<json> ids;
    for (const json& node : result["nodes"]) ids.push_back(node["id"]);
    EXPECT_EQ(ids, (std::vector<json>{1, 10, "8:10", 2, 3}));
    const json expected_links = json::parse(R"([
        {"id":"vantorel_subgraph_7_input_link_0_0","origin_id":"1","origin_slot":0,"target_id":"10","target_slot":0},
        {"id":"vantorel_subgraph_8_input_link_0_0","origin_id":"1","origin_slot":0,"target_id":"8:10","target_slot":0},
        {"id":"12","origin_id":"10","origin_slot":0,"target_id":"2","target_slot":0},
        {"id":"14","origin_id":"8:10","origin_slot":0,"target_id":"3","target_slot":0}])");
    EXPECT_EQ(result["links"], expected_links) << result["links"].dump(1);

    // An inner id equal to another top-level node's id is renamed too; equal to the instance's own is not.
    json document = subgraph_fixture("subgraph_two_instances.json");
    document["nodes"][3]["id"] = 10;
    document["links"][1][3] = 10;
    ids.clear();
    result = flatten_ok(document);
    for (const json& node : result["nodes"]) ids.push_back(node["id"]);
    EXPECT_EQ(ids, (std::vector<json>{1, "7:10", "8:10", 10, 3}));
    document = subgraph_fixture("subgraph_two_instances.json");
    document["nodes"][1]["id"] = 10;
    document["links"][0][3] = 10;
    document["links"][1][1] = 10;
    document["nodes"].erase(2);
    ids.clear();
    result = flatten_ok(document);
    for (const json& node : result["nodes"]) ids.push_back(node["id"]);
    EXPECT_EQ(ids, (std::vector<json>{1, 10, 2, 3}));
}

TEST(SubgraphFlattening, ChainedInstancesKeepTheirLink) {
    const json result = flatten_ok(subgraph_fixture("subgraph_chained.json"));
    const json expected_links = json::parse(R"([
        {"id":"vantorel_subgraph_8_input_link_0_0","origin_id":"7:10","origin_slot":0,"target_id":"10","target_slot":0},
        {"id":"vantorel_subgraph_7_input_link_0_0","origin_id":"1","origin_slot":0,"target_id":"7:10","target_slot":0},
        {"id":"14","origin_id":"10","origin_slot":0,"target_id":"3","target_slot":0}])");
    EXPECT_EQ(result["links"], expected_links) << result["links"].dump(1);
}

}  // namespace
