/*
 * Checks the rules for workflow documents and download targets as pure functions, without touching
 * files. One half tells prompts from canvas documents and reads canvas links and node ids, the
 * other decides which file names and folders a download may use. Most tests run a table of cases
 * in which the result is folded into one text, so accepted and refused input share a column and
 * the exact message counts.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/download_targets.hpp"
#include "comfyui/workflow_documents.hpp"

namespace {

using nlohmann::json;
using namespace vantorel::comfyui;

// Validation stops at the first fault and names its node. Keys are visited in text order, so "10"
// is reported before "9". An array under "nodes" or "links" is enough for the canvas message, but
// "links" as an object is treated as an ordinary node id. A class_type of blanks counts as
// missing, including the wide blank U+3000.
TEST(ApiWorkflowCheck, AnswersEachCaseWithItsMessage) {
    const std::string ui = "该工作流是 ComfyUI UI 格式，需转换为 API 格式；请在 ComfyUI UI 中打开或导出 API 格式后再运行。";
    const struct {
        const char* document;
        std::string outcome;  // the message, or the node count
    } cases[] = {
        {"[]", "工作流不是 ComfyUI API 对象格式。"},
        {R"("text")", "工作流不是 ComfyUI API 对象格式。"},
        {R"({"nodes":[]})", ui},
        {R"({"links":[]})", ui},
        {R"({"nodes":{},"links":[],"3":{"class_type":"K"}})", ui},
        {"{}", "ComfyUI API 工作流没有节点。"},
        {R"({"3":1})", "节点 3 不是有效的 API 节点对象。"},
        {R"({"3":{}})", "节点 3 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。"},
        {R"({"3":{"class_type":"  "}})", "节点 3 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。"},
        {R"({"3":{"class_type":7}})", "节点 3 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。"},
        {"{\"3\":{\"class_type\":\"\u3000\\t\"}}", "节点 3 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。"},
        {R"({"3":{"class_type":"K","inputs":[]}})", "节点 3 的 inputs 不是对象。"},
        {R"({"9":{"class_type":""},"10":{"class_type":""}})",
         "节点 10 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。"},
        {R"({"3":{"class_type":"K"}})", "1"},
        {R"({"links":{},"3":{"class_type":"K","inputs":{"a":[1]},"_meta":5}})",
         "节点 links 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。"},
        {R"({"4":{"class_type":"L"},"3":{"class_type":"K","inputs":{"a":[1]},"_meta":5}})", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const auto checked = validate_api_workflow(json::parse(c.document));
        EXPECT_EQ(checked ? std::to_string(*checked) : checked.error(), c.outcome);
    }
    // Stricter than the message above: "nodes" alone is refused as a prompt but does not yet make
    // a canvas, which needs both arrays.
    EXPECT_FALSE(is_canvas_workflow(json::parse(R"({"nodes":[]})")));
    EXPECT_TRUE(is_canvas_workflow(json::parse(R"({"nodes":[],"links":[]})")));
}

TEST(CanvasLinks, BothFormsAndRefusedSlots) {
    // Holds link id, origin node and slot, then target node and slot. Ids become text whether they
    // were numbers or strings, so both forms below give equal links; the type is not kept.
    const CanvasLink expected{"5", "1", 0, "2", 1};
    EXPECT_EQ(parse_ui_workflow_link(json::parse(R"([5,1,0,2,1,"IMAGE"])")), expected);
    EXPECT_EQ(parse_ui_workflow_link(json::parse(R"({"id":5,"origin_id":"1","origin_slot":0,"target_id":2,
        "target_slot":1,"type":"IMAGE"})")),
              expected);
    // A slot must be a non-negative integer: -1, 0.0 and "0" are refused. So are a null id, a
    // missing slot and a value that is neither array nor object.
    for (const auto* refused : {R"([5,1,-1,2,1])", R"([5,1,0,2,0.0])", R"([5,1,0,2])", R"([5,null,0,2,1])",
                                R"([5,1,"0",2,1])", R"({"id":5,"origin_id":1,"origin_slot":0,"target_id":2})", "5"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(parse_ui_workflow_link(json::parse(refused)), std::nullopt);
    }
    EXPECT_EQ(node_id_text(json(7)), "7");
    // String ids are kept as they are, blanks included, so " 7 " and 7 remain different nodes.
    EXPECT_EQ(node_id_text(json(" 7 ")), " 7 ");
    EXPECT_EQ(node_id_text(json(true)), std::nullopt);
    EXPECT_EQ(node_id_text(json()), std::nullopt);
}

TEST(DownloadTargets, SafeNamesAndDeviceNames) {
    // The longest accepted name; one more character is refused below.
    const std::string n240(240, 'a');
    for (const auto& name : {std::string("."), std::string(".."), n240 + "a", std::string("a."), std::string("a "),
                             std::string(" a"), std::string("con"), std::string("Con.txt"), std::string("LPT9.bin"),
                             std::string("a|b"), std::string("a<b"), std::string(""), std::string("a\x01"),
                             std::string("a/b"), std::string("a\\b"), std::string("\xff")}) {
        EXPECT_FALSE(is_safe_file_name(name)) << name;
    }
    for (const auto& name : {std::string("COM0.txt"), std::string("_"), std::string("a..b"), n240, std::string("模型")})
        EXPECT_TRUE(is_safe_file_name(name)) << name;
    // The part before the first dot decides, ignoring case, so further dots and blanks do not hide
    // the device name. Numbers count from 1 to 9 as a single digit: COM0 and COM10 are ordinary
    // names.
    EXPECT_TRUE(is_reserved_device_name("nul. .txt"));
    EXPECT_FALSE(is_reserved_device_name("COM10"));
}

// Images are accepted in input and its subfolders but not below models. The folder is compared by
// whole components, so "inputs" is not "input".
TEST(DownloadTargets, ModelFileNamesPerTarget) {
    const struct {
        const char* name;
        const char* directory;
        bool allowed;
    } cases[] = {
        {".hidden.safetensors", "models/checkpoints", false}, {"noext", "models/checkpoints", false},
        {"x.SAFETENSORS", "models/checkpoints", true},        {"x.png", "input", true},
        {"x.png", "input/masks", true},                       {"x.png", "models/x", false},
        {"x.json", "models/x", false},                        {"run.py", "input", false},
        {"run.py", "models", false},                          {"x.png", "inputs", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_model_file_name(c.name, c.directory), c.allowed) << c.name << " into " << c.directory;
}

// A bare folder is placed under models, so "checkpoints" becomes "models/checkpoints".
// "custom_nodes" is recognised in any letter case, while "Models" is refused instead of being
// corrected. A leading or trailing slash gives a different message from an empty or ".." component
// in the path.
TEST(DownloadTargets, NormalisedModelDirectories) {
    const struct {
        const char* text;
        std::string outcome;
    } cases[] = {
        {"loras\\sdxl", "models/loras/sdxl"},
        {" input ", "input"},
        {"models", "models"},
        {"checkpoints", "models/checkpoints"},
        {"/models/x", "模型元数据缺少明确且安全的目标目录。"},
        {"models/", "模型元数据缺少明确且安全的目标目录。"},
        {"", "模型元数据缺少明确且安全的目标目录。"},
        {"models//x", "模型目标目录包含不安全的路径组件。"},
        {"../x", "模型目标目录包含不安全的路径组件。"},
        {"Custom_Nodes/x", "自动依赖下载绝不写入或安装 custom_nodes。"},
        {"Models/x", "模型目标目录只能位于 ComfyUI 的 models 或 input 下。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto normalized = normalize_model_target_directory(c.text);
        EXPECT_EQ(normalized ? *normalized : normalized.error(), c.outcome);
    }
}

}  // namespace
