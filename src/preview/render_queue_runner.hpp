// The render queue runner: the thread that works through a claimed queue, cycle by cycle. Each
// cycle reloads the working copy from the active workspace's queue file, honours a stop or a
// pause, lets the 3ds Max batch cycle take its materials, and else renders the first pending item:
// HDR and texture items in image batches of up to 24, every other item alone with Blender.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "preview/blender_render.hpp"
#include "preview/image_preview_job.hpp"
#include "preview/max_batch_session.hpp"
#include "preview/render_progress.hpp"
#include "preview/render_signals.hpp"
#include "records/comfyui_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// The most HDR and texture items one image job takes.
inline constexpr std::size_t image_batch_size = 24;

inline constexpr std::string_view image_batch_message = "正在生成资源预览图";
inline constexpr std::string_view max_item_message = "正在启动静默 3ds Max 材质预览场景";
inline constexpr std::string_view model_item_message = "正在打开模型并加载第一个相机";
inline constexpr std::string_view blender_item_message = "正在启动 Blender 预设场景";
inline constexpr std::string_view model_done_message = "模型预览已替换";
inline constexpr std::string_view preview_done_message = "预览已生成";

// The three kinds of work a cycle hands items to; tests replace them.
struct RenderQueueWork {
    std::function<MaxCycleOutcome(platform::AppHandle& app, RenderRunState& state, const MaxInstallation& installation,
                                  const ResourceRenderOptions& options)>
        max_cycle;
    std::function<std::expected<void, std::string>(const ResourceRenderQueueItem& item, const BlenderRenderRun& run)>
        render_item;
    std::function<std::expected<bool, std::string>(ResourceRenderQueueStore& store,
                                                   std::span<const std::string> resource_ids,
                                                   const ImagePreviewRun& run)>
        image_batch;
};

// run_max_batch_cycle, render_item_in_blender and run_blender_image_preview_batch.
RenderQueueWork default_render_queue_work();

// The work runs use: the default, or the one a living ScopedRenderQueueWork installed.
std::shared_ptr<const RenderQueueWork> current_render_queue_work();

// Test seam: replaces the work of every run started while it lives.
class ScopedRenderQueueWork {
public:
    explicit ScopedRenderQueueWork(RenderQueueWork work);
    ~ScopedRenderQueueWork();
    ScopedRenderQueueWork(const ScopedRenderQueueWork&) = delete;
    ScopedRenderQueueWork& operator=(const ScopedRenderQueueWork&) = delete;
};

// What a run receives from its start.
struct RenderRunInputs {
    std::string workspace;  // "max" or "blender"
    ResourceRenderOptions options;  // as the claim saved them
    std::optional<BlenderInstallation> blender;
    std::optional<MaxInstallation> max;
};

// The run: every outcome is written into the queue file or printed to the standard error stream.
void run_render_queue(platform::AppHandle& app, const RenderRunInputs& inputs, const RenderQueueWork& work);

// The thread body: runs the queue with the current work, then drops the guard, which clears this
// run's record in ActiveRenderWorkspace.
void render_queue_runner_thread(std::shared_ptr<platform::AppHandle> app, RenderRunInputs inputs,
                                ActiveRenderWorkspaceGuard guard);

}  // namespace vantorel::preview
