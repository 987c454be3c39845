// What the user waits for after a model drag or an open in 3ds Max: preparing a model ZIP of about
// 1 GiB in 500 entries (a scene and 499 maps of 2 MiB, stored, generated once from a fixed seed)
// in the model extraction cache. A miss unpacks the whole archive (its entry is removed before
// each run, outside the timing); a hit finds the scene in the existing entry and refreshes its
// marker. The library and the archive live beside this program, on the build disk.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/file_operations.hpp"
#include "dcc/extraction_cache.hpp"
#include "dcc/max_model_drag.hpp"
#include "support/config_sandbox.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace model_extraction_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::size_t kEntries = 500;
constexpr std::size_t kEntryBytes = 2 * 1024 * 1024;

fs::path program_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// 500 stored entries sharing one buffer of pseudo-random bytes (about 1 GiB in all).
void write_model_zip(const fs::path& path) {
    static std::string block = [] {
        std::mt19937_64 random(20261218);
        std::string bytes(kEntryBytes, '\0');
        for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
        return bytes;
    }();
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) std::abort();
    for (std::size_t i = 0; i < kEntries; ++i) {
        const std::string name = i == 0 ? "Model/asset.max" : "Model/maps/map-" + std::to_string(i) + ".png";
        zip_source_t* source = zip_source_buffer(archive, block.data(), block.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) std::abort();
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive) != 0) std::abort();
}

struct ModelLibrary {
    ModelLibrary() {
        env.set("TMPDIR", program_folder().string());
        sandbox.emplace("max");
        archive = sandbox->library_root() / "模型" / "书桌.zip";
        fs::create_directories(archive.parent_path());
        write_model_zip(archive);
        entry = dcc::max_open_cache_dir(archive);
    }

    test::ScopedEnv env;
    std::optional<test::LibrarySandbox> sandbox;
    fs::path archive;
    fs::path entry;
};

ModelLibrary& library() {
    static ModelLibrary made;
    return made;
}

void prepare_model_cache_miss(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        if (!base::remove_path_if_exists(lib.entry)) state.SkipWithError("cannot remove the cache entry");
        state.ResumeTiming();
        auto scene = dcc::extract_model_archive_checked(lib.archive);
        if (!scene) state.SkipWithError(scene.error().c_str());
        benchmark::DoNotOptimize(scene);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries * kEntryBytes));
}

void prepare_model_cache_hit(benchmark::State& state) {
    auto& lib = library();
    if (!dcc::extract_model_archive_checked(lib.archive)) state.SkipWithError("the first extraction failed");
    for (auto _ : state) {
        auto scene = dcc::extract_model_archive_checked(lib.archive);
        if (!scene) state.SkipWithError(scene.error().c_str());
        benchmark::DoNotOptimize(scene);
    }
}

}  // namespace

BENCHMARK(prepare_model_cache_miss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(prepare_model_cache_hit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace model_extraction_bench
