#include "comfyui/workflow_documents.hpp"

#include <fmt/format.h>

namespace vantorel::comfyui {

namespace {

std::optional<std::uint64_t> slot_number(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) {
        // A non-negative integer may be held as a signed one.
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
        return std::nullopt;
    }
    return value.get<std::uint64_t>();
}

bool has_non_blank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

}  // namespace

std::optional<std::string> node_id_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return std::nullopt;
}

std::optional<CanvasLink> parse_ui_workflow_link(const nlohmann::json& value) {
    const nlohmann::json* parts[5] = {};
    if (value.is_object()) {
        static constexpr const char* keys[5] = {"id", "origin_id", "origin_slot", "target_id", "target_slot"};
        for (int i = 0; i < 5; ++i) {
            const auto found = value.find(keys[i]);
            if (found == value.end()) return std::nullopt;
            parts[i] = &*found;
        }
    } else if (value.is_array() && value.size() >= 5) {
        for (std::size_t i = 0; i < 5; ++i) parts[i] = &value[i];
    } else {
        return std::nullopt;
    }
    auto id = node_id_text(*parts[0]);
    auto origin = node_id_text(*parts[1]);
    const auto origin_slot = slot_number(*parts[2]);
    auto target = node_id_text(*parts[3]);
    const auto target_slot = slot_number(*parts[4]);
    if (!id || !origin || !origin_slot || !target || !target_slot) return std::nullopt;
    return CanvasLink{std::move(*id), std::move(*origin), *origin_slot, std::move(*target), *target_slot};
}

bool is_canvas_workflow(const nlohmann::json& document) {
    if (!document.is_object()) return false;
    const auto nodes = document.find("nodes");
    const auto links = document.find("links");
    return nodes != document.end() && nodes->is_array() && links != document.end() && links->is_array();
}

std::expected<std::size_t, std::string> validate_api_workflow(const nlohmann::json& document) {
    if (!document.is_object()) return std::unexpected(std::string("工作流不是 ComfyUI API 对象格式。"));
    const auto nodes = document.find("nodes");
    const auto links = document.find("links");
    if ((nodes != document.end() && nodes->is_array()) || (links != document.end() && links->is_array()))
        return std::unexpected(std::string(
            "该工作流是 ComfyUI UI 格式，需转换为 API 格式；请在 ComfyUI UI 中打开或导出 API 格式后再运行。"));
    if (document.empty()) return std::unexpected(std::string("ComfyUI API 工作流没有节点。"));
    // nlohmann::json keeps object members sorted by their names' bytes.
    for (const auto& [id, node] : document.items()) {
        if (!node.is_object()) return std::unexpected(fmt::format("节点 {} 不是有效的 API 节点对象。", id));
        const auto class_type = node.find("class_type");
        if (class_type == node.end() || !class_type->is_string() || !has_non_blank(class_type->get<std::string>()))
            return std::unexpected(
                fmt::format("节点 {} 缺少 class_type；这不是可直接提交 /prompt 的 API 工作流。", id));
        const auto inputs = node.find("inputs");
        if (inputs != node.end() && !inputs->is_object())
            return std::unexpected(fmt::format("节点 {} 的 inputs 不是对象。", id));
    }
    return document.size();
}

}  // namespace vantorel::comfyui
