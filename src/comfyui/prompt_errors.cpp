#include "comfyui/prompt_errors.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/unicode_text.hpp"

namespace vantorel::comfyui {

namespace {

using nlohmann::json;

constexpr std::size_t max_node_error_entries = 5;
constexpr std::size_t max_errors_per_node = 2;
constexpr std::string_view separator = "<br>";
constexpr std::string_view no_reason_text = "ComfyUI 没有返回具体原因";
constexpr std::string_view default_hint = "请按提示检查对应节点、模型和参数；必要时先执行“检查缺失资源”并重启 ComfyUI。";

struct HintRow {
    std::array<std::string_view, 3> phrases;  // empty entries are unused
    std::string_view hint;
};

constexpr std::array<HintRow, 5> hint_rows{{
    {{"invalid image file", "invalid file", ""}, "工作流需要指定的输入文件，请在参数中提供对应文件后重新运行。"},
    {{"value not in list", "not in list", "invalid value"},
     "请检查该节点选择的模型或参数是否存在；补齐模型后重启 ComfyUI 以刷新模型列表。"},
    {{"does not exist", "not found", "class_type"}, "请安装或更新对应自定义节点，然后重启 ComfyUI。"},
    {{"required input", "missing", ""}, "请补齐提示中对应节点的必填输入，再重新运行。"},
    {{"failed validation", "", ""}, "请检查以下各行的节点错误，修正后重新运行。"},
}};

// The member's text when it is a string.
std::optional<std::string_view> string_member(const json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

std::string joined(const std::vector<std::string>& list) {
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += separator;
        text += list[i];
    }
    return text;
}

std::string node_error_text(const json& element) {
    const std::string_view message = platform::trim_unicode(string_member(element, "message").value_or(""));
    const std::string_view details = platform::trim_unicode(string_member(element, "details").value_or(""));
    if (!message.empty()) {
        if (details.empty() || details == message) return std::string(message);
        return fmt::format("{}：{}", message, details);
    }
    if (!details.empty()) return std::string(details);
    if (const auto type = string_member(element, "type")) return std::string(*type);
    return "参数校验失败";
}

void add_node_lines(const json& node_errors, std::vector<std::string>& lines) {
    std::size_t taken = 0;
    for (const auto& [node_id, node_error] : node_errors.items()) {
        if (taken++ == max_node_error_entries) break;
        std::string prefix = fmt::format("节点 {}", node_id);
        if (const auto class_type = string_member(node_error, "class_type")) {
            const std::string_view trimmed = platform::trim_unicode(*class_type);
            if (!trimmed.empty()) prefix = fmt::format("节点 {}（{}）", node_id, trimmed);
        }
        if (!node_error.is_object()) continue;
        const auto errors = node_error.find("errors");
        if (errors == node_error.end() || !errors->is_array()) continue;
        const std::size_t count = std::min(errors->size(), max_errors_per_node);
        for (std::size_t i = 0; i < count; ++i) {
            push_unique_error_text(lines, fmt::format("{}：{}", prefix, node_error_text((*errors)[i])));
        }
    }
}

}  // namespace

void push_unique_error_text(std::vector<std::string>& list, std::optional<std::string_view> text) {
    if (!text) return;
    const std::string_view trimmed = platform::trim_unicode(*text);
    if (trimmed.empty()) return;
    std::string cut = platform::first_unicode_chars(trimmed, max_error_text_chars);
    if (std::ranges::find(list, cut) != list.end()) return;
    list.push_back(std::move(cut));
}

std::optional<std::string_view> comfyui_error_hint(std::string_view lowered_text) {
    for (const HintRow& row : hint_rows) {
        const bool hit = std::ranges::any_of(row.phrases, [&](std::string_view phrase) {
            return !phrase.empty() && lowered_text.find(phrase) != std::string_view::npos;
        });
        if (hit) return row.hint;
    }
    return std::nullopt;
}

std::string comfyui_prompt_error_message(const json& answer) {
    std::vector<std::string> summary;
    std::vector<std::string> node_lines;
    if (answer.is_object()) {
        const auto error = answer.find("error");
        if (error != answer.end() && error->is_string()) {
            push_unique_error_text(summary, error->get_ref<const std::string&>());
        } else if (error != answer.end() && error->is_object()) {
            push_unique_error_text(summary, string_member(*error, "message"));
            push_unique_error_text(summary, string_member(*error, "details"));
            if (summary.empty()) push_unique_error_text(summary, string_member(*error, "type"));
        } else {
            push_unique_error_text(summary, string_member(answer, "message"));
        }
        if (const auto node_errors = answer.find("node_errors");
            node_errors != answer.end() && node_errors->is_object()) {
            add_node_lines(*node_errors, node_lines);
        }
        for (const std::string& line : node_lines) push_unique_error_text(summary, line);
    }
    const std::string text = summary.empty() ? std::string(no_reason_text) : joined(summary);
    auto hint = comfyui_error_hint(platform::ascii_lowercase(joined(node_lines)));
    if (!hint) hint = comfyui_error_hint(platform::ascii_lowercase(text));
    return fmt::format("ComfyUI 拒绝执行：{} {}", text, hint.value_or(default_hint));
}

}  // namespace vantorel::comfyui
