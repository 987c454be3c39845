// The outbound drag commands: what they share (the common arguments, the order of their steps,
// the trace lines, the helpers around the drag and the answer) and the texture and Blender drags.
// A command's task stays busy for the whole drag and answers only when the drag has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "records/blender_records.hpp"

namespace vantorel::dcc {

// The arguments every drag command takes besides its own.
struct OutboundDragArgs {
    std::optional<std::string> preview_path;  // accepted and never used: every drag shows the default icon
    std::optional<vantorel::OutboundDragSourceBounds> source_bounds;
    std::optional<std::string> trace_id;
};

// What a preparation hands to the drag.
struct PreparedOutboundDrag {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> package;  // a 3ds Max material drop package
};

// One drag command inside the frame.
struct OutboundDragCommand {
    std::string name;
    std::string context;  // "Max 贴图拖拽", "Max 模型拖拽", "Max 材质拖拽", "系统拖拽"
    nlohmann::json invoke_keys = nlohmann::json::object();  // the command's own keys of "invoke_received"
    // The own checks, before anything is traced; a message refuses the command.
    std::function<std::expected<void, std::string>()> check;
    // The preparation, run on a blocking thread; a message is the answer.
    std::function<std::expected<PreparedOutboundDrag, std::string>()> prepare;
    // The model drag writes "request_written" with `requestDurationMs` and one `dragPath`; the
    // others "prep_done" with `prepDurationMs` and `dragPaths`.
    bool request_line = false;
    // "prep_done" with one `dragPath` instead of `dragPaths` (the material drag).
    bool single_drag_path = false;
    // Runs after the preparation's line, before the drag (the model drag starts its extraction).
    std::function<void(const PreparedOutboundDrag&)> after_prepared;
    // Runs on the main thread once the drag step found the left button still down, right before
    // the system drag starts (the model drag starts its extraction here).
    std::function<void()> on_drag_start;
};

// Runs the command's steps; null when the drag ran (dropped or cancelled), otherwise the message.
// Called on a blocking thread, never the main thread: it waits for the drag.
std::expected<void, std::string> run_outbound_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                   const OutboundDragArgs& args, OutboundDragCommand command);

// The texture file check of the library (the trimmed paths, or its message); the library installs
// it at start-up. Without it every texture list is refused.
using TextureDragFileCheck =
    std::function<std::expected<std::vector<std::filesystem::path>, std::string>(const std::vector<std::string>&)>;
void set_texture_drag_file_check(TextureDragFileCheck check);

std::expected<void, std::string> start_max_texture_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                        const std::vector<std::string>& resource_paths,
                                                        const std::optional<std::string>& bitmap_preference,
                                                        const OutboundDragArgs& args);

std::expected<void, std::string> start_blender_resource_drag(platform::AppHandle& app,
                                                             const platform::WindowPtr& window,
                                                             const std::vector<BridgeAssetCommand>& assets,
                                                             const OutboundDragArgs& args);

}  // namespace vantorel::dcc
