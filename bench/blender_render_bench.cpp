// What one Blender preview render costs: the fixture model (the factory cube with its camera and
// light, made by tests/fixtures/blender/make_render_fixtures.py) rendered through
// render_item_in_blender with the Blender on PATH and "workbench", at 256 and at 1024 pixels.
//
// BM_WholeRender is the whole item; BM_OutsideBlender repeats only what the program does around
// the Blender process for the same item (writing the script and the job, the thumbnail of the
// rendered preview, the record update), so the gap between the two is Blender's own time.
// BM_ImagePreviewJob is one background image job of the render queue's image previews: a
// 4096 x 2048 half-float OpenEXR file through our image script in Blender, with the native
// generator bypassed, from the job to the stored pair beside the file.
// HOME and the XDG folders point into a private folder, so Blender reads no user configuration.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/pending_temp_file.hpp"
#include "library/library_db_support.hpp"
#include "preview/blender_render.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/image_preview_job.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_record_update.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/real_blender.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

// One library with the fixture model "cube" in the blender workspace.
struct BenchLibrary {
    BenchLibrary() {
        sandbox.config().env().set("XDG_CACHE_HOME", (sandbox.config().root() / "cache").string());
        sandbox.config().env().set("XDG_DATA_HOME", (sandbox.config().root() / "data").string());
        active = sandbox.make_workspace("blender");
        sandbox.make_shared();
        preview::install_render_record_access();
        blender = test::blender_on_path();
        if (!blender) return;
        const auto fixtures = sandbox.config().root() / "fixtures";
        const auto script = fs::path(VANTOREL_SOURCE_DIR) / "tests" / "fixtures" / "blender" / "make_render_fixtures.py";
        const auto made = preview::run_blender_render_process(
            preview::blender_process_launch(*blender, {"--background", "--factory-startup", "--disable-autoexec",
                                                       "--python", script.string(), "--", fixtures.string()}),
            std::chrono::minutes(3));
        if (!made || made->exit_code != 0) {
            blender.reset();
            return;
        }
        fs::create_directories(active / "assets");
        fs::copy_file(fixtures / "model.blend", active / "assets" / "cube.blend");
        record = test::make_record("cube");
        record.file_path = (active / "assets" / "cube.blend").string();
        test::write_records(active, {record});
    }

    preview::BlenderRenderRun run(std::uint32_t resolution) const {
        auto options = default_render_options();
        options.engine = "workbench";
        options.resolution = resolution;
        return {.workspace = "blender",
                .options = options,
                .installation = BlenderInstallation{"3.4.1", blender->string(), ""},
                .time_limit = preview::blender_render_time_limit,
                .now_seconds = {}};
    }

    test::LibrarySandbox sandbox{"blender"};
    fs::path active;
    std::optional<fs::path> blender;
    LocalResourceFile record;
};

BenchLibrary& bench_library() {
    static BenchLibrary library;
    return library;
}

ResourceRenderQueueItem cube_item() {
    ResourceRenderQueueItem item;
    item.resource_id = "cube";
    return item;
}

void BM_WholeRender(benchmark::State& state) {
    auto& library = bench_library();
    if (!library.blender) {
        state.SkipWithError("no blender on PATH, or the fixture script failed");
        return;
    }
    const auto run = library.run(static_cast<std::uint32_t>(state.range(0)));
    for (auto _ : state) {
        const auto rendered = preview::render_item_in_blender(cube_item(), run);
        if (!rendered) {
            state.SkipWithError(rendered.error().c_str());
            return;
        }
    }
}
BENCHMARK(BM_WholeRender)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_OutsideBlender(benchmark::State& state) {
    auto& library = bench_library();
    if (!library.blender) {
        state.SkipWithError("no blender on PATH, or the fixture script failed");
        return;
    }
    const auto run = library.run(static_cast<std::uint32_t>(state.range(0)));
    // One real render leaves the preview this resolution gives.
    if (auto rendered = preview::render_item_in_blender(cube_item(), run); !rendered) {
        state.SkipWithError(rendered.error().c_str());
        return;
    }
    const auto source = library.active / "assets" / "cube.blend";
    const auto pair =
        preview::choose_preview_output_paths(source, preview::render_preview_paths("cube", "jpg"), true);
    const auto folder = preview::blender_render_folder();
    for (auto _ : state) {
        const auto job = preview::blender_render_job_path(folder, "cube", 1);
        bool done = base::write_file_atomically(folder / preview::blender_render_script_name,
                                                preview::blender_render_script()).has_value();
        done = done && base::write_file_atomically(job, preview::blender_render_job_text(
                                                            library.record, run.options,
                                                            preview::find_material_preview_scene(), pair.preview))
                           .has_value();
        fs::remove(job);
        done = done && preview::write_render_thumbnail(pair.preview, pair.thumbnail).has_value();
        done = done && preview::store_render_previews_in_record(library.record, pair.thumbnail, pair.preview).has_value();
        if (!done) {
            state.SkipWithError("a step outside Blender failed");
            return;
        }
    }
}
BENCHMARK(BM_OutsideBlender)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The EXR resource "sky" in the same library; false when the image cannot be written.
bool add_sky(const BenchLibrary& library) {
    constexpr int width = 4096;
    constexpr int height = 2048;
    const auto file = library.active / "hdri" / "sky.exr";
    fs::create_directories(file.parent_path());
    std::vector<float> row(width * 3);
    for (int x = 0; x < width; ++x) {
        row[x * 3] = 8.0f * static_cast<float>(x) / width;
        row[x * 3 + 1] = 1.0f;
        row[x * 3 + 2] = 0.25f;
    }
    auto images = preview::image_library();
    if (!images || !(*images)->write_float_file(file, "openexr", width, height, 3, row.data(),
                                                {.stored_type = "half", .repeat_first_row = true}))
        return false;
    auto record = test::make_record("sky", "HDRI", "hdr");
    record.file_path = file.string();
    test::write_records(library.active, {record});
    return true;
}

void BM_ImagePreviewJob(benchmark::State& state) {
    auto& library = bench_library();
    if (!library.blender || !add_sky(library)) {
        state.SkipWithError("no blender on PATH, or the fixtures could not be made");
        return;
    }
    preview::ScopedPreviewGeneratorFakes native(
        {.generate = [](const fs::path&, std::string_view, bool) -> std::expected<preview::PreviewPathTexts, std::string> {
             return std::unexpected(std::string("bypassed"));
         },
         .decode = {}});
    const preview::ImagePreviewRun run{.installation = BlenderInstallation{"3.4.1", library.blender->string(), ""},
                                       .time_limit = preview::blender_render_time_limit,
                                       .now_seconds = {}};
    const auto source = library.active / "hdri" / "sky.exr";
    const auto cache = preview::hdr_preview_paths(source);
    const auto side = *preview::sidecar_preview_paths(source, "jpg");
    const std::vector<std::string> ids{"sky"};
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& file : {cache.thumbnail, cache.preview, side.thumbnail, side.preview}) fs::remove(file);
        ResourceRenderQueueStore store;
        state.ResumeTiming();
        const auto done = preview::run_blender_image_preview_batch(store, ids, run);
        if (!done || !fs::exists(side.preview)) {
            state.SkipWithError("the image job made no preview");
            return;
        }
    }
}
BENCHMARK(BM_ImagePreviewJob)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
