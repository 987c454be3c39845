// The local resources of a large ComfyUI installation: 50,000 model files spread over the
// eighteen model folders, 2,000 workflows (API, canvas and PNG) and 300 custom-node packages.
// Measures the first page of the paged scan (100 items, as the front end asks) and the whole
// one-shot listing (which stops at its ceiling of 50,000 records).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "comfyui/local_scan.hpp"
#include "comfyui/resource_listing.hpp"
#include "comfyui/runtime_state.hpp"
#include "fakes/comfyui_trees.hpp"
#include "support/scratch_dir.hpp"

// Each benchmark file keeps its names in a namespace of its own: the files are compiled in batches.
namespace comfyui_resources_bench {
namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr int model_files = 50'000;
constexpr int workflows = 2'000;
constexpr int custom_nodes = 300;
constexpr const char* model_folders[] = {"checkpoints",   "diffusion_models", "unet",         "loras",
                                         "vae",           "controlnet",       "clip",         "clip_vision",
                                         "text_encoders", "embeddings",       "upscale_models",
                                         "latent_upscale_models", "ipadapter", "style_models", "gligen",
                                         "hypernetworks", "photomaker",       "instantid"};

struct Setup {
    test::ScratchDir dir;
    fs::path root = dir.root() / "ComfyUI";
    fs::path settings = dir.root() / "comfyui.json";

    Setup() {
        test::place_comfyui_app(root);
        for (int i = 0; i < model_files; ++i) {
            const fs::path folder = root / "models" / model_folders[i % std::size(model_folders)];
            if (i < static_cast<int>(std::size(model_folders))) fs::create_directories(folder);
            std::ofstream(folder / ("model-" + std::to_string(i) + ".safetensors"));
        }
        const fs::path flows = root / "user" / "default" / "workflows";
        fs::create_directories(flows);
        for (int i = 0; i < workflows; ++i) {
            const auto name = "flow-" + std::to_string(i);
            if (i % 3 == 0) std::ofstream(flows / (name + ".json")) << R"({"3":{"class_type":"KSampler","inputs":{}}})";
            else if (i % 3 == 1) std::ofstream(flows / (name + ".json")) << R"({"nodes":[],"links":[]})";
            else std::ofstream(flows / (name + ".png")) << "png";
        }
        for (int i = 0; i < custom_nodes; ++i) {
            const fs::path pack = root / "custom_nodes" / ("pack-" + std::to_string(i));
            fs::create_directories(pack);
            std::ofstream(pack / "__init__.py");
        }
        test::write_text(settings, nlohmann::json{{"version", 1}, {"rootDirectory", root.string()}, {"port", 8188}}.dump());
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_ScanFirstPage(benchmark::State& state) {
    auto& s = setup();
    comfyui::ComfyUiRuntimeState runtime;
    for (auto _ : state) {
        auto page = comfyui::scan_comfyui_local_resources(s.settings, runtime, std::nullopt, 100, std::nullopt);
        if (!page || page->items.size() != 100) state.SkipWithError("the first page is not 100 items");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_ScanFirstPage)->Unit(benchmark::kMillisecond);

void BM_ListAllResources(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        auto records = comfyui::collect_all_comfyui_resources(s.settings);
        // 52,300 resources: the listing stops at its ceiling of 50,000 records.
        if (!records || records->size() != 50'000) state.SkipWithError("the listing did not reach its ceiling");
        benchmark::DoNotOptimize(records);
    }
}
BENCHMARK(BM_ListAllResources)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace comfyui_resources_bench
