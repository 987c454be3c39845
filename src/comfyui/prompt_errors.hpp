// The message shown when the ComfyUI server refuses a prompt: the server's own explanations,
// de-duplicated and shortened, each node's errors prefixed with the node, and a hint on what to do
// next. The message holds server text and "<br>" separators: it is shown as text and split at
// "<br>", never inserted as markup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorel::comfyui {

// Texts longer than this (in characters) are cut.
inline constexpr std::size_t max_error_text_chars = 600;

// Adds the trimmed text unless it is empty or already listed; longer texts are cut first.
void push_unique_error_text(std::vector<std::string>& list, std::optional<std::string_view> text);

// The hint of the first row whose phrase occurs in the (already ASCII-lower-cased) text.
std::optional<std::string_view> comfyui_error_hint(std::string_view lowered_text);

// "ComfyUI 拒绝执行：{summary} {hint}" for the parsed answer of a refused POST /prompt. Never fails.
std::string comfyui_prompt_error_message(const nlohmann::json& answer);

}  // namespace vantorel::comfyui
