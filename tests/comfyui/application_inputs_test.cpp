/*
 * Pins how the editable form of a ComfyUI workflow is derived. The nodes that feed an output are
 * found first; their plain values then become inputs with an id, label, group, kind and help text,
 * and the server's node definitions, when present, refine limits and choices. Inputs are listed in
 * the text order of their ids, and the labels depend on that order. The last tests run the
 * command, which also reads the workflow file and converts canvas workflows with definitions
 * fetched from a server.
 */
#include "comfyui/application_inputs.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

// A null definitions pointer means that no server answered, so the limits and choices come from
// the built-in rules alone.
std::vector<ComfyUiApplicationInput> form(const char* workflow, const json* definitions = nullptr) {
    return build_application_inputs(json::parse(workflow), definitions);
}

std::vector<std::string> ids(const std::vector<ComfyUiApplicationInput>& inputs) {
    std::vector<std::string> out;
    for (const auto& input : inputs) out.push_back(input.id);
    return out;
}

std::vector<std::string> labels(const std::vector<ComfyUiApplicationInput>& inputs) {
    std::vector<std::string> out;
    for (const auto& input : inputs) out.push_back(input.label);
    return out;
}

TEST(CollectOutputFeedingNodes, OutputNodesAndLinksAsATable) {
    using Set = std::optional<std::set<std::string>>;
    // expected tells two answers apart: nullopt means that the workflow has no output node at all,
    // while a set holds the output nodes and everything upstream of them.
    const struct {
        const char* name;
        const char* workflow;
        Set expected;
    } cases[] = {
        {"no output node", R"({"1":{"class_type":"KSampler","inputs":{}}})", std::nullopt},
        {"upstream of SaveImage only",
         R"({"1":{"class_type":"Loader","inputs":{}},"2":{"class_type":" SaveImage ","inputs":{"images":["1",0]}},
             "3":{"class_type":"Lonely","inputs":{}}})",
         Set{{"1", "2"}}},
        {"a title holding output counts",
         R"({"1":{"class_type":"Thing","_meta":{"title":"Final Output"},"inputs":{"a":["2",1.5]}},"2":{"class_type":"X"}})",
         Set{{"1", "2"}}},
        {"the other output classes", R"({"1":{"class_type":"PreviewText"},"2":{"class_type":"VHS_VideoCombine"},
             "3":{"class_type":"ShowText"},"4":{"class_type":"DisplayText"},"5":{"class_type":"PreviewImage"},
             "6":{"class_type":"showtext"}})",
         Set{{"1", "2", "3", "4", "5"}}},
        {"only [string, number] pairs to held ids are links",
         R"({"1":{"class_type":"SaveImage","inputs":{"a":["2","0"],"b":["3",0,1],"c":["9",0],"d":["4",0]}},
             "2":{"class_type":"A"},"3":{"class_type":"B"},"4":{"class_type":"C","inputs":{"x":["5",0]}},
             "5":{"class_type":"D","inputs":{"back":["4",0]}}})",
         Set{{"1", "4", "5"}}},
        {"a class that is no string is no output", R"({"1":{"class_type":["SaveImage"]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In the row about links, node 1 names four sources and only ["4", 0] counts: "0" is a
        // string, the second array has three elements, and node 9 does not exist. Nodes 4 and 5
        // link to each other, so the walk has to remember the ids it has visited or it would never
        // end.
        EXPECT_EQ(collect_output_feeding_nodes(json::parse(c.workflow)), c.expected);
    }
}

TEST(ApplicationMediaKind, LoaderClassesAndNamesAsATable) {
    // Class and input name both have to fit. Blanks are ignored on both and letter case on the
    // input name, but not on the class: "loadimage" is refused. A LoadImage node with an input
    // called "video" gives no kind either.
    const struct {
        const char* class_type;
        const char* input;
        std::optional<ComfyUiApplicationInputKind> kind;
    } cases[] = {
        {" LoadImage ", " Image ", ComfyUiApplicationInputKind::image},
        {"loadimage", "image", std::nullopt},
        {"ImageScale", "image", std::nullopt},
        {"VHS_VideoUpload", "VIDEO", ComfyUiApplicationInputKind::video},
        {"LoadVideoPath", "video", ComfyUiApplicationInputKind::video},
        {"LoadImage", "video", std::nullopt},
        {"LoadAudioV2", "audio", ComfyUiApplicationInputKind::audio},
        {"VHS_LoadAudio", "audio", ComfyUiApplicationInputKind::audio},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.class_type) + "/" + c.input);
        EXPECT_EQ(application_media_kind(json{{"class_type", c.class_type}}, c.input), c.kind);
    }
    EXPECT_TRUE(is_media_input_name(" Audio "));
    // The name has to match as a whole: "images", usually a link between nodes, is no media input.
    EXPECT_FALSE(is_media_input_name("images"));
    // A node whose class_type is not a string offers nothing to edit, even for a well-known name
    // such as seed.
    EXPECT_FALSE(is_editable_workflow_input(json{{"class_type", 3}}, "seed"));
    // Credential names are recognised despite blanks and capital letters, so a padded spelling
    // does not slip into the form.
    EXPECT_FALSE(is_editable_workflow_input(json{{"class_type", "X"}}, " Authorization "));
}

TEST(ApplicationInputs, OnlyNodesFeedingAnOutputAndNeverCredentials) {
    const auto inputs = form(R"({
        "1": {"class_type": "LoadImage", "_meta": {"title": "Photo"}, "inputs": {"image": "cat.png"}},
        "2": {"class_type": "SaveImage", "inputs": {"images": ["1", 0], "filename_prefix": "out", "api_key": "k",
              " Token ": "t", "password": "p"}},
        "3": {"class_type": "KSampler", "inputs": {"seed": 5}}
    })");
    // The seed of node 3 is missing because that node feeds no output. On node 2 the link and the
    // three credential fields are dropped, including " Token " with its blanks, which leaves only
    // filename_prefix.
    EXPECT_EQ(ids(inputs), (std::vector<std::string>{"1:image", "2:filename_prefix"}));

    // The media record, written with its keys in order.
    EXPECT_EQ(vantorel::json::to_compact(inputs.at(0)),
              R"({"id":"1:image","nodeId":"1","inputName":"image","label":"Photo · 输入图片","kind":"image",)"
              R"("value":"cat.png","group":"输入素材","help":"选择提供给 LoadImage 节点的本地文件。文件会复制到 ComfyUI )"
              R"(input 目录后运行。","recommendation":"使用清晰、无损或高质量素材；尺寸尽量接近目标宽高比。",)"
              R"("minimum":null,"maximum":null,"step":null,"options":[],"advanced":false})");
    EXPECT_EQ(inputs.at(1).help, "控制输出文件名前缀或名称。 节点：SaveImage；字段：filename_prefix。");

    // Without an output node every node counts.
    EXPECT_EQ(ids(form(R"({"1":{"class_type":"KSampler","inputs":{"seed":1}},"2":{"class_type":"X","inputs":{"y":2}}})")),
              (std::vector<std::string>{"1:seed", "2:y"}));
}

TEST(ApplicationInputs, MediaInputsNeedARecognisedLoaderAndAShortString) {
    // The limit is inclusive: a text of exactly this length is kept, and one character more drops
    // the input altogether instead of cutting it.
    const std::string at_limit(max_media_input_chars, 'a');
    const std::string over_limit = at_limit + "a";
    const json workflow{
        {"1", {{"class_type", "LoadImage"}, {"inputs", {{"image", at_limit}}}}},
        {"2", {{"class_type", "LoadImage"}, {"inputs", {{"image", over_limit}}}}},
        {"3", {{"class_type", "ImageScale"}, {"inputs", {{"image", "x.png"}}}}},
        {"4", {{"class_type", "LoadImage"}, {"inputs", {{"image", 7}}}}},
        {"5", {{"class_type", "VHS_LoadVideo"}, {"inputs", {{"video", "v.mp4"}}}}},
    };
    const auto inputs = build_application_inputs(workflow, nullptr);
    // Node 3 has the right input name but no loader class, and node 4 holds a number where a file
    // name is needed. Neither falls back to an ordinary text or number field.
    EXPECT_EQ(ids(inputs), (std::vector<std::string>{"1:image", "5:video"}));
    EXPECT_EQ(labels(inputs), (std::vector<std::string>{"输入图片 · 节点 1", "输入视频 · 节点 5"}));
    EXPECT_EQ(inputs.at(1).kind, "video");
}

TEST(ApplicationInputs, SeedBoundsFromTheRuleAndFromTheDefinitions) {
    const char* workflow = R"({
        "3": {"class_type": "KSampler", "inputs": {"seed": 123, "steps": 20}},
        "4": {"class_type": "SamplerCustom", "_meta": {"title": "Noise"}, "inputs": {"noise_seed": 9}}
    })";
    const auto plain = form(workflow);
    // The ids are sorted, so the indices used below are fixed: 0 is seed, 1 is steps and 2 is
    // noise_seed.
    ASSERT_EQ(ids(plain), (std::vector<std::string>{"3:seed", "3:steps", "4:noise_seed"}));
    EXPECT_EQ(vantorel::json::to_compact(plain[0]),
              R"({"id":"3:seed","nodeId":"3","inputName":"seed","label":"随机种子 · 节点 3","kind":"number","value":123,)"
              R"("group":"生成设置","help":"控制随机结果；相同参数和种子通常更容易复现。 节点：KSampler；字段：seed。",)"
              R"("recommendation":"需要复现时固定整数；需要新结果时更换种子。","minimum":0.0,"maximum":null,"step":1.0,)"
              R"("options":[],"advanced":false})");
    EXPECT_EQ(plain[1].label, "采样步数 · 节点 3");
    // The node is titled "Noise", yet the expected label leaves the title out. The name also
    // occurs once only, so it needs no number.
    EXPECT_EQ(plain[2].label, "随机种子");

    // The definitions are partial on purpose: seed has no step, steps has no min, and
    // SamplerCustom is absent. Whatever is not defined has to keep the value from the rule.
    const json definitions = json::parse(R"({"KSampler": {"input": {
        "required": {"seed": ["INT", {"min": 5, "max": 18446744073709551615}]},
        "optional": {"steps": ["INT", {"max": 99, "advanced": true}]}}}})");
    const auto refined = form(workflow, &definitions);
    EXPECT_EQ(refined[0].minimum, 5.0);
    // The limits are doubles, which cannot hold 2^64 - 1 exactly. Both sides round to the same
    // value, so the comparison still holds.
    EXPECT_EQ(refined[0].maximum, 18446744073709551615.0);
    // Only min and max were given for seed, so its step of 1.0 comes from the rule.
    EXPECT_EQ(refined[0].step, 1.0);
    EXPECT_FALSE(refined[0].advanced);
    // The definition gives steps only a max of 99, so the minimum of 1.0 is the rule's own.
    EXPECT_EQ(refined[1].minimum, 1.0);
    EXPECT_EQ(refined[1].maximum, 99.0);
    EXPECT_TRUE(refined[1].advanced);
}

TEST(ApplicationInputs, ClassificationAndLabelsAsATable) {
    // Each row is a workflow with one node. The first row needs the raw string delimiter ~ because
    // its title contains a closing bracket followed by a quote, which would end a plain raw string
    // early.
    const struct {
        const char* name;
        const char* node;
        const char* input;
        const char* label;
        const char* group;
        const char* kind;
        bool advanced;
    } cases[] = {
        {"duration primitive", R"~({"class_type":"PrimitiveInt","_meta":{"title":"Duration (s)"},"inputs":{"value":5}})~",
         "value", "时长（秒）", "高级参数", "number", true},
        {"prompt primitive", R"({"class_type":" PrimitiveStringMultiline ","_meta":{"title":"My PROMPT"},"inputs":{"value":"a"}})",
         "value", "提示词", "高级参数", "text", true},
        {"untitled value", R"({"class_type":"PrimitiveFloat","inputs":{"value":0.5}})", "value", "参数值", "高级参数",
         "number", true},
        {"titled value", R"({"class_type":"PrimitiveFloat","_meta":{"title":" Strength "},"inputs":{"value":0.5}})",
         "value", "Strength", "高级参数", "number", true},
        {"checkpoint", R"({"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"m.safetensors"}})", "ckpt_name",
         "ckpt_name · 节点 1", "模型与资源", "text", false},
        {"a loader's other input", R"({"class_type":"LoraLoader","inputs":{"strength":1.0}})", "strength",
         "strength · 节点 1", "模型与资源", "number", false},
        {"model in the name", R"({"class_type":"X","inputs":{"clip_model":"c"}})", "clip_model", "clip_model · 节点 1",
         "模型与资源", "text", false},
        {"sampler_name is a sampler", R"({"class_type":"KSamplerLoader","_meta":{"title":"S"},"inputs":{"sampler_name":"euler"}})",
         "sampler_name", "S · sampler_name", "生成设置", "text", false},
        {"megapixels has no title", R"({"class_type":"Scale","_meta":{"title":"S"},"inputs":{"megapixels":1.0}})",
         "megapixels", "画面尺寸（百万像素）", "尺寸与时长", "number", false},
        {"cfg with title", R"({"class_type":"KSampler","_meta":{"title":"S"},"inputs":{" CFG ":7}})", " CFG ",
         "S · 提示词引导", "生成设置", "number", false},
        {"negative prompt", R"({"class_type":"Enc","inputs":{"negative":"blur"}})", "negative", "negative · 节点 1",
         "提示词", "text", false},
        {"a boolean without rule", R"({"class_type":"Thing","inputs":{"enabled":true}})", "enabled", "enabled · 节点 1",
         "高级参数", "boolean", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json workflow{{"1", json::parse(c.node)}};
        const auto inputs = build_application_inputs(workflow, nullptr);
        ASSERT_EQ(inputs.size(), 1u);
        // The input name stays exactly as the workflow writes it. " CFG " is recognised by its
        // trimmed, lower-case form, but a value has to be written back under the original key.
        EXPECT_EQ(inputs[0].input_name, c.input);
        EXPECT_EQ(inputs[0].label, c.label);
        // The order of the rules decides the group. "KSamplerLoader" has a loader's name, but
        // sampler_name is matched first and lands in the generation settings, whereas the strength
        // of a LoraLoader goes to the models.
        EXPECT_EQ(inputs[0].group, c.group);
        EXPECT_EQ(inputs[0].kind, c.kind);
        // Values of the Primitive classes and inputs that no rule knows count as advanced, while
        // inputs with a recognised meaning do not.
        EXPECT_EQ(inputs[0].advanced, c.advanced);
    }
    const auto boolean = form(R"({"1":{"class_type":"Thing","inputs":{"enabled":false}}})");
    EXPECT_EQ(boolean.at(0).help, "控制此功能的开启或关闭。 节点：Thing；字段：enabled。");
    EXPECT_EQ(boolean.at(0).recommendation, "不清楚作用时保留模板默认状态。");
    const auto raw = form(R"({"1":{"class_type":"Thing","inputs":{"level":3}}})");
    EXPECT_EQ(raw.at(0).help, "这是工作流节点暴露的原始可编辑值。 节点：Thing；字段：level。");
}

TEST(ApplicationInputs, ChoicesComeFromTheDefinitionsFirstElement) {
    json definitions = json::parse(R"({
        "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": [["b.safetensors", 3, "a.safetensors"]]}}},
        "Many": {"input": {"required": [], "hidden": {"pick": [[]]}}}})");
    // One more choice than the limit allows. They sit under "hidden", after a "required" that is
    // an array and not an object, so the search has to step over that section and go on.
    for (int i = 0; i < 10001; ++i) definitions["Many"]["input"]["hidden"]["pick"][0].push_back(std::to_string(i));
    const auto inputs = form(R"({"1":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"a.safetensors"}},
                                 "2":{"class_type":"Many","inputs":{"pick":"0"}},
                                 "3":{"class_type":"Many","inputs":{"free":"x"}}})",
                             &definitions);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].group, "模型与资源");
    // The number 3 is skipped because only strings can be choices, and the rest keep the server's
    // order instead of being sorted.
    EXPECT_EQ(inputs[0].options, (std::vector<std::string>{"b.safetensors", "a.safetensors"}));
    EXPECT_EQ(inputs[1].options.size(), max_input_options);
    // The entries count from "0", so "9999" as the last one means that 10000 were kept and the
    // surplus was cut from the end.
    EXPECT_EQ(inputs[1].options.back(), "9999");
    EXPECT_TRUE(inputs[2].options.empty());
    EXPECT_EQ(find_node_input_spec(definitions, "Many", "nothing"), nullptr);
    // The bound "1" is a string. It is not converted to a number but treated as if no bound were
    // given.
    EXPECT_EQ(input_option_number(json::parse(R"(["INT",{"min":"1"}])"), "min"), std::nullopt);
}

TEST(ApplicationInputs, LabelsAreNumberedInIdOrder) {
    // Node 7 comes first in the text, but node 6 is listed first. The nodes have no title, so the
    // node id tells the equal labels apart.
    EXPECT_EQ(labels(form(R"({"7":{"class_type":"CLIPTextEncode","inputs":{"text":"b"}},
                               "6":{"class_type":"CLIPTextEncode","inputs":{"text":"a"}}})")),
              (std::vector<std::string>{"提示词 · 节点 6", "提示词 · 节点 7"}));
    const auto titled = form(R"({"9":{"class_type":"CLIPTextEncode","_meta":{"title":"Prompt"},"inputs":{"text":"b"}},
                                 "10":{"class_type":"CLIPTextEncode","_meta":{"title":"Prompt"},"inputs":{"text":"a"}}})");
    // The ids are compared as text, so "10:text" comes before "9:text" although 9 is the smaller
    // number.
    EXPECT_EQ(ids(titled), (std::vector<std::string>{"10:text", "9:text"}));
    // With equal titles the labels would be the same, so a running number is added in list order:
    // node 10 gets 1 and node 9 gets 2.
    EXPECT_EQ(labels(titled), (std::vector<std::string>{"Prompt · 提示词 1", "Prompt · 提示词 2"}));
}

TEST(ApplicationInputs, ValuesKeepTheirJsonFormAndTextHasALimit) {
    const std::string limit_text(max_text_input_chars, 'x');
    std::string wide;
    // Each of these characters takes three bytes, so the text is at the limit in characters but
    // three times over it in bytes. It must be kept.
    for (std::size_t i = 0; i < max_text_input_chars; ++i) wide += "字";
    const json workflow{
        {"1", {{"class_type", "T"}, {"inputs", {{"a", limit_text}, {"b", limit_text + "x"}, {"c", wide}, {"d", 5},
                                                  {"e", 5.0}, {"f", nullptr}, {"g", json::array({1, 2})}}}}},
    };
    const auto inputs = build_application_inputs(workflow, nullptr);
    // "b" is one character too long, "f" is null and "g" is an array, so none of the three becomes
    // an input.
    ASSERT_EQ(ids(inputs), (std::vector<std::string>{"1:a", "1:c", "1:d", "1:e"}));
    EXPECT_TRUE(inputs[2].value.is_number_integer());
    EXPECT_TRUE(inputs[3].value.is_number_float());
    const auto written = vantorel::json::to_compact(inputs[3]);
    // 5.0 must not be written as 5, since that would turn a float into an integer when the form is
    // sent back.
    EXPECT_NE(written.find(R"("value":5.0,)"), std::string::npos) << written;
}

// The command, with the server's definitions when a valid installation answers.
class ApplicationInputsCommand : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = commands_.box() / "comfy";
        // Only the tree is made here. A test decides for itself when write_settings makes the
        // installation known, and with which port.
        test::make_venv_tree(root_);
    }
    fs::path workflow(const std::string& name, const json& document) {
        const auto path = commands_.box() / "workflows" / name;
        test::write_text(path, document.dump());
        return path;
    }
    static json fixture(const std::string& name) {
        std::ifstream file(VANTOREL_TEST_FIXTURES "/workflows/" + name);
        return json::parse(file);
    }

    test::ComfyUiCommands commands_;
    fs::path root_;
};

TEST_F(ApplicationInputsCommand, CanvasWorkflowsAreConvertedOnlyWithTheServersDefinitions) {
    // The file is a canvas workflow with nodes and links, so it has to be converted before a form
    // can be built.
    const auto canvas = workflow("canvas.json", fixture("ksampler_older_format.json"));
    const std::string ui_message = "该工作流是 ComfyUI UI 格式，需转换为 API 格式；请在 ComfyUI UI 中打开或导出 API 格式后再运行。";

    // No installation, then a valid one whose server does not answer.
    EXPECT_EQ(commands_.call("get_comfyui_application_inputs", {{"path", canvas.string()}}).text, ui_message);
    // Nothing listens on this port, so the definitions cannot be fetched and the answer is the
    // same as without an installation.
    commands_.write_settings(root_, test::free_local_port());
    EXPECT_EQ(commands_.call("get_comfyui_application_inputs", {{"path", canvas.string()}}).text, ui_message);

    test::FakeComfyUiServer server;
    // The one route the conversion needs. The answer is set before the settings point to this
    // server, so the next call finds it ready.
    server.routes().set_answer("GET /object_info", 200, fixture("object_info.json").dump());
    commands_.write_settings(root_, server.port());
    // The path carries blanks and quotes, as a pasted path often does, and has to be cleaned
    // before the file is opened.
    const auto answer = commands_.value("get_comfyui_application_inputs", {{"path", "  \"" + canvas.string() + "\" "}});
    std::vector<std::string> listed;
    for (const auto& input : answer) listed.push_back(input["id"]);
    // The order is that of the ids again, so answer[1] below is the seed and answer[2] the steps.
    EXPECT_EQ(listed, (std::vector<std::string>{"3:cfg", "3:seed", "3:steps", "4:ckpt_name"}));
    EXPECT_EQ(answer[1]["label"], "Sampler · 随机种子");
    EXPECT_EQ(answer[2]["minimum"], 1);  // the definition's min

    // A conversion failure answers its own message.
    json broken = fixture("ksampler_older_format.json");
    // This node has a type that the definitions do not hold, which makes the conversion fail
    // although the server answers.
    broken["nodes"].push_back(json::parse(R"({"id":9,"type":"Nope","outputs":[{"name":"X","type":"X","links":[]}]})"));
    // The message names the missing type. It must not be replaced by the general advice about the
    // UI format, because here the definitions were available.
    EXPECT_EQ(commands_.call("get_comfyui_application_inputs", {{"path", workflow("broken.json", broken).string()}}).text,
              "ComfyUI 缺少节点 Nope，无法转换该工作流。");
}

TEST_F(ApplicationInputsCommand, ReadAndCheckFailuresAnswerTheirMessages) {
    EXPECT_EQ(commands_.call("get_comfyui_application_inputs", {{"path", "workflows/x.json"}}).text,
              "工作流路径必须使用绝对路径。");
    // The file is valid JSON, but its top level is an array where a workflow needs an object keyed
    // by node id.
    EXPECT_EQ(commands_.call("get_comfyui_application_inputs", {{"path", workflow("list.json", json::array()).string()}}).text,
              "工作流不是 ComfyUI API 对象格式。");
    // An API workflow without any installation is still answered.
    const auto api = workflow("api.json", json::parse(R"({"1":{"class_type":"KSampler","inputs":{"seed":1.0}}})"));
    const auto answer = commands_.call("get_comfyui_application_inputs", {{"path", api.string()}});
    ASSERT_TRUE(answer.ok) << answer.text;
    // The raw answer text is searched because a parsed number would equal both 1 and 1.0, and only
    // the text shows that the float kept its form.
    EXPECT_NE(answer.text.find(R"("value":1.0,)"), std::string::npos) << answer.text;
}

}  // namespace
