// A copy import of a generated tree into a fresh library, against `cp -r` of the same tree on the
// same file system, timed alternately. The tree is made once per run from a fixed seed: the
// environment's VANTOREL_BENCH_IMPORT_FILES (default 2000) files, VANTOREL_BENCH_IMPORT_BYTES
// (default 2 GiB) bytes in total, sizes from KiB to tens of MiB, nested up to three folders deep.
// The sandbox lies in TMPDIR.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_env.hpp"
#include "library/local_import.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/library_sandbox.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace local_import_bench {
namespace {

namespace fs = std::filesystem;

const std::uint64_t tree_files = vantorel::bench::size_from_env("VANTOREL_BENCH_IMPORT_FILES", 2000);
const std::uint64_t tree_bytes = vantorel::bench::size_from_env("VANTOREL_BENCH_IMPORT_BYTES", 2ULL << 30);

struct GeneratedTree {
    fs::path root;
    std::vector<fs::path> files;
    std::uint64_t bytes = 0;
};

GeneratedTree generate_tree(const fs::path& root) {
    GeneratedTree tree{root, {}, 0};
    std::mt19937_64 random(20261218);
    // Log-uniform weights between 4 KiB and 32 MiB, scaled to the total.
    std::uniform_real_distribution<double> exponent(12.0, 25.0);
    std::vector<double> weights(tree_files);
    double sum = 0;
    for (auto& weight : weights) sum += (weight = std::exp2(exponent(random)));
    std::uniform_int_distribution<int> depth(0, 3);
    std::uniform_int_distribution<int> folder(0, 9);
    std::vector<char> block(1 << 20);
    for (auto& byte : block) byte = static_cast<char>(random());
    for (std::uint64_t i = 0; i < tree_files; ++i) {
        fs::path path = root;
        for (int d = depth(random); d > 0; --d) path /= "dir" + std::to_string(folder(random));
        fs::create_directories(path);
        path /= "file" + std::to_string(i) + ".bin";
        auto size = static_cast<std::uint64_t>(weights[i] / sum * static_cast<double>(tree_bytes));
        if (size == 0) size = 1;
        std::ofstream out(path, std::ios::binary);
        for (std::uint64_t left = size; left > 0;) {
            const auto chunk = std::min<std::uint64_t>(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(chunk));
            left -= chunk;
        }
        if (!out) throw std::runtime_error("the tree could not be written");
        tree.files.push_back(path);
        tree.bytes += size;
    }
    return tree;
}

void copy_tree(const fs::path& source, const fs::path& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("cp", "cp", "-r", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cp -r failed");
}

void ImportVsCopy(benchmark::State& state) {
    vantorel::test::LibrarySandbox sandbox("blender");
    sandbox.make_workspace("blender");
    sandbox.make_shared();
    sandbox.mark_layout_prepared();
    const auto tree = generate_tree(sandbox.config().root() / "tree");
    std::vector<vantorel::LocalImportRequest> items;
    for (const auto& file : tree.files) {
        vantorel::LocalImportRequest item;
        item.path = file.string();
        item.category = "基准";
        item.import_mode = "copy";
        items.push_back(std::move(item));
    }
    auto shell = vantorel::platform::headless::HeadlessShell::create(1);
    double import_seconds = 0;
    double copy_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ignored;
        // A fresh library (its own root) for every import.
        auto library = std::make_unique<vantorel::test::LibrarySandbox>("blender");
        library->make_workspace("blender");
        library->make_shared();
        library->mark_layout_prepared();
        state.ResumeTiming();
        const auto import_start = std::chrono::steady_clock::now();
        auto result = vantorel::library::run_local_import(items, "", std::nullopt, *shell);
        import_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - import_start).count();
        if (!result || !result->errors.empty()) {
            state.SkipWithError("the import failed");
            break;
        }
        state.PauseTiming();
        const auto copy_target = sandbox.config().root() / "copy";
        fs::remove_all(copy_target, ignored);
        const auto copy_start = std::chrono::steady_clock::now();
        copy_tree(tree.root, copy_target);
        copy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count();
        fs::remove_all(copy_target, ignored);
        library.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    const double mib = static_cast<double>(tree.bytes) / (1024.0 * 1024.0);
    if (import_seconds > 0 && copy_seconds > 0) {
        state.counters["import_MiB/s"] = mib * runs / import_seconds;
        state.counters["import_files/s"] = static_cast<double>(tree.files.size()) * runs / import_seconds;
        state.counters["cp_MiB/s"] = mib * runs / copy_seconds;
        state.counters["cp_files/s"] = static_cast<double>(tree.files.size()) * runs / copy_seconds;
        state.counters["import/cp"] = copy_seconds / import_seconds;
    }
    state.counters["tree_files"] = static_cast<double>(tree.files.size());
    state.counters["tree_MiB"] = mib;
}
BENCHMARK(ImportVsCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace local_import_bench
