// One small file imported many times in one run (copy mode): every copy needs the next free name
// "<stem>-<n>" in the same folder. The time per copy stays flat as the count grows (the complexity
// fit reports O(N)); before the free-name probing remembered its last number, each copy probed
// every taken name again and the run grew with the square of the count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "import/local_import.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace repeated_name_import_bench {
namespace {

namespace fs = std::filesystem;

void OneFileImportedManyTimes(benchmark::State& state) {
    const auto copies = static_cast<std::size_t>(state.range(0));
    vantorel::test::LibrarySandbox sources("blender");
    const fs::path file = sources.config().root() / "sources" / "Oak.png";
    vantorel::test::ConfigSandbox::write(file, "a small texture");
    vantorel::LocalImportRequest item;
    item.path = file.string();
    item.category = "贴图";
    item.import_mode = "copy";
    const std::vector<vantorel::LocalImportRequest> items(copies, item);
    auto shell = vantorel::platform::headless::HeadlessShell::create(1);
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh library (its own root) for every run, so every run finds the same names taken.
        auto library = std::make_unique<vantorel::test::LibrarySandbox>("blender");
        library->make_workspace("blender");
        library->make_shared();
        library->mark_layout_prepared();
        state.ResumeTiming();
        auto result = vantorel::library::run_local_import(items, "", std::nullopt, *shell);
        // 9999 names are free for one file name: the copies past them answer an error line.
        if (!result || result->resources.size() != std::min<std::size_t>(copies, 9999)) {
            state.SkipWithError("the import failed");
            break;
        }
        state.PauseTiming();
        library.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(static_cast<std::int64_t>(copies));
    state.counters["copies"] = static_cast<double>(copies);
    state.counters["per_copy"] =
        benchmark::Counter(static_cast<double>(copies), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(OneFileImportedManyTimes)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity(benchmark::oN);

}  // namespace

}  // namespace repeated_name_import_bench
