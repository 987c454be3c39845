#include "comfyui/workflow_checks.hpp"

#include <gtest/gtest.h>

namespace vantorel::app {
namespace {

using nlohmann::json;

TEST(ComfyUiRules, ApiNodeProviderNameFollowsTheTableInOrder) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"OpenAIDalle3", "OpenAI 图像服务"},
        {"OpenAIDalle2", "OpenAI 图像服务"},
        {"openaidalle3", "OpenAI 服务"},  // the exact types are case-sensitive
        {"LtxvApiImageToVideo", "LTX Video 服务"},
        {"VeoVideoGenerationNode", "Google Veo 服务"},
        {"MinimaxH3ImageNode", std::nullopt},  // contains minimax too
        {"MinimaxVideoNode", "MiniMax 服务"},
        {"GeminiImageNode", "Google Gemini 服务"},
        {"MediaPipeApiNode", std::nullopt},
        {"FooApiNode", "未确认的 API 服务"},
        {"BflFluxErase", "Black Forest Labs 服务"},
        {"FluxEraseNode", "FLUX 图像服务"},
        {"Flux3ImageToVideo", "Black Forest Labs 服务"},
        {"OpenRouterChat", "OpenRouter 服务"},
        {"SyncLipsyncNode", "Sync.so 服务"},
        {"Sync_SoTalk", "Sync.so 服务"},
        {"IsFalse", "fal 服务"},  // plain substrings, no word boundaries
        {"TencentImageToModel", "腾讯图像转模型服务"},
        {"LoadImage", std::nullopt},
    };
    for (const auto& [class_type, expected] : cases) {
        const auto result = comfyui::api_node_provider_name(class_type);
        if (!expected) {
            EXPECT_EQ(result, std::nullopt) << class_type;
            continue;
        }
        ASSERT_TRUE(result.has_value()) << class_type;
        EXPECT_EQ(result->first, class_type);
        EXPECT_EQ(result->second, *expected) << class_type;
    }
}

TEST(ComfyUiRules, PromptNodeLabelTakesTheTitleOrTheClassType) {
    const std::string long_title = std::string(150, 'a') + std::string(50, 'x');
    const std::vector<std::pair<json, std::optional<std::string>>> cases{
        {json{{"class_type", " KSampler "}, {"_meta", {{"title", " Sampler "}}}}, " Sampler "},
        {json{{"class_type", "KSampler"}, {"_meta", {{"title", "\tMy  sampler\n"}}}}, "\tMy  sampler\n"},
        {json{{"class_type", " KSampler "}, {"_meta", {{"title", "   "}}}}, "KSampler"},
        {json{{"class_type", "KSampler"}, {"_meta", {{"title", 5}}}}, "KSampler"},
        {json{{"class_type", "KSampler"}, {"_meta", {{"title", long_title}}}}, long_title.substr(0, 160)},
        {json{{"class_type", std::string(200, 'c')}}, std::string(160, 'c')},
        {json{{"class_type", "节点"}, {"_meta", {{"title", std::string(170, 'z')}}}},
         std::string(160, 'z')},
        {json{{"class_type", "  "}}, std::nullopt},
        {json{{"class_type", 3}}, std::nullopt},
        {json{{"_meta", {{"title", "x"}}}}, std::nullopt},
        {json::array({"KSampler"}), std::nullopt},
    };
    for (const auto& [node, expected] : cases) {
        const auto result = comfyui::prompt_node_label("7", node);
        if (!expected) {
            EXPECT_EQ(result, std::nullopt) << node.dump();
        } else {
            EXPECT_EQ(result, std::pair(std::string("7"), *expected)) << node.dump();
        }
    }
    // The cut counts characters, not bytes.
    std::string cjk;
    for (int i = 0; i < 200; ++i) cjk += "图";
    const auto label = comfyui::prompt_node_label("1", json{{"class_type", cjk}});
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(label->second.size(), 160u * 3);
}

TEST(ComfyUiRules, LinkedInputNamesTakesOnlyLinkedTextNames) {
    const json inputs = json::parse(R"([
        {"name": "model", "link": 5},
        {"name": "clip", "link": null},
        {"name": "vae"},
        {"name": 7, "link": 3},
        "image"
    ])");
    std::set<std::string> names{"kept"};
    comfyui::linked_input_names(inputs, names);
    EXPECT_EQ(names, (std::set<std::string>{"kept", "model"}));
    comfyui::linked_input_names(json{{"name", "x"}, {"link", 1}}, names);
    EXPECT_EQ(names.size(), 2u);
}

TEST(ComfyUiRules, UnlistedModelFileNameUsesTheLastComponent) {
    const std::set<std::string> known{"model.safetensors"};
    const std::vector<std::pair<std::string, bool>> cases{
        {"sub/Model.SafeTensors", false},
        {"sub\\model.safetensors", false},
        {"a/b\\MODEL.safetensors", false},
        {"model.safetensors", false},
        {"sub/other.safetensors", true},
        {"model.safetensors/other", true},
    };
    for (const auto& [reference, expected] : cases) {
        EXPECT_EQ(comfyui::is_unlisted_model_file_name(known, reference), expected) << reference;
    }
}

ComfyUiDependencyManifestEntry entry_named(std::string name) {
    ComfyUiDependencyManifestEntry entry;
    entry.name = std::move(name);
    entry.kind = "model";
    return entry;
}

TEST(ComfyUiRules, DependencyManifestEntryIsCheckedAndNormalized) {
    EXPECT_EQ(comfyui::normalize_dependency_manifest_entry(entry_named(std::string(241, 'n'))), std::nullopt);
    EXPECT_TRUE(comfyui::normalize_dependency_manifest_entry(entry_named(" " + std::string(240, 'n') + " ")).has_value());
    EXPECT_EQ(comfyui::normalize_dependency_manifest_entry(entry_named("   ")), std::nullopt);
    // 80 three-byte characters are 240 bytes; one more is too long.
    std::string cjk;
    for (int i = 0; i < 80; ++i) cjk += "模";
    EXPECT_TRUE(comfyui::normalize_dependency_manifest_entry(entry_named(cjk)).has_value());
    EXPECT_EQ(comfyui::normalize_dependency_manifest_entry(entry_named(cjk + "模")), std::nullopt);

    const std::vector<std::pair<std::string, std::optional<std::string>>> kinds{
        {" Model ", "model"}, {"NODE", "node"}, {"input", "input"}, {"Other", "other"}, {"lora", std::nullopt},
        {"", std::nullopt}};
    for (const auto& [kind, expected] : kinds) {
        auto entry = entry_named("a");
        entry.kind = kind;
        const auto result = comfyui::normalize_dependency_manifest_entry(entry);
        EXPECT_EQ(result ? std::optional(result->kind) : std::nullopt, expected) << kind;
    }

    auto entry = entry_named(" Flux Dev ");
    entry.artifact_url = " HTTPS://Example.com/a ";
    entry.source_page_url = "https://example.com/page?token=x";
    entry.target_directory = " models/unet ";
    entry.file_name = " flux.safetensors ";
    entry.sha256 = " ABCdef ";
    const auto result = comfyui::normalize_dependency_manifest_entry(entry);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->name, "Flux Dev");
    EXPECT_EQ(result->artifact_url, "https://example.com/a");
    EXPECT_EQ(result->source_page_url, "");
    EXPECT_EQ(result->target_directory, "models/unet");
    EXPECT_EQ(result->file_name, "flux.safetensors");
    EXPECT_EQ(result->sha256, "abcdef");

    entry.artifact_url = "https://example.com/a?token=x";
    EXPECT_EQ(comfyui::normalize_dependency_manifest_entry(entry), std::nullopt);
    entry.artifact_url = "   ";
    entry.source_page_url = "HTTPS://Example.com/page";
    const auto empty_artifact = comfyui::normalize_dependency_manifest_entry(entry);
    ASSERT_TRUE(empty_artifact.has_value());
    EXPECT_EQ(empty_artifact->artifact_url, "");
    EXPECT_EQ(empty_artifact->source_page_url, "https://example.com/page");
}

TEST(ComfyUiRules, ProgramPathsAreThoseOutsideUserData) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"models", false},
        {"models/a.safetensors", false},
        {"modelsX/a", true},
        {"main.py", true},
        {"custom_nodes/x/__init__.py", false},
        {"input", false},
        {"output/a.png", false},
        {"temp/x", false},
        {"user/default/settings.json", false},
        {"workflows/a.json", false},
        {"web/extensions/x", false},
        {"web/extensions", false},
        {"web/other", true},
        {"web", true},
        {"extra_model_paths.yaml", false},
        {"extra_model_paths.yaml.example", true},
        {"comfy/model_management.py", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(comfyui::is_comfyui_program_path(path), expected) << path;
}

}  // namespace
}  // namespace vantorel::app
