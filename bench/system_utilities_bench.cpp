// Redaction of a full hour of system events and the measuring of a large cache folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"
#include "system/software_caches.hpp"
#include "system/system_log_export.hpp"

namespace {

using namespace vantorel;

// A 60-minute document of 20,000 events with paths, names and secrets in the messages.
std::string hour_of_events() {
    nlohmann::json document;
    document["ExportedAt"] = "2026-12-18T10:00:00.0000000+00:00";
    document["RangeMinutes"] = 60;
    // A braced list whose elements are not all name/value pairs becomes a JSON array, so this is
    // an array of two strings and not an object.
    document["Logs"] = {"System", "Application"};
    document["EventCount"] = 20000;
    auto& events = document["Events"] = nlohmann::json::array();
    // The bound has to match EventCount above, which is written by hand. With i % 3, 6,667 events
    // go to System and 13,333 to Application; each of the 50 provider names gets 400.
    for (int i = 0; i < 20000; ++i) {
        events.push_back({{"TimeCreated", "2026-12-18 09:00:00.000"},
                          {"LogName", i % 3 == 0 ? "System" : "Application"},
                          {"ProviderName", "service-" + std::to_string(i % 50)},
                          {"Id", 0},
                          {"LevelDisplayName", "信息"},
                          {"Message", "user ana on host pc1 opened /home/ana/projects/scene-" + std::to_string(i) +
                                          ".blend with token=abc" + std::to_string(i) +
                                          "&mode=1; Authorization: Bearer xyz, C:\\Users\\bob\\Desktop\\a.txt"}});
    }
    // Dumping escapes each backslash again, so the redaction meets the Windows path with doubled
    // backslashes.
    return document.dump(2);
}

void BM_RedactHourOfEvents(benchmark::State& state) {
    const std::string text = hour_of_events();
    // The first three values occur in every message; "CORP" occurs in none, so it adds a search
    // without a match.
    const system::RedactionValues values{"/home/ana", "ana", "pc1", "CORP"};
    for (auto _ : state) {
        auto redacted = system::redact_log_json(text, values);
        benchmark::DoNotOptimize(redacted);
    }
}
BENCHMARK(BM_RedactHourOfEvents)->Unit(benchmark::kMillisecond);

// 100,000 small files in 1,000 folders of 100.
void BM_MeasureLargeCacheFolder(benchmark::State& state) {
    test::ScratchDir dir;
    for (int folder = 0; folder < 1000; ++folder) {
        const auto sub = dir / ("f" + std::to_string(folder));
        std::filesystem::create_directories(sub);
        // The temporary stream closes at the end of the statement, so files do not stay open; the
        // tree holds 100,000 bytes in all.
        for (int file = 0; file < 100; ++file) std::ofstream(sub / std::to_string(file)) << "x";
    }
    for (auto _ : state) {
        auto measure = system::measure_folder(dir.root());
        benchmark::DoNotOptimize(measure);
    }
}
// With a fixed count the tree is built once per run; otherwise the search for an iteration count
// would call the function, and its untimed setup, repeatedly.
BENCHMARK(BM_MeasureLargeCacheFolder)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
