// The analysis of a dropped folder tree of VANTOREL_BENCH_ANALYSIS_FILES (default 100,000) small
// files: a texture folder with 100 subfolders, and a material folder laid out as renderer /
// content tag / files. The trees are made once per run in a sandbox in TMPDIR.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "bench_env.hpp"
#include "import/import_analysis.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace import_analysis_bench {
namespace {

namespace fs = std::filesystem;

const std::uint64_t tree_files = vantorel::bench::size_from_env("VANTOREL_BENCH_ANALYSIS_FILES", 100000);

void write_files(const fs::path& root, std::string_view extension) {
    for (std::uint64_t i = 0; i < tree_files; ++i) {
        const fs::path folder = root / ("tag" + std::to_string(i % 100));
        if (i < 100) fs::create_directories(folder);
        std::ofstream(folder / ("file" + std::to_string(i) + "." + std::string(extension))) << "x";
    }
}

struct Trees {
    vantorel::test::LibrarySandbox sandbox{"blender"};
    fs::path textures;
    fs::path materials;
    Trees() {
        textures = sandbox.config().root() / "drops/Textures";
        materials = sandbox.config().root() / "drops/Materials/V-Ray";
        write_files(textures, "png");
        write_files(materials, "vrmat");
    }
};

Trees& trees() {
    static Trees made;
    return made;
}

void analyze(benchmark::State& state, const fs::path& folder, const char* category) {
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto found = vantorel::library::analyze_local_import_paths({folder.string()}, category, std::nullopt);
        entries = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_AnalyzeTextureFolder(benchmark::State& state) { analyze(state, trees().textures, "贴图"); }
void BM_AnalyzeMaterialTree(benchmark::State& state) { analyze(state, trees().materials.parent_path(), "材质"); }

BENCHMARK(BM_AnalyzeTextureFolder)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnalyzeMaterialTree)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace import_analysis_bench
