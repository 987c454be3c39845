#include "comfyui/workflow_checks.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "comfyui/model_urls.hpp"
#include "comfyui/portable_install.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

constexpr std::size_t max_dependency_name_bytes = 240;
constexpr std::size_t max_node_label_chars = 160;

struct ProviderRow {
    std::vector<std::string_view> substrings;
    std::optional<std::string_view> display_name;
};

// Searched in order on the ASCII-lower-cased class type; the first hit decides. Row 32 ("api")
// is handled after the table because of its mediapipe exception.
const std::array<ProviderRow, 31>& provider_rows() {
    static const std::array<ProviderRow, 31> rows{{
        {{"minimaxh3"}, std::nullopt},
        {{"meshy"}, "Meshy 3D 服务"},
        {{"gemini"}, "Google Gemini 服务"},
        {{"minimax"}, "MiniMax 服务"},
        {{"kling"}, "Kling 服务"},
        {{"runway"}, "Runway 服务"},
        {{"luma"}, "Luma 服务"},
        {{"seedance"}, "Seedance 服务"},
        {{"grok"}, "Grok 服务"},
        {{"heygen"}, "HeyGen 服务"},
        {{"vidu"}, "Vidu 服务"},
        {{"bria"}, "Bria 服务"},
        {{"topaz"}, "Topaz 服务"},
        {{"wavespeed"}, "WaveSpeed 服务"},
        {{"happyhorse"}, "HappyHorse 服务"},
        {{"beeble"}, "Beeble 服务"},
        {{"sonilo"}, "Sonilo 服务"},
        {{"syncso"}, "Sync.so 服务"},
        {{"bfl", "flux3imagetovideo"}, "Black Forest Labs 服务"},
        {{"fluxerase"}, "FLUX 图像服务"},
        {{"bytedance"}, "字节跳动服务"},
        {{"elevenlabs"}, "ElevenLabs 服务"},
        {{"magnific"}, "Magnific 服务"},
        {{"hitpaw"}, "HitPaw 服务"},
        {{"tencentimagetomodel"}, "腾讯图像转模型服务"},
        {{"synclip", "synctalking", "sync_so"}, "Sync.so 服务"},
        {{"openrouter"}, "OpenRouter 服务"},
        {{"openai"}, "OpenAI 服务"},
        {{"replicate"}, "Replicate 服务"},
        {{"huggingface"}, "Hugging Face 服务"},
        {{"fal"}, "fal 服务"},
    }};
    return rows;
}

std::string cut_to_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
        char32_t cp = 0;
        const std::size_t len = platform::decode_utf8_at(text, pos, cp);
        pos += len == 0 ? 1 : len;
    }
    return std::string(text.substr(0, pos));
}

std::optional<std::string> validated_address(std::string_view text) {
    auto url = comfyui::validate_model_download_url(text);
    if (!url) return std::nullopt;
    return url->href();
}

}  // namespace

std::optional<std::pair<std::string, std::string>> api_node_provider_name(std::string_view class_type) {
    auto result = [&](std::string_view name) {
        return std::optional(std::pair(std::string(class_type), std::string(name)));
    };
    if (class_type == "OpenAIDalle2" || class_type == "OpenAIDalle3") return result("OpenAI 图像服务");
    if (class_type == "LtxvApiTextToVideo" || class_type == "LtxvApiImageToVideo") {
        return result("LTX Video 服务");
    }
    if (class_type == "VeoVideoGenerationNode") return result("Google Veo 服务");
    const std::string lower = platform::ascii_lowercase(class_type);
    const auto contains = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    for (const ProviderRow& row : provider_rows()) {
        if (std::ranges::any_of(row.substrings, contains)) {
            if (!row.display_name) return std::nullopt;
            return result(*row.display_name);
        }
    }
    if (contains("api") && !contains("mediapipe")) return result("未确认的 API 服务");
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> prompt_node_label(std::string_view node_id,
                                                                     const nlohmann::json& node) {
    if (!node.is_object()) return std::nullopt;
    const auto class_type = node.find("class_type");
    if (class_type == node.end() || !class_type->is_string()) return std::nullopt;
    const std::string_view type = platform::trim_unicode(class_type->get_ref<const std::string&>());
    if (type.empty()) return std::nullopt;
    std::string_view label = type;
    if (const auto meta = node.find("_meta"); meta != node.end() && meta->is_object()) {
        if (const auto title = meta->find("title"); title != meta->end() && title->is_string()) {
            // The title is kept as written; only a blank one falls back to the class type.
            const std::string& written = title->get_ref<const std::string&>();
            if (!platform::trim_unicode(written).empty()) label = written;
        }
    }
    return std::pair(std::string(node_id), cut_to_chars(label, max_node_label_chars));
}

void linked_input_names(const nlohmann::json& inputs, std::set<std::string>& names) {
    if (!inputs.is_array()) return;
    for (const nlohmann::json& input : inputs) {
        if (!input.is_object()) continue;
        const auto link = input.find("link");
        if (link == input.end() || link->is_null()) continue;
        const auto name = input.find("name");
        if (name != input.end() && name->is_string()) names.insert(name->get<std::string>());
    }
}

bool is_unlisted_model_file_name(const std::set<std::string>& known_names, std::string_view reference) {
    std::string_view file_name = reference;
    std::string_view rest = reference;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    const auto cut = rest.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (!last.empty() && last != "." && last != ".." && platform::is_valid_utf8(last)) file_name = last;
    return !known_names.contains(platform::ascii_lowercase(file_name));
}

std::optional<ComfyUiDependencyManifestEntry> normalize_dependency_manifest_entry(
    ComfyUiDependencyManifestEntry entry) {
    entry.name = std::string(platform::trim_unicode(entry.name));
    if (entry.name.empty() || entry.name.size() > max_dependency_name_bytes) return std::nullopt;
    entry.kind = platform::ascii_lowercase(platform::trim_unicode(entry.kind));
    if (entry.kind != "node" && entry.kind != "model" && entry.kind != "input" && entry.kind != "other") {
        return std::nullopt;
    }
    const std::string_view artifact = platform::trim_unicode(entry.artifact_url);
    if (artifact.empty()) {
        entry.artifact_url.clear();
    } else {
        auto address = validated_address(artifact);
        if (!address) return std::nullopt;
        entry.artifact_url = std::move(*address);
    }
    const std::string_view source_page = platform::trim_unicode(entry.source_page_url);
    entry.source_page_url = source_page.empty() ? std::string() : validated_address(source_page).value_or("");
    entry.target_directory = std::string(platform::trim_unicode(entry.target_directory));
    entry.file_name = std::string(platform::trim_unicode(entry.file_name));
    entry.sha256 = platform::ascii_lowercase(platform::trim_unicode(entry.sha256));
    return entry;
}

bool is_comfyui_program_path(std::string_view path) {
    return std::ranges::none_of(comfyui_data_entries(), [path](std::string_view name) {
        return path == name || (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/');
    });
}

}  // namespace vantorel::comfyui
