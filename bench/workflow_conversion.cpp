// Flattening and conversion of canvas workflows: one instance of an 80-node subgraph, and a
// synthetic canvas workflow of about 16 MiB (the workflow file ceiling) with bypassed nodes,
// reroutes and many small subgraph instances.
#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "comfyui/canvas_conversion.hpp"
#include "comfyui/subgraph_flattening.hpp"

namespace {

using nlohmann::json;

// The node types the conversion is told about. For ImageBlend, control_after_generate on the seed
// goes with an extra entry in the widget values: the blocks below store 0.5, 42, "randomize" and
// "normal" for three widget inputs.
json definitions() {
    return json::parse(R"({
      "LoadImage": {"input": {"required": {"image": [["a.png"], {"image_upload": true}]}},
                    "input_order": {"required": ["image"]}, "output": ["IMAGE", "MASK"]},
      "ImageInvert": {"input": {"required": {"image": ["IMAGE"]}}, "input_order": {"required": ["image"]},
                      "output": ["IMAGE"]},
      "ImageBlend": {"input": {"required": {"image1": ["IMAGE"], "image2": ["IMAGE"],
                                            "blend_factor": ["FLOAT", {}],
                                            "seed": ["INT", {"control_after_generate": true}],
                                            "blend_mode": [["normal", "multiply"], {}]}},
                     "input_order": {"required": ["image1", "image2", "blend_factor", "seed", "blend_mode"]},
                     "output": ["IMAGE"]},
      "SaveImage": {"input": {"required": {"images": ["IMAGE"], "filename_prefix": ["STRING", {}]}},
                    "input_order": {"required": ["images", "filename_prefix"]}, "output": []}
    })");
}

// A chain of `count` inner nodes from the input boundary to the output boundary.
json chain_definition(const std::string& id, int count) {
    // Node i has the id 100 + i, reads link 1000 + i and feeds link 1001 + i. For a count of 3
    // that makes nodes 100 to 102 and links 1000 to 1003. The count must be at least 1, or the
    // closing link would start at a node that does not exist.
    json nodes = json::array();
    json links = json::array();
    for (int i = 0; i < count; ++i) {
        const int node = 100 + i;
        nodes.push_back(json{{"id", node},
                             {"type", "ImageInvert"},
                             {"mode", 0},
                             {"pos", {i * 40, 80}},
                             {"inputs", json::array({json{{"name", "image"}, {"type", "IMAGE"}, {"link", 1000 + i}}})},
                             {"outputs", json::array({json{{"name", "IMAGE"}, {"type", "IMAGE"}, {"links", {1001 + i}}}})}});
        // Links inside the definition are objects, while the outer documents write theirs as
        // arrays. The first one starts at the input boundary, -10; the others start at the node
        // before.
        links.push_back(json{{"id", 1000 + i},
                             {"origin_id", i == 0 ? -10 : node - 1},
                             {"origin_slot", 0},
                             {"target_id", node},
                             {"target_slot", 0},
                             {"type", "IMAGE"}});
    }
    // The closing link leads from the last node to the output boundary, -20. For a count of 3 it
    // is link 1003 from node 102.
    links.push_back(json{{"id", 1000 + count},
                         {"origin_id", 100 + count - 1},
                         {"origin_slot", 0},
                         {"target_id", -20},
                         {"target_slot", 0},
                         {"type", "IMAGE"}});
    return json{{"id", id}, {"inputNode", {{"id", -10}}}, {"outputNode", {{"id", -20}}}, {"nodes", nodes}, {"links", links}};
}

// A node becomes a subgraph instance by having a definition's id as its type, so the type passed
// here must match the id given to chain_definition.
json instance(int id, const std::string& type, int in_link, int out_link) {
    return json{{"id", id},
                {"type", type},
                {"mode", 0},
                {"inputs", json::array({json{{"name", "image"}, {"type", "IMAGE"}, {"link", in_link}}})},
                {"outputs", json::array({json{{"name", "IMAGE"}, {"type", "IMAGE"}, {"links", {out_link}}}})},
                {"properties", {{"proxyWidgets", json::array()}}}};
}

// Loader 1 feeds instance 7, which feeds save node 2. The link numbers are written twice, in the
// nodes and in the list of links, and must agree.
json subgraph_80_nodes() {
    json nodes = json::array(
        {json{{"id", 1}, {"type", "LoadImage"}, {"widgets_values", {"a.png", "image"}}}, instance(7, "chain-80", 1, 2),
         json{{"id", 2},
              {"type", "SaveImage"},
              {"inputs", json::array({json{{"name", "images"}, {"link", 2}}})},
              {"widgets_values", {"out"}}}});
    return json{{"nodes", nodes},
                {"links", json::parse(R"([[1,1,0,7,0,"IMAGE"],[2,7,0,2,0,"IMAGE"]])")},
                {"definitions", {{"subgraphs", json::array({chain_definition("chain-80", 80)})}}}};
}

// Blocks of a loader, a blend fed through a reroute and a bypassed invert, a small subgraph
// instance and a save node, repeated until the document is about 16 MiB.
json synthetic_16_mib() {
    json nodes = json::array();
    json links = json::array();
    std::size_t bytes = 0;
    int next_link = 1;
    // Appends one link and returns the id it used, so that the nodes built afterwards can name it.
    // The array holds id, origin, origin slot, target, target slot and type. In the first block
    // the second call adds [2, 2, 0, 3, 0, "IMAGE"].
    const auto link = [&](int origin, int target, int slot) {
        links.push_back(json::array({next_link, origin, 0, target, slot, "IMAGE"}));
        return next_link++;
    };
    // The size is a running estimate, and 4,096 bytes are left for the rest of the document. The
    // check comes before each block, so the last one may run past the limit by part of its own
    // size.
    for (int block = 0; bytes < 16u * 1024 * 1024 - 4096; ++block) {
        // A block uses seven ids out of ten, 1 to 7 and then 11 to 17, so blocks cannot collide.
        const int base = block * 10 + 1;
        const int to_reroute = link(base, base + 1, 0);
        const int to_bypass = link(base + 1, base + 2, 0);
        const int blend_a = link(base + 2, base + 3, 0);
        const int blend_b = link(base, base + 3, 1);
        const int to_instance = link(base + 3, base + 4, 0);
        const int to_save = link(base + 4, base + 5, 0);
        // The loader reaches the blend twice: directly as image2, and as image1 through the
        // reroute and the invert with mode 4, which is the bypassed one. The note has no links and
        // adds about 200 bytes of text.
        json block_nodes = json::array(
            {json{{"id", base},
                  {"type", "LoadImage"},
                  {"pos", {0, block * 200}},
                  {"size", {315, 314}},
                  {"outputs", json::array({json{{"name", "IMAGE"}, {"type", "IMAGE"}, {"links", {to_reroute, blend_b}}}})},
                  {"widgets_values", {"a.png", "image"}}},
             json{{"id", base + 1},
                  {"type", "Reroute"},
                  {"inputs", json::array({json{{"name", ""}, {"type", "*"}, {"link", to_reroute}}})}},
             json{{"id", base + 2},
                  {"type", "ImageInvert"},
                  {"mode", 4},
                  {"inputs", json::array({json{{"name", "image"}, {"type", "IMAGE"}, {"link", to_bypass}}})}},
             json{{"id", base + 3},
                  {"type", "ImageBlend"},
                  {"title", "Blend " + std::to_string(block)},
                  {"inputs", json::array({json{{"name", "image1"}, {"type", "IMAGE"}, {"link", blend_a}},
                                          json{{"name", "image2"}, {"type", "IMAGE"}, {"link", blend_b}}})},
                  {"widgets_values", {0.5, 42, "randomize", "normal"}}},
             instance(base + 4, "chain-3", to_instance, to_save),
             json{{"id", base + 5},
                  {"type", "SaveImage"},
                  {"inputs", json::array({json{{"name", "images"}, {"type", "IMAGE"}, {"link", to_save}}})},
                  {"widgets_values", {"out"}}},
             json{{"id", base + 6}, {"type", "Note"}, {"widgets_values", {std::string(200, 'n')}}}});
        for (json& node : block_nodes) {
            // The node must be measured before it is moved, since a moved-from json value is null.
            bytes += node.dump().size();
            nodes.push_back(std::move(node));
        }
        // The six links of the block are counted at an assumed 32 bytes each instead of being
        // serialised.
        bytes += 6 * 32;
    }
    // One definition serves all the instances, so the document grows by nodes and links, not by
    // definitions.
    return json{{"nodes", nodes},
                {"links", links},
                {"definitions", {{"subgraphs", json::array({chain_definition("chain-3", 3)})}}}};
}

// The document is built once and is const, so every iteration flattens the same input.
void BM_FlattenSubgraph80Nodes(benchmark::State& state) {
    const json document = subgraph_80_nodes();
    for (auto _ : state) benchmark::DoNotOptimize(vantorel::comfyui::flatten_subgraphs(document));
}
BENCHMARK(BM_FlattenSubgraph80Nodes);

// The conversion gets the document with its subgraph still nested. Parsing the definitions stays
// outside the loop, and a failed conversion marks the run as an error instead of timing a failure.
void BM_ConvertSubgraph80Nodes(benchmark::State& state) {
    const json document = subgraph_80_nodes();
    const json known = definitions();
    for (auto _ : state) {
        auto prompt = vantorel::comfyui::convert_canvas_to_api(document, known);
        if (!prompt) state.SkipWithError(prompt.error().c_str());
        benchmark::DoNotOptimize(prompt);
    }
}
BENCHMARK(BM_ConvertSubgraph80Nodes);

void BM_FlattenSynthetic16MiB(benchmark::State& state) {
    const json document = synthetic_16_mib();
    // The real serialised size is reported beside the time, because the builder only estimates it.
    // The dump happens before the timed loop.
    state.counters["bytes"] = static_cast<double>(document.dump().size());
    for (auto _ : state) benchmark::DoNotOptimize(vantorel::comfyui::flatten_subgraphs(document));
}
BENCHMARK(BM_FlattenSynthetic16MiB)->Unit(benchmark::kMillisecond);

// The same large document as in the flattening benchmark, here taken through the whole conversion,
// so the two figures can be set side by side.
void BM_ConvertSynthetic16MiB(benchmark::State& state) {
    const json document = synthetic_16_mib();
    const json known = definitions();
    for (auto _ : state) {
        auto prompt = vantorel::comfyui::convert_canvas_to_api(document, known);
        if (!prompt) state.SkipWithError(prompt.error().c_str());
        benchmark::DoNotOptimize(prompt);
    }
}
BENCHMARK(BM_ConvertSynthetic16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
