// The two workflow formats: the canvas workflow the editor saves and the API prompt the server
// runs, with the small readers every workflow operation shares (the file reader, node ids, canvas
// links, node modes and notes, the format test and the prompt check). Apart from the file reader,
// pure functions over a parsed document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vantorel::comfyui {

// Workflow files larger than this (16 MiB) are refused before any byte is read.
inline constexpr std::uint64_t max_workflow_file_bytes = 16ull * 1024 * 1024;

// Reads a workflow file's bytes, at most `max_bytes` + 1 of them (more than `max_bytes` tells the
// file is over the ceiling). The seam through which tests count the reads.
using WorkflowFileReader =
    std::function<std::expected<std::string, std::error_code>(const std::filesystem::path& path, std::uint64_t max_bytes)>;

// The reader used when none is given: opens without following a final link (a link put in the
// file's place after it was examined is refused by the system) and reads at most max_bytes + 1.
std::expected<std::string, std::error_code> read_workflow_file_bytes(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes);

// The parsed workflow file at `path` (already trimmed and unquoted by the caller), or the first
// failing check's message, in this order: not absolute ("工作流路径必须使用绝对路径。"), an extension
// other than json in any ASCII case ("只有 JSON 工作流可以直接提交运行。"), no metadata ("无法读取工作流：
// <cause>"), a symbolic link ("工作流路径是符号链接，已拒绝读取。"), a folder ("工作流路径不是文件。"), over
// 16 MiB by its metadata ("工作流文件超过 16 MB 安全上限。", nothing read), a failed read ("无法读取工作流：
// <cause>"), and not exactly one JSON value with white space around it ("工作流 JSON 无效：<cause>";
// a UTF-8 byte-order mark is no white space).
std::expected<nlohmann::json, std::string> read_workflow_document(std::string_view path,
                                                                  const WorkflowFileReader& read = read_workflow_file_bytes);

// True when the canvas node's `mode` is the integer 2 (muted) or 4 (bypassed); 4.0 or "4" is not.
bool is_inactive_node(const nlohmann::json& node);

// True for the editor's note classes `Note` and `MarkdownNote` (exact, case-sensitive).
bool is_note_node(std::string_view class_type);

// A canvas link: [id, origin id, origin slot, target id, target slot, ...] or the same as object
// members `id`, `origin_id`, `origin_slot`, `target_id`, `target_slot`.
struct CanvasLink {
    std::string id;
    std::string origin_id;
    std::uint64_t origin_slot = 0;
    std::string target_id;
    std::uint64_t target_slot = 0;
    bool operator==(const CanvasLink&) const = default;
};

// The id text of a node or link: a string unchanged (not trimmed), a number in its JSON text form
// (the number 7 and the string "7" name the same node); none for any other value.
std::optional<std::string> node_id_text(const nlohmann::json& value);

// A canvas link read from either form; none when a part is missing, an id is no id, or a slot is
// not a non-negative integer (negative, fractional or not a number).
std::optional<CanvasLink> parse_ui_workflow_link(const nlohmann::json& value);

// True exactly when the document is an object whose `nodes` and `links` members are both arrays.
bool is_canvas_workflow(const nlohmann::json& document);

// The node count of an API prompt, or why the document is not one. Nodes are checked in member
// order (ascending byte order of their ids); the first offending node answers.
std::expected<std::size_t, std::string> validate_api_workflow(const nlohmann::json& document);

}  // namespace vantorel::comfyui
