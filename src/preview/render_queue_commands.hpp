// The bodies of the render queue commands: listing a workspace's queue, adding resources to it,
// removing and clearing items, pausing, stopping and cancelling its run, starting a run and
// bringing the calling window to the front.
//
// Every queue body except the start normalises the workspace, changes the queue file under
// render_queue_file_lock() and answers the saved store; any failure answers its message and
// writes nothing. Whether this process owns the workspace's run is read from
// active_render_workspace() before the file lock is taken, never together with it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

inline constexpr std::string_view render_enqueue_workspace_switched_message =
    "管理器已切换，请在当前管理器中重新加入渲染队列。";
inline constexpr std::string_view render_enqueue_missing_resource_message = "选择的资源已不存在";
inline constexpr std::string_view render_remove_rendering_message = "正在渲染的资源不能移出队列";
inline constexpr std::string_view render_enqueue_not_renderable_suffix = " 不能加入渲染队列";
inline constexpr std::string_view render_enqueue_max_material_suffix = " 仅支持 V-Ray 或 Corona 材质预览";
// Between the refusals of one request that refuses several resources.
inline constexpr std::string_view render_enqueue_refusal_separator = "；";
inline constexpr std::string_view render_enqueue_empty_blender_message = "请先选择贴图、HDR、材质、几何节点或模型";
inline constexpr std::string_view render_enqueue_empty_max_message = "请先选择 V-Ray 或 Corona 材质、贴图或 HDR";
// The answer of an enqueue before the library has installed its record access.
inline constexpr std::string_view render_queue_records_missing_message = "资源库尚未就绪，无法读取资源记录";

// What enqueueing needs from the resource library, which lives above this folder: the records of
// chosen ids in one library folder (ids without a record are absent), and the renderer id of a
// record. The library installs it at start-up.
struct RenderQueueRecordAccess {
    std::function<std::expected<std::map<std::string, LocalResourceFile>, std::string>(
        const std::filesystem::path& library_dir, const std::vector<std::string>& ids)>
        records_by_ids;
    std::function<std::string(const LocalResourceFile& record)> renderer_key;
};
void install_render_queue_record_access(RenderQueueRecordAccess access);

// The queue item of a record as enqueueing makes it: "pending", no message, `updatedAt` now, the
// source file with its size and whole-second modification time (0 and 0 when they cannot be read),
// and the trimmed renderer and datablock.
ResourceRenderQueueItem render_queue_item_from_record(const LocalResourceFile& record);

std::expected<ResourceRenderQueueStore, std::string> list_resource_render_queue(std::string_view workspace);
std::expected<ResourceRenderQueueStore, std::string> enqueue_resource_renders(
    std::string_view workspace, const std::vector<std::string>& resource_ids);
std::expected<ResourceRenderQueueStore, std::string> remove_resource_render_queue_item(std::string_view workspace,
                                                                                       std::string_view resource_id);
std::expected<ResourceRenderQueueStore, std::string> clear_resource_render_queue(std::string_view workspace);
std::expected<ResourceRenderQueueStore, std::string> clear_pending_resource_render_queue(std::string_view workspace);
std::expected<ResourceRenderQueueStore, std::string> pause_resource_render_queue(std::string_view workspace);
std::expected<ResourceRenderQueueStore, std::string> stop_resource_render_queue(std::string_view workspace);
std::expected<ResourceRenderQueueStore, std::string> cancel_resource_render_queue(std::string_view workspace);

// Un-minimises, shows and focuses the window, in this order; the first failing step's text.
std::expected<void, std::string> show_render_progress_window(platform::Window& window);

}  // namespace vantorel::preview
