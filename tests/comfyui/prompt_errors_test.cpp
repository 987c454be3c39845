#include "comfyui/prompt_errors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace vantorel::comfyui;
using nlohmann::json;

const std::string default_hint = "请按提示检查对应节点、模型和参数；必要时先执行“检查缺失资源”并重启 ComfyUI。";
const std::string list_hint = "请检查该节点选择的模型或参数是否存在；补齐模型后重启 ComfyUI 以刷新模型列表。";
const std::string node_hint = "请安装或更新对应自定义节点，然后重启 ComfyUI。";
const std::string input_hint = "请补齐提示中对应节点的必填输入，再重新运行。";
const std::string validation_hint = "请检查以下各行的节点错误，修正后重新运行。";

std::string message(const std::string& summary, const std::string& hint) {
    return "ComfyUI 拒绝执行：" + summary + " " + hint;
}

json node_errors_of(int nodes) {
    json errors = json::object();
    for (int i = 1; i <= nodes; ++i) {
        errors[std::to_string(i * 3 + 1)] = {{"errors", json::array({{{"message", "bad " + std::to_string(i * 3 + 1)}}})}};
    }
    return errors;
}

TEST(PromptErrorMessage, AnswersAreTurnedIntoOneMessage) {
    const std::string long_text(1000, 'x');
    const struct {
        const char* what;
        json answer;
        std::string expected;
    } cases[] = {
        {"not an object", json("boom"), message("ComfyUI 没有返回具体原因", default_hint)},
        {"the validation example",
         json::parse(R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation","details":""},
             "node_errors":{"3":{"class_type":" KSampler ","errors":[{"type":"value_not_in_list","message":"Value not in list",
             "details":"sampler_name: 'x' not in ['euler']"}]}}})"),
         message("Prompt outputs failed validation<br>节点 3（KSampler）：Value not in list：sampler_name: 'x' not in ['euler']",
                 list_hint)},
        {"no class type",
         json::parse(R"({"node_errors":{"3":{"errors":[{"message":"Node does not exist"}]}}})"),
         message("节点 3：Node does not exist", node_hint)},
        {"two errors per node",
         json::parse(R"({"node_errors":{"3":{"class_type":"A","errors":[{"message":"one"},{"details":"two"},{"message":"three"}]}}})"),
         message("节点 3（A）：one<br>节点 3（A）：two", default_hint)},
        {"five nodes in byte order", json{{"node_errors", node_errors_of(7)}},
         message("节点 10：bad 10<br>节点 13：bad 13<br>节点 16：bad 16<br>节点 19：bad 19<br>节点 22：bad 22", default_hint)},
        {"an empty element", json::parse(R"({"node_errors":{"3":{"errors":[{}]}}})"), message("节点 3：参数校验失败", default_hint)},
        {"type of an element, untrimmed", json::parse(R"({"node_errors":{"3":{"errors":[{"type":"odd "}]}}})"),
         message("节点 3：odd", default_hint)},
        {"message equal to details", json::parse(R"({"node_errors":{"3":{"errors":[{"message":"m","details":" m "}]}}})"),
         message("节点 3：m", default_hint)},
        {"a duplicate listed once",
         json::parse(R"({"error":{"message":"节点 3：same"},"node_errors":{"3":{"errors":[{"message":"same"}]}}})"),
         message("节点 3：same", default_hint)},
        {"cut to 600", json{{"error", long_text}}, message(std::string(600, 'x'), default_hint)},
        {"type only", json::parse(R"({"error":{"type":"invalid_prompt"}})"), message("invalid_prompt", default_hint)},
        {"type unused beside a message", json::parse(R"({"error":{"type":"invalid_prompt","message":"Cannot execute"}})"),
         message("Cannot execute", default_hint)},
        {"top-level message", json::parse(R"({"error":5,"message":"Missing file"})"), message("Missing file", input_hint)},
        {"required input, any ASCII case",
         json::parse(R"({"error":"Prompt outputs failed validation","node_errors":{"3":{"errors":[{"message":"Required Input is missing"}]}}})"),
         message("Prompt outputs failed validation<br>节点 3：Required Input is missing", input_hint)},
        {"hint from the whole text", json::parse(R"({"error":"Prompt outputs failed validation"})"),
         message("Prompt outputs failed validation", validation_hint)},
    };
    for (const auto& c : cases) EXPECT_EQ(comfyui_prompt_error_message(c.answer), c.expected) << c.what;
}

TEST(PromptErrorMessage, HintsFollowTheRowOrderAndUnicodeIsCutByCharacter) {
    EXPECT_EQ(comfyui_error_hint("invalid image file: value not in list"),
              "工作流需要指定的输入文件，请在参数中提供对应文件后重新运行。");
    EXPECT_EQ(comfyui_error_hint("class_type missing"), node_hint);
    EXPECT_EQ(comfyui_error_hint("nothing known"), std::nullopt);

    std::vector<std::string> list;
    push_unique_error_text(list, std::nullopt);
    push_unique_error_text(list, "  \u3000 ");
    std::string wide;
    for (int i = 0; i < 700; ++i) wide += "错";
    push_unique_error_text(list, wide);
    push_unique_error_text(list, wide.substr(0, 600 * 3));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].size(), 600u * 3);
}

}  // namespace
