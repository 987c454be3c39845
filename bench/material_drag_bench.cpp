// The preparation of a 3ds Max material drag, which the user waits for while holding the mouse
// button: a library material with 200 textures of 1 MiB each (in its "maps" folder) is packed
// (the package removed before every iteration, so each one writes the whole package with the
// textures stored uncompressed), and the same unchanged material is prepared again, which only
// walks the folders, reads metadata and finds the complete package.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "dcc/drag_session.hpp"
#include "dcc/max_material_drag.hpp"
#include "library/store/library_file_utils.hpp"
#include "preview/max_material_job.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;

constexpr int texture_count = 200;
constexpr std::size_t texture_bytes = 1 << 20;

struct Material {
    test::ConfigSandbox sandbox;
    test::ScratchDir files;
    fs::path material;

    Material() {
        dcc::set_max_material_drag_services({preview::is_max_material_file_extension, library::material_texture_dirs,
                                             preview::max_material_loader_template});
        files.write("lib/Wood/meta.json", "{}");
        std::string bytes(texture_bytes, '\0');
        for (int i = 0; i < texture_count; ++i) {
            for (std::size_t j = 0; j < bytes.size(); j += 97) bytes[j] = static_cast<char>(i + j);
            files.write(fmt::format("lib/Wood/maps/t{:03}.png", i), bytes);
        }
        material = files.write("lib/Wood/wood.mat", std::string(64 * 1024, 'm'));
    }
};

Material& material() {
    static Material made;
    return made;
}

void BM_PackMaterial(benchmark::State& state) {
    auto& m = material();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dcc::outbound_drag_dir("max"), ignored))
            fs::remove(entry.path(), ignored);
        state.ResumeTiming();
        auto package = dcc::prepare_max_material_drag(m.material.string(), "wood");
        if (!package) state.SkipWithError(package.error().c_str());
        benchmark::DoNotOptimize(package);
    }
    state.SetBytesProcessed(state.iterations() * texture_count * static_cast<std::int64_t>(texture_bytes));
}
BENCHMARK(BM_PackMaterial)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReuseMaterialPackage(benchmark::State& state) {
    auto& m = material();
    if (auto first = dcc::prepare_max_material_drag(m.material.string(), "wood"); !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto package = dcc::prepare_max_material_drag(m.material.string(), "wood");
        if (!package) state.SkipWithError(package.error().c_str());
        benchmark::DoNotOptimize(package);
    }
}
BENCHMARK(BM_ReuseMaterialPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
