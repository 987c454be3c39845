#include "comfyui/workflow_submission.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/local_client.hpp"
#include "fakes/comfyui_trees.hpp"
#include "fakes/fake_comfyui_server.hpp"
#include "records/json_codec.hpp"
#include "support/loopback_port.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;
using PromptMode = test::FakeComfyUiRoutes::PromptMode;

// Node definitions covering every form of input definition the filling reads.
const json definitions = json::parse(R"({
  "KSampler": {"input": {"required": {
      "model": ["MODEL"], "seed": ["INT", {"default": 0}], "steps": ["INT", {"default": 20}],
      "sampler_name": [["euler", "dpmpp_2m"]], "scheduler": [["normal", "beta"]],
      "add_noise": ["BOOLEAN"], "ckpt_name": [["a.safetensors"]], "lora_name": [["l.safetensors"]],
      "vae_name": [["v.safetensors"]], "clip_name": [["c.safetensors"]], "unet_name": [["u.safetensors"]],
      "api_key": ["STRING", {"default": "k"}], "my_token": ["STRING", {"default": "t"}],
      "mode": ["COMBO", {"options": ["fast", "slow"]}]},
    "optional": {"extra": ["INT", {"default": 3}]}}},
  "KSamplerAdvanced": {"input": {"required": {"scheduler": [["normal", "simple"]]}}},
  "Dynamic": {"input": {"required": {"mode": ["COMFY_DYNAMICCOMBO_V3", {"options": [
      {"key": "a", "inputs": {"required": {"x": [["x1", "x2"]], "y": ["INT", {"default": 5}]}}},
      {"key": "b", "inputs": {"required": {"z": ["INT", {"default": 9}]}}}]}]}}}
})");

TEST(FillMissingInputs, RequiredInputsGetSafeDefaults) {
    json workflow = json::parse(R"({
      "3": {"class_type": "KSampler", "inputs": {"seed": 7, "scheduler": "beta57", "model": ["4", 0]}},
      "4": {"class_type": "KSamplerAdvanced", "inputs": {"scheduler": "beta57"}},
      "5": {"class_type": "Dynamic", "inputs": {"mode": " a ", "mode.x": "x9"}},
      "6": {"class_type": "Dynamic", "inputs": {"mode": "a", "mode.x": "x2", "mode.y": 1}},
      "7": {"class_type": "Unknown", "inputs": {}},
      "8": {"class_type": "KSampler"}
    })");
    const auto changed = fill_missing_workflow_inputs(workflow, definitions);
    EXPECT_EQ(changed, (std::vector<std::string>{"3:scheduler", "3:add_noise", "3:mode", "3:sampler_name", "3:steps",
                                                 "5:mode.x", "5:mode.y"}));
    EXPECT_EQ(workflow["3"]["inputs"], json::parse(R"({"seed": 7, "scheduler": "beta", "model": ["4", 0],
        "add_noise": false, "mode": "fast", "sampler_name": "euler", "steps": 20})"));
    EXPECT_EQ(workflow["4"]["inputs"]["scheduler"], "beta57");  // "beta" not offered
    EXPECT_EQ(workflow["5"]["inputs"], json::parse(R"({"mode": " a ", "mode.x": "x1", "mode.y": 5})"));
    EXPECT_EQ(workflow["6"]["inputs"], json::parse(R"({"mode": "a", "mode.x": "x2", "mode.y": 1})"));
    EXPECT_FALSE(workflow["8"].contains("inputs"));

    json not_object = json::array();
    EXPECT_TRUE(fill_missing_workflow_inputs(not_object, definitions).empty());
}

TEST(FillMissingInputs, DefaultsAndOptionListsFollowTheDefinitionForms) {
    EXPECT_EQ(default_input_value("steps", json::parse(R"(["INT", {"default": 1.0}])")), json(1.0));
    EXPECT_EQ(default_input_value("flag", json::parse(R"(["BOOLEAN", {"default": true}])")), json(true));
    EXPECT_EQ(default_input_value("choice", json::parse(R"([[], {}])")), std::nullopt);
    EXPECT_EQ(default_input_value("text", json::parse(R"(["STRING"])")), std::nullopt);
    EXPECT_EQ(default_input_value(" Model ", json::parse(R"([["m"]])")), std::nullopt);
    EXPECT_EQ(default_input_value("model_x", json::parse(R"([["m"]])")), json("m"));
    EXPECT_EQ(default_input_value("Client_Secret", json::parse(R"(["STRING", {"default": "s"}])")), std::nullopt);

    // Numbers keep their kind: 1 and 1.0 differ, inside lists and objects too.
    const json numbers = json::parse(R"([[1, 2.5, [1, {"a": 1}], "x"]])");
    const struct {
        json value;
        InputSpecMatch expected;
    } cases[] = {
        {json::parse("1"), InputSpecMatch::allowed},         {json(1), InputSpecMatch::allowed},
        {json::parse("1.0"), InputSpecMatch::not_allowed},   {json::parse("2.5"), InputSpecMatch::allowed},
        {json::parse(R"([1, {"a": 1}])"), InputSpecMatch::allowed},
        {json::parse(R"([1, {"a": 1.0}])"), InputSpecMatch::not_allowed},
        {json::parse("-1"), InputSpecMatch::not_allowed},    {json("x"), InputSpecMatch::allowed},
    };
    for (const auto& c : cases) EXPECT_EQ(value_allowed_by_input_spec(numbers, c.value), c.expected) << c.value;
    EXPECT_EQ(value_allowed_by_input_spec(json::parse(R"(["INT", {"options": [1]}])"), json(1)), InputSpecMatch::allowed);
    EXPECT_EQ(value_allowed_by_input_spec(json::parse(R"([[]])"), json("x")), InputSpecMatch::no_option_list);
    EXPECT_EQ(value_allowed_by_input_spec(json::parse(R"(["INT"])"), json(1)), InputSpecMatch::no_option_list);
    EXPECT_EQ(value_allowed_by_input_spec(json::object(), json(1)), InputSpecMatch::no_option_list);
}

TEST(WorkflowOverrides, EachRefusalAnswersItsMessage) {
    const json base = json::parse(R"({
      "3": {"class_type": "KSampler", "inputs": {"seed": 1, "steps": 20, "model": ["4", 0], "text": "a",
                                                 "api_key": "k", "image": "x.png", "flag": true}},
      "4": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
      "5": {"class_type": "Note", "inputs": []}
    })");
    const std::string long_text(8001, 'x');
    const struct {
        std::vector<ComfyUiWorkflowInputOverride> overrides;
        std::string expected;  // empty: accepted
    } cases[] = {
        {{{" ", "api_key", "v"}}, "应用参数不在允许的控件范围内。"},
        {{{"3", " api_key ", "v"}}, "应用参数不在允许的控件范围内。"},
        {{{"9", "seed", 1}}, "工作流不存在节点 9。"},
        {{{"3", "seed", 2}, {" 3 ", "seed ", 3}}, "应用参数存在重复项。"},
        {{{"3", "image", "y.png"}}, "应用参数不在允许的控件范围内。"},
        {{{"5", "seed", 1}}, "节点 5 没有可编辑输入。"},
        {{{"3", "cfg", 1}}, "节点 3 不包含输入 cfg。"},
        {{{"3", "model", "x"}}, "节点 3 的输入 model 不能作为应用控件编辑。"},
        {{{"3", "seed", "7"}}, "节点 3 的输入 seed 参数类型不正确。"},
        {{{"3", "flag", 1}}, "节点 3 的输入 flag 参数类型不正确。"},
        {{{"3", "seed", json()}}, "节点 3 的输入 seed 参数类型不正确。"},
        {{{"3", "seed", 2.5}}, ""},
        {{{"4", "image", "b.png"}}, ""},
        {{{"3", "text", std::string(8000, 'x')}}, ""},
        {{{"3", "text", long_text}}, "节点 3 的文本参数过长。"},
    };
    for (const auto& c : cases) {
        json workflow = base;
        const auto applied = apply_workflow_input_overrides(workflow, c.overrides);
        if (c.expected.empty()) {
            ASSERT_TRUE(applied) << applied.error();
            const auto& last = c.overrides.back();
            EXPECT_EQ(workflow[last.node_id]["inputs"][last.input_name], last.value);
        } else {
            EXPECT_EQ(applied ? std::string() : applied.error(), c.expected) << c.overrides.back().input_name;
        }
    }
    json list = json::array();
    EXPECT_EQ(apply_workflow_input_overrides(list, {}).error(), "工作流不是 ComfyUI API 对象格式。");
}

TEST(InvalidOptionInputs, OnlyStringValuesOutsideTheOfferedOptionsAreReported) {
    json options = json::array();
    for (int i = 0; i < 14; ++i) options.push_back("m" + std::to_string(i));
    options.insert(options.begin() + 1, 5);
    const json defs = {
        {"Loader", {{"input", {{"required", {{"ckpt_name", json::array({options})},
                                             {"count", json::parse(R"([[1, 2]])")},
                                             {"mode", json::parse(R"(["COMBO", {"options": ["a"]}])")},
                                             {"none", json::parse(R"([[]])")}}}}}}},
        {"LoadImage", {{"input", {{"required", {{"image", json::parse(R"([["a.png"]])")}}}}}}},
        {"SaveImage", {{"input", json::object()}}},
    };
    const json workflow = json::parse(R"({
      "1": {"class_type": "Loader", "_meta": {"title": "Base"},
            "inputs": {"ckpt_name": "gone", "count": 3, "mode": "b", "none": "x"}},
      "2": {"class_type": "LoadImage", "inputs": {"image": "missing.png"}},
      "3": {"class_type": "SaveImage", "inputs": {"images": ["1", 0], "mask": ["2", 0]}},
      "4": {"class_type": "Loader", "inputs": {"ckpt_name": "unfed"}}
    })");
    const auto invalid = find_invalid_option_inputs(workflow, defs);
    ASSERT_EQ(invalid.size(), 3u);
    EXPECT_EQ(invalid[0].input_name, "ckpt_name");
    EXPECT_EQ(invalid[0].allowed_values.size(), 12u);
    EXPECT_EQ(invalid[0].allowed_values[1], "m1");
    EXPECT_EQ(invalid[0].value, "gone");
    EXPECT_EQ(invalid[0].class_type, "Loader");
    EXPECT_EQ(invalid[1].input_name, "mode");
    EXPECT_EQ(invalid[1].allowed_values, std::vector<std::string>{"a"});
    EXPECT_EQ(invalid[2].input_name, "none");
    EXPECT_TRUE(invalid[2].allowed_values.empty());
    EXPECT_TRUE(find_invalid_option_inputs(json::array(), defs).empty());
}

TEST(PromptClientId, RequestedIdsAreKeptOnlyWhenSafe) {
    const std::string generated = "vantorel-42-1700000000123";
    const struct {
        std::optional<std::string_view> requested;
        std::string expected;
    } cases[] = {
        {std::nullopt, generated},          {" abc_1-2 ", "abc_1-2"},  {"", generated},
        {"a b", generated},                 {"a.b", generated},        {"中文", generated},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_prompt_client_id(c.requested, 42, 1700000000123), c.expected);
    EXPECT_EQ(choose_prompt_client_id(std::string(160, 'a'), 42, 1700000000123), std::string(160, 'a'));
    EXPECT_EQ(choose_prompt_client_id(std::string(161, 'a'), 42, 1700000000123), generated);
}

TEST(ApiWait, ProbesThreeTimesWithAPauseAfterEachFailure) {
    int probes = 0;
    std::vector<std::chrono::milliseconds> pauses;
    const ApiWait failing{[&](std::uint16_t) { return ++probes < 0; },
                          [&](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
    EXPECT_FALSE(wait_for_comfyui_api(8188, 3, failing));
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(600)));

    probes = 0;
    pauses.clear();
    const ApiWait second{[&](std::uint16_t) { return ++probes == 2; },
                         [&](std::chrono::milliseconds pause) { pauses.push_back(pause); }};
    EXPECT_TRUE(wait_for_comfyui_api(8188, 3, second));
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(pauses.size(), 1u);
}

// The commands against the fake server.
class WorkflowSubmissionCommand : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = commands_.box() / "comfy";
        test::make_venv_tree(root_);
        object_info_ = fixture("object_info.json");
        object_info_["KSampler"]["input"]["required"]["scheduler"] = json::parse(R"([["normal", "beta"]])");
        object_info_["KSampler"]["input"]["required"]["add_noise"] = json::parse(R"(["BOOLEAN"])");
        server_.routes().set_answer("GET /object_info", 200, object_info_.dump());
        commands_.write_settings(root_, server_.port());
    }
    static json fixture(const std::string& name) {
        std::ifstream file(VANTOREL_TEST_FIXTURES "/workflows/" + name);
        return json::parse(file);
    }
    std::expected<ComfyUiWorkflowRunResult, std::string> run(const fs::path& path,
                                                             std::optional<std::string> client_id = std::nullopt,
                                                             std::optional<std::vector<ComfyUiWorkflowInputOverride>>
                                                                 overrides = std::nullopt) {
        return run_comfyui_workflow(commands_.settings_path(), path.string(), overrides, client_id, submission_);
    }
    std::vector<test::RecordedRequest> posts() const {
        std::vector<test::RecordedRequest> posts;
        for (const auto& request : server_.requests()) {
            if (request.method == "POST") posts.push_back(request);
        }
        return posts;
    }
    fs::path api_workflow() {
        return commands_.workflow_file("api.json", json::parse(R"({"3":{"class_type":"KSampler","inputs":{"seed":1,"steps":2,"cfg":8,
            "model":["4",0],"scheduler":"normal","add_noise":true}},"4":{"class_type":"CheckpointLoaderSimple",
            "inputs":{"ckpt_name":"model.safetensors"}}})"));
    }

    test::ComfyUiCommands commands_;
    test::FakeComfyUiServer server_;
    fs::path root_;
    json object_info_;
    int probes_ = 0;
    int pauses_ = 0;
    WorkflowSubmission submission_{{[this](std::uint16_t) {
                                        ++probes_;
                                        return true;
                                    },
                                    [this](std::chrono::milliseconds) { ++pauses_; }},
                                   [] { return std::uint64_t{1700000000123}; }};
};

TEST_F(WorkflowSubmissionCommand, CanvasWorkflowReachesTheServerConvertedAndFilled) {
    const auto canvas = commands_.workflow_file("canvas.json", fixture("ksampler_older_format.json"));
    const auto result = run(canvas, " abc_1-2 ");
    ASSERT_TRUE(result) << result.error();

    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/prompt");
    const json prompt = json::parse(R"({
      "3": {"_meta": {"title": " Sampler "}, "class_type": "KSampler",
            "inputs": {"add_noise": false, "cfg": 8, "model": ["4", 0], "scheduler": "normal", "seed": 42, "steps": 20}},
      "4": {"_meta": {"title": "CheckpointLoaderSimple"}, "class_type": "CheckpointLoaderSimple",
            "inputs": {"ckpt_name": "model.safetensors"}}})");
    EXPECT_EQ(sent[0].body, json({{"client_id", "abc_1-2"}, {"prompt", prompt}}).dump());
    EXPECT_TRUE(sent[0].body.starts_with(R"({"client_id":"abc_1-2","prompt":{"3":{"_meta":{"title":" Sampler "})")) << sent[0].body;

    EXPECT_EQ(vantorel::json::to_compact(*result),
              R"({"promptId":"fake-prompt-1","nodeCount":2,"nodes":[{"id":"3","label":" Sampler "},)"
              R"({"id":"4","label":"CheckpointLoaderSimple"}],"clientId":"abc_1-2","queued":true,"url":")" +
                  comfyui_server_url(server_.port()) + R"("})");
    EXPECT_EQ(probes_, 1);
    EXPECT_EQ(pauses_, 0);
}

TEST_F(WorkflowSubmissionCommand, OverridesAndGeneratedClientIdsAreSent) {
    const auto result = run(api_workflow(), "a.b", std::vector<ComfyUiWorkflowInputOverride>{{"3", "seed", 99}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->client_id, "vantorel-" + std::to_string(::getpid()) + "-1700000000123");
    const json body = json::parse(posts().at(0).body);
    EXPECT_EQ(body["client_id"], result->client_id);
    EXPECT_EQ(body["prompt"]["3"]["inputs"]["seed"], 99);
    EXPECT_EQ(result->nodes[1].label, "CheckpointLoaderSimple");

    // A refused override stops before the server is asked to queue anything.
    const auto refused = run(api_workflow(), std::nullopt, std::vector<ComfyUiWorkflowInputOverride>{{"3", "seed", "x"}});
    EXPECT_EQ(refused.error(), "节点 3 的输入 seed 参数类型不正确。");
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(WorkflowSubmissionCommand, RefusalsAnswerTheirMessages) {
    const auto path = api_workflow();
    const struct {
        PromptMode mode;
        std::string expected;  // prefix
    } cases[] = {
        {PromptMode::refused,
         "ComfyUI 拒绝执行：Prompt outputs failed validation<br>节点 3（KSampler）：Value not in list：ckpt_name: "
         "'x.safetensors' not in [] 请检查该节点选择的模型或参数是否存在；补齐模型后重启 ComfyUI 以刷新模型列表。"},
        {PromptMode::blank_prompt_id, std::string(missing_prompt_id_message)},
        {PromptMode::missing_prompt_id, std::string(missing_prompt_id_message)},
        {PromptMode::invalid_json, "ComfyUI 返回了无效响应："},
        {PromptMode::over_limit, "ComfyUI 本地响应过大。"},
    };
    for (const auto& c : cases) {
        server_.routes().set_prompt_mode(c.mode);
        const auto result = run(path);
        ASSERT_FALSE(result) << c.expected;
        EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    }
    EXPECT_EQ(posts().size(), std::size(cases));
}

TEST_F(WorkflowSubmissionCommand, ServerAbsenceIsFoundBeforeAnythingIsPosted) {
    submission_.wait.probe = [this](std::uint16_t) {
        ++probes_;
        return false;
    };
    EXPECT_EQ(run(api_workflow()).error(), comfyui_not_running_message);
    EXPECT_EQ(probes_, 3);
    EXPECT_EQ(pauses_, 3);
    EXPECT_TRUE(posts().empty());

    // A stopped server fails the preparation: no probe, no post.
    probes_ = 0;
    commands_.write_settings(root_, test::free_local_port());
    EXPECT_TRUE(run(api_workflow()).error().starts_with("无法读取 ComfyUI 节点参数定义：")) << run(api_workflow()).error();
    EXPECT_EQ(probes_, 0);
}

TEST_F(WorkflowSubmissionCommand, CommandsAnswerThroughTheDispatcher) {
    const auto path = api_workflow();
    const auto queued = commands_.value("run_comfyui_workflow", {{"path", path.string()}, {"overrides", nullptr},
                                                                  {"clientId", "web_1"}});
    EXPECT_EQ(queued["promptId"], "fake-prompt-1");
    EXPECT_EQ(queued["clientId"], "web_1");
    const auto report = commands_.value("preflight_comfyui_workflow", {{"path", path.string()}});
    EXPECT_EQ(report.dump(), R"({"cloudServices":[],"invalidInputs":[],"missingInputs":[],"missingNodes":[]})");
    const auto overridden = commands_.call(
        "preflight_comfyui_workflow",
        {{"path", path.string()}, {"overrides", json::parse(R"([{"nodeId":"3","inputName":"seed","value":"x"}])")}});
    EXPECT_EQ(overridden.text, "节点 3 的输入 seed 参数类型不正确。");
}

TEST_F(WorkflowSubmissionCommand, PreflightReportsWhatWouldStopTheRun) {
    json options = json::array();
    for (int i = 0; i < 20; ++i) options.push_back("m" + std::to_string(i) + ".safetensors");
    object_info_["CheckpointLoaderSimple"]["input"]["required"]["ckpt_name"] = json::array({options});
    object_info_["KlingDefinedNode"] = {{"input", json::object()}};
    object_info_["Counter"] = {{"input", {{"required", {{"count", json::parse(R"([[1, 2]])")}}}}}};
    server_.routes().set_answer("GET /object_info", 200, object_info_.dump());
    test::write_text(root_ / "input" / "a.png", "png");
    const auto path = commands_.workflow_file("preflight.json", json::parse(R"({
      "1": {"class_type": "KlingImageToVideoNode", "inputs": {}},
      "2": {"class_type": "KlingDefinedNode", "inputs": {}},
      "3": {"class_type": "FaceDetailer", "inputs": {}},
      "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "gone.safetensors"}},
      "5": {"class_type": "Counter", "inputs": {"count": 7}},
      "6": {"class_type": "LoadImage", "inputs": {"image": "absent.png"}},
      "7": {"class_type": "LoadImage", "inputs": {"image": "a.png"}}
    })"));
    const auto report = preflight_comfyui_workflow(commands_.settings_path(), path.string(), std::nullopt);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(vantorel::json::to_value(report->missing_nodes),
              json::parse(R"([{"classType":"FaceDetailer","packageName":"ComfyUI_Impact_Pack","repo":"ltdrdata/ComfyUI-Impact-Pack"}])"));
    EXPECT_EQ(vantorel::json::to_value(report->cloud_services),
              json::parse(R"([{"classType":"KlingDefinedNode","service":"Kling 服务"},
                              {"classType":"KlingImageToVideoNode","service":"Kling 服务"}])"));
    ASSERT_EQ(report->invalid_inputs.size(), 1u);
    EXPECT_EQ(report->invalid_inputs[0].node_id, "4");
    EXPECT_EQ(report->invalid_inputs[0].allowed_values.size(), 12u);
    ASSERT_EQ(report->missing_inputs.size(), 1u);
    EXPECT_EQ(report->missing_inputs[0].node_id, "6");
    EXPECT_TRUE(posts().empty());
}

}  // namespace
