#include "comfyui/missing_custom_nodes.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/folder_layout.hpp"
#include "comfyui/installation.hpp"
#include "comfyui/node_definitions.hpp"
#include "comfyui/workflow_checks.hpp"
#include "comfyui/workflow_documents.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

VANTOREL_RECORD_TABLE(MissingCustomNode,
    VANTOREL_FIELD(class_type, "classType", Required),
    VANTOREL_FIELD(package_name, "packageName", Optional),
    VANTOREL_FIELD(repo, "repo", Optional))

VANTOREL_RECORD_TABLE(CloudServiceNode,
    VANTOREL_FIELD(class_type, "classType", Required),
    VANTOREL_FIELD(service, "service", Required))

VANTOREL_RECORD_TABLE(WorkflowPreflightReport,
    VANTOREL_FIELD(missing_nodes, "missingNodes", Required),
    VANTOREL_FIELD(missing_inputs, "missingInputs", Required),
    VANTOREL_FIELD(invalid_inputs, "invalidInputs", Required),
    VANTOREL_FIELD(cloud_services, "cloudServices", Required))

std::vector<std::pair<std::string_view, CustomNodePackage>> custom_node_package_table() {
    static constexpr std::string_view ipadapter[] = {
        "IPAdapterAdvanced", "IPAdapterBatch", "IPAdapterTiled", "IPAdapterTiledBatch", "IPAdapterEncoder",
        "IPAdapterEmbeds", "IPAdapterCombineEmbeds", "IPAdapterUnifiedLoader", "IPAdapterUnifiedLoaderCommunity",
        "IPAdapterUnifiedLoaderFaceID", "IPAdapterFaceID", "PrepImageForClipVision", "IPAdapterNoise", "IPAdapterMS"};
    static constexpr std::string_view kj_nodes[] = {
        "GetImageSizeAndCount", "ColorMatch", "ColorMatchV2", "PatchTritonVAE", "GetImageRangeFromBatch",
        "DrawMaskOnImage", "DecodeAndSaveVideo", "BOOLConstant", "ScheduledCFGGuidance", "ImageResizeKJ",
        "ImageResizeKJv2", "PatchFlashAttentionKJ", "ModelPreviewOverrideKJ", "LoadImagesFromFolderKJ"};
    static constexpr std::string_view impact[] = {"FaceDetailer", "FaceDetailerPipe", "DetailerForEach",
                                                  "DetailerForEachPipe", "SAMLoader", "ImpactWildcardProcessor",
                                                  "ImpactMakeImageList"};
    static constexpr std::string_view controlnet_aux[] = {
        "CannyEdgePreprocessor", "DepthAnythingV2Preprocessor", "DensePosePreprocessor", "HEDPreprocessor",
        "LineArtPreprocessor", "TilePreprocessor", "ColorPreprocessor", "SAMPreprocessor", "BinaryPreprocessor",
        "AnimeFace_SemSegPreprocessor", "OneFormer-COCO-SemSegPreprocessor", "OneFormer-ADE20K-SemSegPreprocessor"};
    static constexpr std::string_view animatediff[] = {
        "ADE_AnimateDiffLoaderGen1", "ADE_AnimateDiffLoaderWithContext", "ADE_StandardUniformContextOptions",
        "ADE_UseEvolvedSampling", "ADE_LoadAnimateDiffModel", "ADE_ApplyAnimateDiffModelSimple",
        "ADE_AnimateDiffUniformContextOptions", "ADE_AnimateDiffSamplingSettings"};
    static constexpr std::string_view video_helper[] = {"VHS_VideoCombine", "VHS_LoadVideoPath", "VHS_LoadImages",
                                                        "VHS_BatchManager", "VHS_LoadVideoFFmpeg", "VHS_Unbatch"};
    static constexpr std::string_view rgthree[] = {
        "Context (rgthree)", "Context Big (rgthree)", "Context Switch (rgthree)", "Context Switch Big (rgthree)",
        "Any Switch (rgthree)", "Seed (rgthree)", "Power Prompt (rgthree)", "Power Prompt - Simple (rgthree)",
        "Power Lora Loader (rgthree)", "Display Any (rgthree)"};
    static constexpr std::string_view supir[] = {
        "SUPIR_Upscale", "SUPIR_conditioner", "SUPIR_decode", "SUPIR_encode", "SUPIR_first_stage",
        "SUPIR_model_loader", "SUPIR_model_loader_v2", "SUPIR_model_loader_v2_clip", "SUPIR_sample", "SUPIR_tiles"};
    static constexpr std::string_view segment_anything[] = {"SAMModelLoader (segment anything)",
                                                            "GroundingDinoModelLoader (segment anything)",
                                                            "GroundingDinoSAMSegment (segment anything)"};
    static constexpr std::string_view instant_id[] = {"IDGenerationNode",   "IDControlNetLoader",
                                                      "IDBaseModelLoader_fromhub", "Ipadapter_instantidLoader",
                                                      "ID_Prompt_Styler",   "InsightFaceLoader_Zho"};
    static constexpr std::string_view photomaker[] = {
        "NEW_PhotoMakerV2_Generation", "PhotoMaker_Generation", "BaseModel_Loader_fromhub", "LoRALoader",
        "PhotoMakerAdapter_Loader_fromhub", "Prompt_Styler", "Ref_Image_Preprocessing"};
    static constexpr std::string_view florence[] = {"Florence2ModelLoader", "Florence2Run"};
    static constexpr std::string_view qwen_vl[] = {"AILab_QwenVL"};
    static constexpr std::string_view wd14[] = {"WD14Tagger|pysssss"};
    static constexpr std::string_view clipseg[] = {"CLIPSeg"};
    static constexpr std::string_view frame_interpolation[] = {"RIFE VFI", "IFRNet VFI"};
    static constexpr std::string_view was[] = {"Text to Conditioning", "Text to String", "String to Text",
                                               "Image Lucy Sharpen", "Image Pixelate", "Image Resize"};

    struct Row {
        CustomNodePackage package;
        std::span<const std::string_view> names;
    };
    const Row rows[] = {
        {{"ComfyUI_IPAdapter_plus", "cubiq/ComfyUI_IPAdapter_plus"}, ipadapter},
        {{"ComfyUI-KJNodes", "kijai/ComfyUI-KJNodes"}, kj_nodes},
        {{"ComfyUI_Impact_Pack", "ltdrdata/ComfyUI-Impact-Pack"}, impact},
        {{"comfyui_controlnet_aux", "Fannovel16/comfyui_controlnet_aux"}, controlnet_aux},
        {{"ComfyUI-AnimateDiff-Evolved", "Kosinkadink/ComfyUI-AnimateDiff-Evolved"}, animatediff},
        {{"comfyui-videohelpersuite", "Kosinkadink/ComfyUI-VideoHelperSuite"}, video_helper},
        {{"rgthree-comfy", "rgthree/rgthree-comfy"}, rgthree},
        {{"ComfyUI-SUPIR", "kijai/ComfyUI-SUPIR"}, supir},
        {{"ComfyUI_segment_anything", "storyicon/comfyui_segment_anything"}, segment_anything},
        {{"ComfyUI-InstantID", "ZHO-ZHO-ZHO/ComfyUI-InstantID"}, instant_id},
        {{"ComfyUI-PhotoMaker-ZHO", "ZHO-ZHO-ZHO/ComfyUI-PhotoMaker-ZHO"}, photomaker},
        {{"ComfyUI-Florence2", "kijai/ComfyUI-Florence2"}, florence},
        {{"ComfyUI-QwenVL", "1038lab/ComfyUI-QwenVL"}, qwen_vl},
        {{"ComfyUI-WD14-Tagger", "pythongosssss/ComfyUI-WD14-Tagger"}, wd14},
        {{"ComfyUI-CLIPSeg", "biegert/ComfyUI-CLIPSeg"}, clipseg},
        {{"ComfyUI-Frame-Interpolation", "Fannovel16/ComfyUI-Frame-Interpolation"}, frame_interpolation},
        {{"was-node-suite-comfyui", "WASasquatch/was-node-suite-comfyui"}, was},
    };
    std::vector<std::pair<std::string_view, CustomNodePackage>> table;
    for (const Row& row : rows) {
        for (const std::string_view name : row.names) table.emplace_back(name, row.package);
    }
    return table;
}

std::optional<CustomNodePackage> find_custom_node_package(std::string_view class_type) {
    for (const auto& [name, package] : custom_node_package_table()) {
        if (name == class_type) return package;
    }
    return std::nullopt;
}

std::vector<std::string> collect_api_node_types(const nlohmann::json& document) {
    std::set<std::string> types;
    if (document.is_object()) {
        for (const auto& [id, node] : document.items()) {
            if (!node.is_object()) continue;
            const auto class_type = node.find("class_type");
            if (class_type == node.end() || !class_type->is_string()) continue;
            const std::string_view trimmed = platform::trim_unicode(class_type->get_ref<const std::string&>());
            if (!trimmed.empty()) types.emplace(trimmed);
        }
    }
    return {types.begin(), types.end()};
}

std::set<std::string> node_definition_names(const nlohmann::json& definitions) {
    std::set<std::string> names;
    if (!definitions.is_object()) return names;
    for (const auto& [name, definition] : definitions.items()) names.insert(name);
    return names;
}

std::vector<MissingCustomNode> list_missing_custom_nodes(const std::vector<std::string>& node_types,
                                                         const std::set<std::string>& defined) {
    std::vector<MissingCustomNode> missing;
    for (const std::string& type : node_types) {
        if (defined.contains(type)) continue;
        MissingCustomNode node{type, std::nullopt, std::nullopt};
        if (const auto package = find_custom_node_package(type)) {
            node.package_name = std::string(package->package_name);
            node.repo = std::string(package->repo);
        }
        missing.push_back(std::move(node));
    }
    return missing;
}

std::optional<std::string> cloud_service_of_node_type(std::string_view class_type) {
    auto provider = api_node_provider_name(class_type);
    if (!provider) return std::nullopt;
    return std::move(provider->second);
}

std::expected<std::vector<MissingCustomNode>, std::string> detect_missing_custom_nodes(
    const std::filesystem::path& settings_path, std::string_view path) {
    const std::string workflow_path = base::clean_root_text(path);
    auto installation = require_valid_comfyui_installation(settings_path);
    if (!installation) return std::unexpected(std::move(installation.error()));
    auto document = read_workflow_document(workflow_path);
    if (!document) return std::unexpected(std::move(document.error()));
    const auto types = collect_api_node_types(*document);
    if (types.empty()) return std::vector<MissingCustomNode>{};
    auto definitions = fetch_comfyui_node_definitions(*installation);
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    return list_missing_custom_nodes(types, node_definition_names(*definitions));
}

}  // namespace vantorel::comfyui
