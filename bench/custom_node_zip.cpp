// install_custom_node_zip over a single-root archive of 20,000 small entries (the entry limit)
// spread over 100 folders: both passes over the central directory, the folders and the files
// created new. Each iteration installs into a fresh ComfyUI folder.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comfyui/custom_node_install.hpp"
#include "fakes/node_zip_fixtures.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr int archive_entries = 20'000;

void BM_InstallCustomNodeZip(benchmark::State& state) {
    test::ScratchDir dir;
    std::vector<test::NodeZipEntry> entries;
    entries.push_back(test::NodeZipEntry::file("pack-main/__init__.py", "NODE_CLASS_MAPPINGS = {}\n"));
    for (int i = 1; i < archive_entries; ++i)
        entries.push_back(test::NodeZipEntry::file(
            "pack-main/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".py",
            std::string(200, static_cast<char>('a' + i % 26))));
    const fs::path archive = test::write_node_zip(dir.root() / "pack.zip", entries);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = dir.root() / ("comfyui" + std::to_string(round++));
        fs::create_directories(root / "custom_nodes");
        state.ResumeTiming();
        auto installed = comfyui::install_custom_node_zip(archive, root);
        if (!installed) {
            state.SkipWithError(installed.error().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * archive_entries);
}
BENCHMARK(BM_InstallCustomNodeZip)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
