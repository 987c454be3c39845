// One cycle of a render run in the max workspace: the first pending item decides the renderer,
// the preview scene and scripts are made ready, up to 100 pending materials of that renderer form
// a batch and one 3ds Max session renders it. Items 3ds Max cannot render here are failed one per
// cycle; HDR and texture items are left to the common path of the runner.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "preview/max_batch_session.hpp"
#include "preview/render_progress.hpp"
#include "records/comfyui_records.hpp"
#include "records/library_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::preview {

// The most materials one 3ds Max session renders.
inline constexpr std::size_t max_batch_size = 100;

// The renderer a material needs, from the record's renderer family and the source's extension:
// a renderer id, or empty when nothing can be told.
std::string max_material_preview_renderer(const LocalResourceFile& record, const std::filesystem::path& source);

// The index of a renderer id in the renderer table; none for every id it does not hold.
std::optional<std::size_t> max_preview_renderer_index(std::string_view id);

// <workspace temp>/render-previews/<renderer id>-batch-<h>, h new for every call; not created.
std::filesystem::path max_batch_job_dir(std::size_t renderer);

// An entry of the batch; none when the item does not belong in this batch (not a material, or
// another renderer); a message when it cannot be prepared.
std::expected<std::optional<MaxBatchEntry>, std::string> prepare_max_batch_entry(const ResourceRenderQueueItem& item,
                                                                                  const std::filesystem::path& job_dir,
                                                                                  std::size_t renderer, bool white);

// One cycle on the runner's state with the run's 3ds Max and options.
MaxCycleOutcome run_max_batch_cycle(platform::AppHandle& app, RenderRunState& state,
                                    const MaxInstallation& installation, const ResourceRenderOptions& options,
                                    const MaxSessionTiming& timing = {});

}  // namespace vantorel::preview
