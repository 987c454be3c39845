/*
 * Checks the conversion of ComfyUI canvas workflows, which list nodes and links, into API prompts:
 * objects keyed by node id that hold inputs, class_type and _meta. Documents come from fixture
 * files or short JSON texts, go through the converter together with the node definitions of
 * object_info.json, and the outcome is compared as JSON, so key order does not matter. Failing
 * documents skip convert_ok, and their error text is compared exactly. The definitions are parsed
 * once and shared, so a change to that fixture can shift results in several tests.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/canvas_conversion.hpp"

namespace {

using nlohmann::json;
using namespace vantorel::comfyui;

json fixture(const std::string& name) {
    // The macro must expand to a string literal, since it is joined to "/workflows/" at compile
    // time. A file that cannot be opened reads as empty input, on which json::parse throws, so a
    // missing fixture fails the test instead of giving an empty document.
    std::ifstream file(VANTOREL_TEST_FIXTURES "/workflows/" + name);
    return json::parse(file);
}

const json& object_info() {
    // Parsed on the first call and handed out as a const reference, so no test can alter the
    // definitions another one sees.
    static const json definitions = fixture("object_info.json");
    return definitions;
}

json convert_ok(const json& document) {
    auto result = convert_canvas_to_api(document, object_info());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns json. After a failure the caller goes on with a null document.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result ? *result : json();
}

// A canvas workflow of the given nodes and links.
json canvas(const char* nodes, const char* links = "[]") {
    return json{{"nodes", json::parse(nodes)}, {"links", json::parse(links)}};
}

TEST(CanvasConversion, OlderAndNewerKSamplerFormatsGiveTheSamePrompt) {
    // An input fed by a link is written as source node id and output slot, so ["4", 0] is the
    // first output of node 4. Node 3 keeps the spaces of its title, while node 4 shows its class
    // name as the title.
    const json expected = json::parse(R"({
      "3": {"inputs": {"model": ["4", 0], "seed": 42, "steps": 20, "cfg": 8},
            "class_type": "KSampler", "_meta": {"title": " Sampler "}},
      "4": {"inputs": {"ckpt_name": "model.safetensors"},
            "class_type": "CheckpointLoaderSimple", "_meta": {"title": "CheckpointLoaderSimple"}}
    })");
    for (const char* name : {"ksampler_older_format.json", "ksampler_newer_format.json"})
        EXPECT_EQ(convert_ok(fixture(name)), expected) << name;

    // A value other than a control word after the seed is not skipped: the names shift.
    json document = fixture("ksampler_older_format.json");
    // Here 42 goes to seed, 5 is no control word and so goes to steps, 20 goes to cfg, and 8 finds
    // no name left and is dropped.
    document["nodes"][1]["widgets_values"] = json::parse(R"([42, 5, 20, 8])");
    EXPECT_EQ(convert_ok(document)["3"]["inputs"], json::parse(R"({"model":["4",0],"seed":42,"steps":5,"cfg":20})"));
}

TEST(CanvasConversion, WidgetValuesAreMatchedToInputNames) {
    // In the last row the first pass gives 7 to noise_seed, skips "decrement" and gives 0.3 to w,
    // whose null "widget" key still marks it as a widget input. The second pass hands 0.9 to
    // blend_factor, and image2 gets nothing because the list is used up.
    const struct {
        const char* node;
        const char* inputs;
    } cases[] = {
        // Named values are taken unchanged, even without an input order.
        {R"({"id":1,"type":"NoInputOrder","widgets_values_named":{"value":3,"extra":[1]},"widgets_values":[9]})",
         R"({"value":3,"extra":[1]})"},
        // A single object is one value, for the first name; null too.
        {R"({"id":1,"type":"LoadImage","widgets_values":{"a":1}})", R"({"image":{"a":1}})"},
        {R"({"id":1,"type":"LoadImage","widgets_values":null})", R"({"image":null})"},
        {R"({"id":1,"type":"LoadImage"})", R"({})"},
        // Unlinked sockets named in the order take the next value; a linked one (even to nowhere)
        // does not, and the optional seed's control word is skipped.
        {R"({"id":1,"type":"ImageBlend","inputs":[{"name":"image1","link":1}],"widgets_values":[0.3,"img",7,"fixed","rest"]})",
         R"({"blend_factor":0.3,"image2":"img","noise_seed":7})"},
        {R"({"id":1,"type":"ImageBlend","inputs":[{"name":"image1","link":1},{"name":"image2","link":77}],"widgets_values":[0.3,7,"increment"]})",
         R"({"blend_factor":0.3,"noise_seed":7})"},
        // Widget inputs are consumed by the first pass; the second pass goes on after them.
        {R"({"id":1,"type":"ImageBlend","inputs":[{"name":"image1","link":1},{"name":"noise_seed","widget":{}},{"name":"w","widget":null}],
             "widgets_values":[7,"decrement",0.3,0.9]})",
         R"({"noise_seed":7,"w":0.3,"blend_factor":0.9})"},
    };
    for (const auto& c : cases) {
        const json prompt = convert_ok(canvas((std::string("[") + c.node + "]").c_str()));
        EXPECT_EQ(prompt["1"]["inputs"], json::parse(c.inputs)) << c.node;
        // The three keys are inputs, class_type and _meta; anything further in an entry fails
        // here.
        EXPECT_EQ(prompt["1"].size(), 3u);
    }
}

TEST(CanvasConversion, LinksAreBridgedOverBypassedNodesAndReroutes) {
    const char* producer = R"({"id":1,"type":"LoadImage","widgets_values":["a.png"],"outputs":[{"type":"IMAGE"}]})";
    const char* consumer = R"({"id":9,"type":"ImageInvert","inputs":[{"name":"image","link":30}]})";
    // A link row reads id, source node, source slot, target node, target slot. In the first row,
    // link 30 leads back to node 2, which has mode 4 and is passed over; its slot 0 is unlinked,
    // so slot 1 is followed through link 10 to output 1 of node 1, giving ["1",1]. In the third
    // row nodes 2 and 3 feed each other, so the walk has to notice the loop and leave the input
    // out. Mode 2 ends the walk instead of bridging it.
    const struct {
        const char* middle;  // nodes between producer and consumer
        const char* links;
        const char* image;   // the consumer's "image", or "" when left out
    } cases[] = {
        {R"({"id":2,"type":"ImageInvert","mode":4,"inputs":[{"name":"x","link":null},{"name":"image","link":10}]})",
         R"([[10,1,1,2,1],[30,2,0,9,0]])", R"(["1",1])"},
        {R"({"id":2,"type":"Reroute","mode":0,"inputs":[{"link":10}]},{"id":3,"type":"Reroute","inputs":[{"link":11}]})",
         R"([[10,1,0,2,0],[11,2,0,3,0],[30,3,0,9,0]])", R"(["1",0])"},
        {R"({"id":2,"type":"X","mode":4,"inputs":[{"link":11}]},{"id":3,"type":"X","mode":4,"inputs":[{"link":10}]})",
         R"([[10,2,0,3,0],[11,3,0,2,0],[30,3,0,9,0]])", ""},
        {R"({"id":2,"type":"ImageInvert","mode":2,"inputs":[{"name":"image","link":10}]})",
         R"([[10,1,0,2,0],[30,2,0,9,0]])", ""},
        {R"({"id":2,"type":"Note","outputs":[{"type":"IMAGE"}]})", R"([[30,2,0,9,0]])", ""},
        {R"({"id":2,"type":"Unknown","outputs":[]})", R"([[30,2,0,9,0]])", ""},
        {R"({"id":2,"type":"ImageInvert","mode":4,"inputs":[{"name":"image","link":10}]})",
         R"([[30,2,0,9,0]])", ""},
        // The link table says link 30 ends at node 6, not at the consumer.
        {"", R"([[30,1,0,6,0]])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.middle);
        // The comma before the middle part is added only when there is one; the last row has none,
        // and a doubled comma would not parse.
        const std::string nodes = std::string("[") + producer + (*c.middle ? "," : "") + c.middle + "," + consumer + "]";
        const json prompt = convert_ok(canvas(nodes.c_str(), c.links));
        if (*c.image == '\0')
            EXPECT_FALSE(prompt["9"]["inputs"].contains("image")) << prompt.dump();
        else
            EXPECT_EQ(prompt["9"]["inputs"]["image"], json::parse(c.image));
        // Just the producer and the consumer may remain: nodes that were bridged, muted or dropped
        // leave no entry of their own.
        EXPECT_EQ(prompt.size(), 2u) << prompt.dump();
    }

    // A link replaces a widget value of the same name; a muted producer leaves that value.
    const json linked = convert_ok(canvas(
        R"([{"id":1,"type":"LoadImage"},{"id":"2","type":"ImageInvert","inputs":[{"name":"image","widget":{},"link":5}],
            "widgets_values":["value"]}])",
        R"([[5,1,0,2,0]])"));
    // The node's id is the text "2" while the link row names the number 2, so this also holds ids
    // to being matched as text.
    EXPECT_EQ(linked["2"]["inputs"]["image"], json::parse(R"(["1",0])"));
    const json muted = convert_ok(canvas(
        R"([{"id":1,"type":"LoadImage","mode":2},{"id":2,"type":"ImageInvert","inputs":[{"name":"image","widget":{},"link":5}],
            "widgets_values":["value"]}])",
        R"([[5,1,0,2,0]])"));
    EXPECT_EQ(muted["2"]["inputs"]["image"], "value");
}

TEST(CanvasConversion, TitlesAndIds) {
    // The ids 3 and "3" become the same key, and the later node wins, hence "b.png". Its title is
    // made up of blanks, counting the wide space U+3000, so the class name is used; "  kept  " has
    // visible text and stays untrimmed. The entries with a null id, a numeric type or no object at
    // all are left out without an error.
    const json prompt = convert_ok(canvas(R"([
        {"id":3,"type":"LoadImage","title":"first","widgets_values":["a.png"]},
        {"id":"3","type":"LoadImage","title":" \u3000","widgets_values":["b.png"]},
        {"id":4,"type":"LoadImage","title":"  kept  "},
        {"id":null,"type":"LoadImage"},
        {"id":5,"type":7},
        "not a node"])"));
    EXPECT_EQ(prompt, json::parse(R"({
        "3": {"inputs":{"image":"b.png"},"class_type":"LoadImage","_meta":{"title":"LoadImage"}},
        "4": {"inputs":{},"class_type":"LoadImage","_meta":{"title":"  kept  "}}})"));
}

TEST(CanvasConversion, FailuresAnswerTheirMessages) {
    // Notes are dropped before the check for an empty prompt, so a canvas of notes alone fails.
    // Missing declares an output and is an error, whereas the unknown class with an empty outputs
    // list in the link test is silently dropped. NoInputOrder fails here because it has no named
    // values, which would make the order unnecessary.
    const struct {
        json document;
        std::string message;
    } cases[] = {
        {canvas(R"([{"id":1,"type":"Note"},{"id":2,"type":"MarkdownNote"}])"), "ComfyUI API 工作流没有节点。"},
        {canvas(R"([{"id":1,"type":"Missing","outputs":[{"type":"IMAGE"}]}])"), "ComfyUI 缺少节点 Missing，无法转换该工作流。"},
        {canvas(R"([{"id":1,"type":"UnsetDefinition"}])"), "ComfyUI 未提供节点 UnsetDefinition 的输入定义。"},
        {canvas(R"([{"id":1,"type":"NoInputOrder"}])"), "节点 NoInputOrder 缺少输入顺序定义，无法转换画布工作流。"},
        // Nodes are given inputs in ascending id order: "10" fails before "9".
        {canvas(R"([{"id":9,"type":"NoInputOrder"},{"id":10,"type":"UnsetDefinition"}])"),
         "ComfyUI 未提供节点 UnsetDefinition 的输入定义。"},
        {json::parse(R"({"nodes":[{"id":1,"type":"LoadImage"}]})"), "工作流不是 ComfyUI 画布格式。"},
        {json::parse(R"({"nodes":[{"id":7,"type":"sg"}],"links":[],"definitions":{"subgraphs":[{"id":"sg"}]}})"),
         "组合节点缺少输入定义，无法转换工作流。"},
    };
    for (const auto& c : cases) {
        const auto result = convert_canvas_to_api(c.document, object_info());
        // ASSERT ends the test here, since the next line reads an error that exists only in a
        // failed result.
        ASSERT_FALSE(result.has_value()) << c.document;
        EXPECT_EQ(result.error(), c.message);
    }
    // Without definitions every class is unknown.
    EXPECT_EQ(convert_canvas_to_api(canvas(R"([{"id":1,"type":"LoadImage","outputs":[{}]}])"), json::array()).error(),
              "ComfyUI 缺少节点 LoadImage，无法转换该工作流。");
}

TEST(CanvasConversion, ControlWordsAreSkippedOnlyForFlaggedInputs) {
    // The flag counts when it is the boolean true in the options at position 1 of a definition,
    // under required or optional. So "both" is flagged through its optional entry alone, while the
    // text "true" and the options at position 0 of "short" have no effect.
    const json definition = json::parse(R"({"input":{
        "required":{"seed":["INT",{"control_after_generate":true}],"plain":["INT",{}],"both":["INT",{}]},
        "optional":{"late":["INT",{"control_after_generate":true}],"both":["INT",{"control_after_generate":true}],
                    "flag_text":["INT",{"control_after_generate":"true"}],"short":[{"control_after_generate":true}]}}})");
    const struct {
        const char* name;
        const char* value;
        std::size_t after;
    } cases[] = {
        {"seed", R"("randomize")", 1}, {"seed", R"("fixed")", 1},     {"seed", R"("increment")", 1},
        {"seed", R"("decrement")", 1}, {"seed", R"("Randomize")", 0}, {"seed", "5", 0},
        {"plain", R"("fixed")", 0},    {"late", R"("fixed")", 1},     {"both", R"("fixed")", 1},
        {"flag_text", R"("fixed")", 0}, {"short", R"("fixed")", 0},   {"absent", R"("fixed")", 0},
    };
    for (const auto& c : cases) {
        const json values = json::array({json::parse(c.value)});
        std::size_t index = 0;
        // The index is passed by reference and moves by one when a word is skipped. Matching is
        // case-sensitive, so "Randomize" leaves it at 0.
        skip_control_after_generate(values, index, definition, c.name);
        EXPECT_EQ(index, c.after) << c.name << " " << c.value;
        index = 1;  // at the end of the list nothing is skipped
        skip_control_after_generate(values, index, definition, c.name);
        EXPECT_EQ(index, 1u);
    }
}

TEST(CanvasConversion, InputLinkIds) {
    // Link ids are answered as text, so the number 12 and the string "12" name the same link.
    EXPECT_EQ(input_link_id(json::parse(R"({"link":12})")), "12");
    EXPECT_EQ(input_link_id(json::parse(R"({"link":"a"})")), "a");
    // Anything but a number or a string counts as no link, and an input that is not even an object
    // must give nullopt rather than throw.
    for (const char* input : {R"({"link":null})", R"({"link":[1]})", R"({"link":true})", R"({})", "[]", "12"})
        EXPECT_EQ(input_link_id(json::parse(input)), std::nullopt) << input;
}

TEST(CanvasConversion, SubgraphFixturesStayFullyWired) {
    // Inner nodes keep their plain id where it is free; on a clash one copy gets a prefix, as
    // "8:10" beside "10", and links to it use the prefixed id.
    const struct {
        const char* name;
        const char* prompt;
    } cases[] = {
        {"subgraph_two_instances.json", R"({
          "1": {"inputs":{"image":"a.png"},"class_type":"LoadImage","_meta":{"title":"LoadImage"}},
          "10": {"inputs":{"image":["1",0]},"class_type":"ImageInvert","_meta":{"title":"ImageInvert"}},
          "8:10": {"inputs":{"image":["1",0]},"class_type":"ImageInvert","_meta":{"title":"ImageInvert"}},
          "2": {"inputs":{"images":["10",0],"filename_prefix":"first"},"class_type":"SaveImage","_meta":{"title":"SaveImage"}},
          "3": {"inputs":{"images":["8:10",0],"filename_prefix":"second"},"class_type":"SaveImage","_meta":{"title":"SaveImage"}}})"},
        {"subgraph_input_fanout.json", R"({
          "1": {"inputs":{"image":"a.png"},"class_type":"LoadImage","_meta":{"title":"LoadImage"}},
          "10": {"inputs":{"image":["1",0]},"class_type":"ImageInvert","_meta":{"title":"ImageInvert"}},
          "11": {"inputs":{"image":["1",0]},"class_type":"ImageInvert","_meta":{"title":"ImageInvert"}},
          "2": {"inputs":{"images":["10",0],"filename_prefix":"first"},"class_type":"SaveImage","_meta":{"title":"SaveImage"}},
          "3": {"inputs":{"images":["11",0],"filename_prefix":"second"},"class_type":"SaveImage","_meta":{"title":"SaveImage"}}})"},
        {"subgraph_chained.json", R"({
          "1": {"inputs":{"image":"a.png"},"class_type":"LoadImage","_meta":{"title":"LoadImage"}},
          "7:10": {"inputs":{"image":["1",0]},"class_type":"ImageInvert","_meta":{"title":"ImageInvert"}},
          "10": {"inputs":{"image":["7:10",0]},"class_type":"ImageInvert","_meta":{"title":"ImageInvert"}},
          "3": {"inputs":{"images":["10",0],"filename_prefix":"chained"},"class_type":"SaveImage","_meta":{"title":"SaveImage"}}})"},
        {"subgraph_self_reference.json", R"({
          "11": {"inputs":{"image":"b.png"},"class_type":"LoadImage","_meta":{"title":"LoadImage"}}})"},
    };
    // Whole prompts are compared, so a leftover entry for a subgraph node itself would fail as
    // well.
    for (const auto& c : cases) EXPECT_EQ(convert_ok(fixture(c.name)), json::parse(c.prompt)) << c.name;

    // An unfed image input of a subgraph becomes a load node the prompt names.
    json document = fixture("subgraph_two_instances.json");
    document["links"].erase(0);
    // The input's own reference is cleared along with the row in the link table, so neither side
    // still describes a feed.
    document["nodes"][1]["inputs"][0]["link"] = nullptr;
    document["nodes"][1]["inputs"][0]["label"] = "参考图";
    const json prompt = convert_ok(document);
    // The label set above on the input becomes the title of the generated node.
    EXPECT_EQ(prompt["vantorel_subgraph_7_input_0"],
              json::parse(R"({"inputs":{"image":""},"class_type":"LoadImage","_meta":{"title":"参考图"}})"));
    // The inner node must point at the generated key, or the load node would stand in the prompt
    // unconnected.
    EXPECT_EQ(prompt["10"]["inputs"]["image"], json::parse(R"(["vantorel_subgraph_7_input_0",0])"));
}

}  // namespace
