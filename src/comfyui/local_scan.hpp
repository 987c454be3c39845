// The paged scan of a ComfyUI installation's local resources: workflows, model files by model
// kind, input material and custom-node packages, walked breadth-first a bounded number of
// directory entries per page, with the walk's position kept in the runtime state under a cursor.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/runtime_state.hpp"
#include "comfyui/scan_session.hpp"
#include "records/comfyui_installation_records.hpp"
#include "records/json_codec.hpp"

namespace vantorel::comfyui {

inline constexpr std::string_view expired_scan_cursor_message = "ComfyUI 本地扫描游标已失效，请重新开始扫描。";
inline constexpr std::string_view untitled_resource_title = "未命名资源";
// Workflow JSON files up to this size are read to tell their format.
inline constexpr std::uint64_t max_classified_workflow_bytes = 16ull * 1024 * 1024;
inline constexpr std::size_t max_scan_sessions = 8;
inline constexpr std::chrono::seconds scan_session_idle_limit{300};
inline constexpr std::uint64_t default_scan_page_limit = 100;

// The format of a workflow file, as written in `workflowFormat`.
struct ComfyUiWorkflowFormat {
    static constexpr std::string_view api_json = "apiJson";
    static constexpr std::string_view ui_json = "uiJson";
    static constexpr std::string_view png = "png";
    static constexpr std::string_view unknown_json = "unknownJson";
};

struct ComfyUiScanReadiness {
    static constexpr std::string_view unconfigured = "unconfigured";
    static constexpr std::string_view invalid = "invalid";
    static constexpr std::string_view ready = "ready";
};

struct ComfyUiLocalResource {
    std::string title;
    std::string resource_type;
    std::string category;
    std::string path;
    std::uint64_t size = 0;
    std::optional<std::uint64_t> modified_at;  // null before 1970
    std::optional<std::string> source;         // always null from the scan
    std::optional<std::string> workflow_format;
    bool workflow_runnable = false;
    bool operator==(const ComfyUiLocalResource&) const = default;
};
VANTOREL_RECORD(ComfyUiLocalResource);

struct ComfyUiLocalScanPage {
    std::string readiness;
    std::vector<ComfyUiLocalResource> items;
    std::optional<std::string> next_cursor;
    bool has_more = false;
    bool configured = false;
    std::optional<std::string> root_directory;
    std::optional<std::string> message;
};
VANTOREL_RECORD(ComfyUiLocalScanPage);

// The command's body: one page of the scan named by `cursor`, or of a new scan (with the
// optional category filter) when there is none.
std::expected<ComfyUiLocalScanPage, std::string> scan_comfyui_local_resources(
    const std::filesystem::path& settings_path, ComfyUiRuntimeState& state, std::optional<std::string> cursor,
    std::optional<std::uint64_t> limit, std::optional<std::string> category);

// "comfy-<unix ns>-<n>", n counting the new scans of this process from 1.
std::string new_comfyui_scan_cursor();

// A session over the roots of `installation` that the category admits (all without one), or
// "未知的 ComfyUI 本地资源分类：<category>".
std::expected<ComfyUiScanSession, std::string> start_comfyui_scan_session(
    const ComfyUiInstallation& installation, std::optional<std::string_view> category,
    std::chrono::steady_clock::time_point now);

// The next page of at most min(limit, 200) items (1 for limit 0), reading at most
// max(20 × page size, 200) directory entries; advances the session in place.
std::vector<ComfyUiLocalResource> next_comfyui_scan_page(ComfyUiScanSession& session, std::uint64_t limit,
                                                         std::chrono::steady_clock::time_point now);

// Drops sessions idle more than 300 s, then the least recently used while more than 8 remain
// (7 with `reserve`, making room for one more).
void prune_comfyui_scan_sessions(std::map<std::string, ComfyUiScanSession>& sessions, bool reserve,
                                 std::chrono::steady_clock::time_point now);

// Folders never entered: .hg, .git, .svn, venv, .venv, __pycache__, .mypy_cache, node_modules,
// .pytest_cache (ignoring ASCII case); a name that is not valid UTF-8 is never skipped.
bool is_skipped_scan_folder(std::string_view name);

// An object whose `nodes` member is an array, or failing that whose `links` member is one.
bool is_canvas_workflow_object(const nlohmann::json& value);

}  // namespace vantorel::comfyui
