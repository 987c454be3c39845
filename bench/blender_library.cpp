// The Blender asset library on Debian's Blender: scan_blend_library_assets of a generated .blend
// with 200 marked materials, cold (Blender runs, "cold") and answered from the index ("index"),
// twelve copies of it scanned one by one and together in one Blender run ("twelve"),
// a "reorganize" job that merges 100 of them into one new file, and apply_blender_reorganization
// of 100 library records in "each" and "merge" mode. Needs /usr/bin/blender.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file_operations.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_asset_scan.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_library/blender_reorganization.hpp"
#include "dcc/blender_library_job.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace blender_library_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr int generated_assets = 200;
constexpr std::size_t merged_assets = 100;

// A private home, Debian's Blender as the only installation, and the generated library.
struct Setup {
    test::ScratchDir home;
    fs::path blend = home / "lib" / "assets.blend";

    Setup() {
        ::setenv("HOME", (home / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        dcc::BlenderSearchPlaces places;
        places.program_search_path = "/usr/bin";
        dcc::set_blender_search_places(places);
        (void)dcc::cached_blender_installations(true);
        const std::string command = "blender --background --factory-startup --python '" VANTOREL_TEST_FIXTURES
                                    "/dcc/make_blender_library.py' -- '" +
                                    blend.string() + "' " + std::to_string(generated_assets) + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("the library could not be generated");
    }
};

Setup& setup() {
    static Setup made;
    return made;
}

void BM_ScanCold(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(base::active_workspace_dir() / "profiles" / "blender-asset-index");
        state.ResumeTiming();
        auto scan = dcc::scan_blend_library_assets(s.blend, "material");
        if (!scan) state.SkipWithError(scan.error().c_str());
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanFromIndex(benchmark::State& state) {
    auto& s = setup();
    if (!dcc::scan_blend_library_assets(s.blend, "material")) state.SkipWithError("the first scan failed");
    for (auto _ : state) {
        auto scan = dcc::scan_blend_library_assets(s.blend, "material");
        if (!scan) state.SkipWithError(scan.error().c_str());
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(BM_ScanFromIndex)->Unit(benchmark::kMicrosecond);

// An analysis of twelve .blend files, cold: argument 0 scans them one by one (one Blender start
// each, as before), 1 scans them together in one Blender run.
void BM_ScanTwelveFiles(benchmark::State& state) {
    auto& s = setup();
    std::vector<dcc::BlendScanRequest> requests;
    for (int i = 0; i < 12; ++i) {
        const fs::path copy = s.home / "twelve" / ("kit-" + std::to_string(i) + ".blend");
        fs::create_directories(copy.parent_path());
        fs::copy_file(s.blend, copy, fs::copy_options::overwrite_existing);
        requests.push_back({copy, "model"});
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(base::active_workspace_dir() / "profiles" / "blender-asset-index");
        state.ResumeTiming();
        if (state.range(0) == 0) {
            for (const auto& request : requests) {
                auto scan = dcc::scan_blend_library_assets(request.blend_file, request.asset_type);
                if (!scan) state.SkipWithError(scan.error().c_str());
                benchmark::DoNotOptimize(scan);
            }
        } else {
            auto scans = dcc::scan_blend_library_assets_together(requests);
            for (const auto& scan : scans)
                if (!scan) state.SkipWithError(scan.error().c_str());
            benchmark::DoNotOptimize(scans);
        }
    }
}
BENCHMARK(BM_ScanTwelveFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReorganizeHundred(benchmark::State& state) {
    auto& s = setup();
    auto scan = dcc::scan_blend_library_assets(s.blend, "material");
    if (!scan) {
        state.SkipWithError(scan.error().c_str());
        return;
    }
    scan->assets.resize(std::min(scan->assets.size(), merged_assets));
    const fs::path output = s.home / "out" / "merged.blend";
    const nlohmann::json job = {
        {"libraryAction", "reorganize"},
        {"groups", {{{"output", output.string()}, {"assets", dcc::scanned_assets_to_job_items(scan->assets, s.blend)}}}}};
    for (auto _ : state) {
        auto result = dcc::run_blender_library_job(s.home / "base", job, std::make_shared<std::atomic<bool>>(false),
                                                   nullptr, "");
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ReorganizeHundred)->Unit(benchmark::kMillisecond)->Iterations(3);

// The whole run over 100 library records of one source file in the workspace's Blender asset
// folder: argument 0 is "each" (100 new files), 1 is "merge" (one). Each iteration restores the
// source file and the records first, untimed.
void BM_ApplyReorganization(benchmark::State& state) {
    auto& s = setup();
    auto scan = dcc::scan_blend_library_assets(s.blend, "material");
    if (!scan) {
        state.SkipWithError(scan.error().c_str());
        return;
    }
    scan->assets.resize(std::min(scan->assets.size(), merged_assets));
    test::LibrarySandbox sandbox("blender");
    const fs::path ws = sandbox.make_workspace("blender");
    sandbox.make_shared();
    sandbox.mark_layout_prepared();
    const fs::path source = dcc::blender_assets_dir(ws) / "src" / "assets.blend";
    const fs::path out = dcc::blender_assets_dir(ws) / "out";
    std::vector<LocalResourceFile> records;
    for (std::size_t i = 0; i < scan->assets.size(); ++i) {
        LocalResourceFile record;
        record.resource_id = "r" + std::to_string(1000 + i);
        record.title = scan->assets[i].name;
        record.category = "材质";
        record.asset_type = "material";
        record.file_type = "BLEND";
        record.file_path = record.blend_path = source.string();
        record.datablock = scan->assets[i].name;
        record.import_mode = "managed";
        record.import_status = "ready";
        record.blender_asset = scan->assets[i];
        records.push_back(std::move(record));
    }
    int run_number = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        fs::create_directories(source.parent_path());
        fs::copy_file(s.blend, source, fs::copy_options::overwrite_existing);
        if (auto stored = library::replace_library_resource_records(ws, records); !stored) {
            state.SkipWithError(stored.error().c_str());
            return;
        }
        dcc::BlenderReorganizationRun run;
        run.selected = library::list_active_resource_records();
        run.source_stamps = {{source.string(), base::file_change_stamp(source).value_or("")}};
        run.mode = state.range(0) == 0 ? "each" : "merge";
        run.name = "merged";
        run.output_dir = out;
        run.workspace_dir = ws;
        run.cancel = std::make_shared<std::atomic<bool>>(false);
        run.id = "1700000000-" + std::to_string(++run_number);
        state.ResumeTiming();
        auto result = dcc::apply_blender_reorganization(run);
        if (!result) state.SkipWithError(result.error().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ApplyReorganization)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

}  // namespace blender_library_bench
