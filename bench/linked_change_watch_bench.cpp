// The change watch of linked sources when nothing changed, on the generated library (60,000
// workspace and 40,000 shared rows). It runs on a timer while the program is open and holds the
// library lock while it runs, so an idle call has to stay cheap.
#include <benchmark/benchmark.h>

#include "library/store/library_database.hpp"
#include "library/store/linked_change_watch.hpp"
#include "library_fixture.hpp"

namespace {

using namespace vantorel;
using vantorel::bench::GeneratedLibrary;

void idle_change_watch(benchmark::State& state) {
    const auto& generated = GeneratedLibrary::instance();
    // The first call reads both libraries and opens the watchers.
    if (auto first = library::refresh_changed_linked_records(generated.workspace_dir(), generated.shared_dir());
        !first) {
        state.SkipWithError(first.error().c_str());
        return;
    }
    int opens = 0;
    library::ScopedDatabaseOpenObserver observer([&opens](sqlite3*) { ++opens; });
    for (auto _ : state) {
        auto idle = library::refresh_changed_linked_records(generated.workspace_dir(), generated.shared_dir());
        if (!idle) {
            state.SkipWithError(idle.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(idle->has_value());
    }
    state.counters["opens"] = opens;
}

BENCHMARK(idle_change_watch)->Unit(benchmark::kMillisecond);

}  // namespace
