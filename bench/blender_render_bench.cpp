// What one Blender preview render costs: the fixture model (the factory cube with its camera and
// light, made by tests/fixtures/blender/make_render_fixtures.py) rendered through
// render_item_in_blender with the Blender on PATH and "workbench", at 256 and at 1024 pixels.
//
// BM_WholeRender is the whole item; BM_OutsideBlender repeats only what the program does around
// the Blender process for the same item (writing the script and the job, the thumbnail of the
// rendered preview, the record update), so the gap between the two is Blender's own time.
// HOME and the XDG folders point into a private folder, so Blender reads no user configuration.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "base/pending_temp_file.hpp"
#include "library/library_db_support.hpp"
#include "library/render_record_update.hpp"
#include "preview/blender_render.hpp"
#include "preview/preview_paths.hpp"
#include "preview/render_outputs.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

std::optional<fs::path> blender_on_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / "blender").c_str(), X_OK) == 0)
            return fs::path(folder) / "blender";
    return std::nullopt;
}

// One library with the fixture model "cube" in the blender workspace.
struct BenchLibrary {
    BenchLibrary() {
        sandbox.config().env().set("XDG_CACHE_HOME", (sandbox.config().root() / "cache").string());
        sandbox.config().env().set("XDG_DATA_HOME", (sandbox.config().root() / "data").string());
        active = sandbox.make_workspace("blender");
        sandbox.make_shared();
        library::install_render_record_access();
        blender = blender_on_path();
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
        done = done && library::store_render_previews_in_record(library.record, pair.thumbnail, pair.preview).has_value();
        if (!done) {
            state.SkipWithError("a step outside Blender failed");
            return;
        }
    }
}
BENCHMARK(BM_OutsideBlender)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
