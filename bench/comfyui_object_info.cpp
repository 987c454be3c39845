// The ComfyUI node definitions, fetched on every run, preflight, form and missing-node command:
// parsing and walking a synthetic /object_info of about 30 MiB (thousands of node classes, each
// with combo lists of model names), and fetch_comfyui_node_definitions of it from the fake
// ComfyUI server over loopback ("MB/s" from the body size).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "comfyui/local_client.hpp"
#include "comfyui/node_definitions.hpp"
#include "fakes/fake_comfyui_server.hpp"

namespace {

using namespace vantorel;
using nlohmann::json;

// Classes with a seed, a combo of 100 model names in each form and a few plain inputs, until the
// document is just under the 32 MiB limit.
std::string synthetic_object_info() {
    json classes = json::object();
    const std::uint64_t target = comfyui::node_definitions_response_limit - 2'000'000;
    std::uint64_t size = 2;  // the braces
    for (int n = 0; size < target; ++n) {
        json names = json::array();
        for (int m = 0; m < 100; ++m) names.push_back("models/checkpoints/family_" + std::to_string(m) + "/model_" +
                                                      std::to_string(n % 97) + "_" + std::to_string(m) + ".safetensors");
        json required = {
            {"seed", {"INT", {{"control_after_generate", true}, {"min", 0}, {"max", 18446744073709551615ull}}}},
            {"ckpt_name", {names, json::object()}},
            {"lora_name", {"COMBO", {{"options", names}}}},
            {"strength", {"FLOAT", {{"default", 1.0}, {"min", -10.0}, {"max", 10.0}, {"step", 0.01}}}},
            {"enabled", {"BOOLEAN", {{"default", true}}}},
        };
        const std::string name = "CustomNode" + std::to_string(n);
        json definition = {
            {"input", {{"required", required}, {"optional", {{"text", {"STRING", {{"multiline", true}}}}}}}},
            {"input_order", {{"required", {"seed", "ckpt_name", "lora_name", "strength", "enabled"}}}},
            {"output", {"MODEL", "CLIP"}},
            {"category", "custom/pack" + std::to_string(n % 50)},
        };
        size += definition.dump().size() + name.size() + 4;  // quotes, colon, comma
        classes[name] = std::move(definition);
    }
    std::string text = classes.dump();
    if (text.size() > comfyui::node_definitions_response_limit) throw std::runtime_error("synthetic document too large");
    return text;
}

const std::string& object_info() {
    static const std::string text = synthetic_object_info();
    return text;
}

// What the readers of the definitions do on every command: visit each class's required and
// optional inputs and count the combo choices.
std::size_t walk(const json& definitions) {
    std::size_t choices = 0;
    for (const auto& [name, definition] : definitions.items()) {
        const auto input = definition.find("input");
        if (input == definition.end() || !input->is_object()) continue;
        for (const char* group : {"required", "optional"}) {
            const auto inputs = input->find(group);
            if (inputs == input->end() || !inputs->is_object()) continue;
            for (const auto& [input_name, spec] : inputs->items()) {
                if (!spec.is_array() || spec.empty()) continue;
                if (spec[0].is_array()) choices += spec[0].size();
                else if (spec.size() > 1 && spec[1].is_object() && spec[1].contains("options")) choices += spec[1]["options"].size();
            }
        }
    }
    return choices;
}

void BM_ParseAndWalkObjectInfo(benchmark::State& state) {
    const std::string& text = object_info();
    for (auto _ : state) {
        const json definitions = json::parse(text);
        benchmark::DoNotOptimize(walk(definitions));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["classes"] = static_cast<double>(json::parse(text).size());
}
BENCHMARK(BM_ParseAndWalkObjectInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchObjectInfoOverLoopback(benchmark::State& state) {
    test::FakeComfyUiServer server;
    server.routes().set_answer("GET /object_info", 200, object_info());
    ComfyUiInstallation installation;
    installation.valid = true;
    installation.port = server.port();
    installation.url = comfyui::comfyui_server_url(server.port());
    for (auto _ : state) {
        auto fetched = comfyui::fetch_comfyui_node_definitions(installation);
        if (!fetched) {
            state.SkipWithError(fetched.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(fetched->size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(object_info().size()));
}
BENCHMARK(BM_FetchObjectInfoOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
