/*
 * Exercises the search for model files that a ComfyUI workflow needs, from the collecting of names
 * up to the report that a command returns. A document yields candidates from prompt inputs and
 * metadata from its "models" arrays; both are matched with files below the ComfyUI root, then
 * merged with entries from a sidecar file beside the workflow. The two fixtures hold a scratch
 * folder with paths derived from it, so tests create their files before they call the analysis.
 * Expected reports are compared as JSON, messages as exact text, and order within the lists
 * counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/dependency_sidecar.hpp"
#include "comfyui/workflow_dependencies.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel::comfyui;
using vantorel::ComfyUiDependencyManifestEntry;
using vantorel::test::ScratchDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Reports carry this text word for word, and Verdicts compares it as part of the raw output, so a
// changed character here or in the analysis breaks that test.
const std::string note =
    "按官方工作流模型元数据和精确文件名检查依赖；仅带安全 HTTPS 直链与 models/input 目标目录的缺失模型可自动下载，绝不安装自定义节点。";
// The suffix appears in the reports of the tests that supply sidecar entries, while a report
// without them ends with the plain note.
const std::string sidecar_note = note + " 已合并应用下载清单中的依赖与原始链接。";
// 64 lower-case hex digits, the form a hash has after normalising; inputs add a "SHA256:" prefix
// to it to show that the prefix is cut off.
const std::string dependency_digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An API prompt with one node per entry: {id, class type, inputs}.
json prompt(const std::vector<std::tuple<std::string, std::string, json>>& nodes) {
    // Starting from an object keeps an empty node list as {} instead of null. The object sorts its
    // keys as text, so nodes are visited in key order and not in the order of the list.
    json document = json::object();
    for (const auto& [id, type, inputs] : nodes) document[id] = {{"class_type", type}, {"inputs", inputs}};
    return document;
}

// Builds a complete expected entry with the optional members set to null. Tests overwrite the
// members they expect to be filled and compare the whole object, which also proves that the others
// stayed null.
json input_model(const std::string& status, const std::string& reference, const std::string& input_name) {
    return {{"reference", reference}, {"inputName", input_name}, {"status", status}, {"localPath", nullptr},
            {"sourcePageUrl", nullptr}, {"artifactUrl", nullptr}, {"targetDirectory", nullptr}, {"sha256", nullptr}};
}

// The arguments fill the struct by position, and since they are strings throughout, a swapped pair
// still compiles. Note that the artifact link comes before the page link.
ComfyUiDependencyManifestEntry manifest_entry(std::string name, std::string kind, std::string artifact = "",
                                     std::string page = "", std::string directory = "", std::string file = "",
                                     std::string sha256 = "") {
    return {std::move(name), std::move(kind), std::move(artifact), std::move(page), std::move(directory),
            std::move(file), std::move(sha256)};
}

// Calls the analysis directly on parsed documents, with a ComfyUI root inside the scratch folder
// and no settings or dispatcher involved.
class WorkflowDependencies : public ::testing::Test {
protected:
    // The path is relative to the ComfyUI root, not to its models folder. The content is a filler,
    // as the tests ask whether a file is present and not what it holds.
    fs::path file(const std::string& relative) { return dir_.write("ComfyUI/" + relative, "x"); }

    // The report goes through its compact text and is parsed again, so tests can index it and
    // compare it with JSON literals. Parsing loses the member order. A failed analysis is recorded
    // with its message and gives a null value.
    json analyze(const json& document, const std::vector<ComfyUiDependencyManifestEntry>& sidecar = {}) {
        auto result = analyze_workflow_document_dependencies(document, sidecar, root_);
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        return result ? json::parse(vantorel::json::to_compact(*result)) : json();
    }
    // Counterpart of analyze() for documents that must be refused. An unexpected success is
    // recorded and gives an empty string, which differs from the messages the tests expect.
    std::string failure(const json& document) {
        auto result = analyze_workflow_document_dependencies(document, {}, root_);
        EXPECT_FALSE(result.has_value());
        return result ? std::string() : result.error();
    }

    // Must stay declared before root_, because members are initialised in declaration order and
    // root_ is built from it.
    ScratchDir dir_;
    fs::path root_ = dir_ / "ComfyUI";
};

// Walks through the four values of "resolution": no references, everything found or downloadable,
// a mixture, and nothing usable.
TEST_F(WorkflowDependencies, Verdicts) {
    // "a.txt" sits in an input called "name", yet it is no reference, since the ending of the
    // value decides and not the name of the input.
    const auto nothing = analyze(prompt({{"1", "KSampler", {{"seed", 1}, {"name", "a.txt"}}}}));
    // Compared as raw text, because analyze() would hide the order of the members, which is part
    // of what is fixed here.
    EXPECT_EQ(vantorel::json::to_compact(analyze_workflow_document_dependencies(
                  prompt({{"1", "KSampler", json::object()}}), {}, root_).value()),
              R"({"nodeCount":1,"nodeTypeCount":1,"nodeTypes":["KSampler"],"modelReferenceCount":0,)"
              R"("autoLocatableCount":0,"unresolvedCount":0,"resolution":"noModelReferences","models":[],)"
              R"("sidecarEntries":[],"note":")" + note + "\"}");
    EXPECT_EQ(nothing["models"], json::array());

    // A valid prompt with one node. The "models" array added below has no class_type, so the
    // document stops being a prompt and its node count falls to 0.
    const json downloadable = {{"1", {{"class_type", "A"}, {"inputs", json::object()}}}};
    json with_metadata = downloadable;
    with_metadata["models"] = json::parse(R"([{"name":"a.safetensors","url":"https://h.example/a.safetensors","directory":"loras"},
                                              {"name":"b.safetensors","url":"https://h.example/b.safetensors","directory":"vae"}])");
    // A prompt with a top-level "models" member is no prompt; the metadata alone carries it.
    const auto all_downloadable = analyze(with_metadata);
    // Both files are missing but have a link and a folder, which is enough for this verdict. The
    // count below stays 0 because it counts files found on disk, not those that could be
    // downloaded.
    EXPECT_EQ(all_downloadable["resolution"], "autoLocatable");
    EXPECT_EQ(all_downloadable["autoLocatableCount"], 0);
    EXPECT_EQ(all_downloadable["modelReferenceCount"], 2);
    EXPECT_EQ(all_downloadable["nodeCount"], 0);

    file("models/loras/here.safetensors");
    // One file exists and one does not: 1 located plus 1 unresolved gives the partial verdict.
    const json loras = prompt({{"1", "LoraLoader", {{"lora_name", "here.safetensors"}}},
                               {"2", "LoraLoader", {{"lora_name", "gone.safetensors"}}}});
    const auto partial = analyze(loras);
    EXPECT_EQ(partial["resolution"], "partiallyLocatable");
    EXPECT_EQ(partial["autoLocatableCount"], 1);
    EXPECT_EQ(partial["unresolvedCount"], 1);
    EXPECT_EQ(partial["models"][0]["localPath"], (root_ / "models/loras/here.safetensors").string());

    const auto unresolved = analyze(prompt({{"2", "LoraLoader", {{"lora_name", "gone.safetensors"}}}}));
    EXPECT_EQ(unresolved["resolution"], "unresolved");
    // Comparing the whole array shows that a plain reference without metadata gets neither link
    // nor target folder.
    EXPECT_EQ(unresolved["models"], json::array({input_model("unresolved", "gone.safetensors", "lora_name")}));
}

TEST(ModelCandidates, StringsArraysAndObjectKeys) {
    std::vector<ModelCandidate> found;
    // Object keys replace the outer input name, while array elements keep the name of their array.
    // Keys come sorted, so "a" is reported before "b". The ending is judged ignoring case and
    // without query or fragment: "x.CKPT" and "z.gguf#frag" pass, "m.txt?x=.safetensors" does not.
    // The reported text keeps its query and fragment.
    const json value = json::parse(R"({"b":["x.CKPT", 3, "plain.txt", "m.txt?x=.safetensors"],
                                       "a":{"inner":"https://h.example/y.safetensors?download=1#z"},
                                       "c":"z.gguf#frag"})");
    collect_model_file_strings(value, "outer", found);
    EXPECT_EQ(found, (std::vector<ModelCandidate>{{"https://h.example/y.safetensors?download=1#z", "inner"},
                                                  {"x.CKPT", "b"},
                                                  {"z.gguf#frag", "c"}}));
    found.clear();
    // A nested array has no key of its own, so "b.onnx" inherits "ckpt_name" through both levels.
    collect_model_file_strings(json::parse(R"(["a.pt", ["b.onnx"]])"), "ckpt_name", found);
    EXPECT_EQ(found, (std::vector<ModelCandidate>{{"a.pt", "ckpt_name"}, {"b.onnx", "ckpt_name"}}));

    // Two candidates are the same when reference and input name agree, ignoring case and the kind
    // of slash. The first spelling survives; the third candidate stays because its input name
    // differs.
    EXPECT_EQ(dedupe_model_candidates({{"Sub/A.safetensors", "lora_name"},
                                       {"sub\\a.safetensors", "LORA_NAME"},
                                       {"sub\\a.safetensors", "lora_name_2"}}),
              (std::vector<ModelCandidate>{{"Sub/A.safetensors", "lora_name"}, {"sub\\a.safetensors", "lora_name_2"}}));
}

// Checks the order of the lookups as well as their result, since that order decides which of
// several files with the same name wins.
TEST_F(WorkflowDependencies, InputReferencesSearchTheClassFoldersFirst) {
    file("models/checkpoints/sub/a.safetensors");
    file("models/loras/sub/a.safetensors");
    std::vector<fs::path> tried;
    // Notes each path before passing it to the real file test, so the tests can see what was
    // looked up and when the search stopped. It holds a reference to tried, which is cleared
    // between searches.
    const ExistingFileTest recording = [&](const fs::path& path) {
        tried.push_back(path);
        return regular_file_at(path);
    };
    const auto models = root_ / "models";
    // The backslash becomes a path separator for the lookup, while the reported reference keeps
    // the spelling of the workflow.
    auto refs = collect_workflow_model_references({{"sub\\a.safetensors", "lora_name"}}, {}, root_, recording);
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].status, "located");
    EXPECT_EQ(refs[0].reference, "sub\\a.safetensors");
    EXPECT_EQ(refs[0].local_path, (models / "loras/sub/a.safetensors").string());
    // The models folder itself comes first, then loras because of the input name "lora_name". The
    // search ends at the first hit, so the copy in checkpoints is not reached.
    EXPECT_EQ(tried, (std::vector<fs::path>{models / "sub/a.safetensors", models / "loras/sub/a.safetensors"}));

    // Class folders in table order (clip_vision before clip), then the known folders, each path once.
    const struct {
        std::string input;
        // Folders expected right after the models folder itself, in this order. The last ones
        // listed show where the general list begins or continues once the class folders are used
        // up.
        std::vector<std::string> first;
    } orders[] = {
        {"clip_vision_name", {"clip_vision", "checkpoints"}},
        {"clip_name", {"clip", "text_encoders", "checkpoints"}},
        {"unet_name", {"diffusion_models", "unet", "checkpoints"}},
        {"CKPT_name", {"checkpoints", "diffusion_models"}},
        {"image", {"checkpoints", "diffusion_models"}},
    };
    for (const auto& order : orders) {
        tried.clear();
        refs = collect_workflow_model_references({{"none.safetensors", order.input}}, {}, root_, recording);
        EXPECT_EQ(refs[0].status, "unresolved");
        // 19 is the models folder plus 18 folders below it. The total is the same for each input
        // name, so class folders move to the front without being tried twice. This has to be an
        // ASSERT, because the loop below indexes into tried; for "clip_name" it reads tried[1] to
        // tried[3].
        ASSERT_EQ(tried.size(), 19u) << order.input;
        for (std::size_t i = 0; i < order.first.size(); ++i)
            EXPECT_EQ(tried[i + 1], models / order.first[i] / "none.safetensors") << order.input;
    }

    // Addresses, unsafe paths and names of metadata are never looked up.
    tried.clear();
    // Has the same file name as the last candidate below, "other\a.safetensors", when folder and
    // case are ignored.
    const std::vector<WorkflowModelMetadata> metadata{
        {"A.SAFETENSORS", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    refs = collect_workflow_model_references({{"https://h.example/x.safetensors?download=1", "ckpt_name"},
                                              {"a//b.safetensors", "ckpt_name"},
                                              {"../b.safetensors", "lora_name"},
                                              {"sub\\..\\a.ckpt", "lora_name"},
                                              {"/abs/a.ckpt", "lora_name"},
                                              {"other\\a.safetensors", "lora_name"}},
                                             metadata, root_, recording);
    EXPECT_TRUE(tried.empty());
    // Six candidates give five references: the last one is left to the metadata entry of the same
    // name. The other five stay in the report as unresolved, although their paths are not looked
    // up.
    ASSERT_EQ(refs.size(), 5u);
    for (const auto& ref : refs) EXPECT_EQ(ref.status, "unresolved") << ref.reference;
    EXPECT_EQ(refs[0].reference, "https://h.example/x.safetensors?download=1");
}

TEST_F(WorkflowDependencies, RepeatedReferencesGiveOneEntryPerInputName) {
    file("models/loras/sub/a.safetensors");
    // Both spellings collapse into one entry, and the first one is the one looked up. The second
    // would match the file on disk but has already been dropped, so the entry stays unresolved.
    const auto same = analyze(prompt({{"1", "LoraLoader", {{"lora_name", "Sub/A.safetensors"}}},
                                      {"2", "LoraLoader", {{"lora_name", "sub\\a.safetensors"}}}}));
    ASSERT_EQ(same["models"].size(), 1u);
    EXPECT_EQ(same["models"][0]["reference"], "Sub/A.safetensors");
    EXPECT_EQ(same["models"][0]["status"], "unresolved");  // letter case counts on this file system
    // Different input names keep the two references apart, and the backslash spelling finds the
    // file as well.
    const auto two = analyze(prompt({{"1", "LoraLoader", {{"lora_name", "sub/a.safetensors"}}},
                                     {"2", "LoraLoader", {{"lora_name_2", "sub\\a.safetensors"}}}}));
    ASSERT_EQ(two["models"].size(), 2u);
    EXPECT_EQ(two["models"][1]["status"], "located");
    EXPECT_EQ(two["models"][1]["inputName"], "lora_name_2");
}

TEST(OfficialModelMetadata, ParsedFromBothPlacesAndMerged) {
    // Covers trimming, hashes with and without a type, unusable elements and repeated targets. The
    // order matters: the document's own array is read before those of its nodes, so the first
    // entry absorbs the later "A.SAFETENSORS". "inner.safetensors" inside the subgraph definition
    // is absent from the expected list.
    const json document = json::parse(R"({
        "models": [{"name":" a.safetensors ","url":" https://h.example/a ","directory":"loras",
                    "hash":"SHA256:)" + dependency_digest + R"(","hash_type":"sha256","hashType":"md5"},
                   {"url":"https://h.example/n","hash":"bad","hash_type":"sha256"},
                   "skipped",
                   {"name":"   ","hash":"bad","hashType":"sha256"},
                   {"name":"c.ckpt","hash":"bad","hashType":"sha256"},
                   {"name":"d.ckpt","hash":"abc"}],
        "nodes": [{"properties":{"models":[{"directory":"x"}, {"name":"A.SAFETENSORS","directory":"/LORAS\\",
                                             "url":"https://H.EXAMPLE/a","hash":")" + dependency_digest + R"("}]}},
                  {"properties":{"models":[{"name":"e.pt","url":"https://h.example/e1"},
                                           {"name":"E.pt","url":"https://h.example/e2","directory":"vae"}]}},
                  "junk", {"properties":"junk"}],
        "definitions":{"subgraphs":[{"nodes":[{"properties":{"models":[{"name":"inner.safetensors"}]}}]}]}})");
    const auto list = collect_official_model_metadata(document);
    const std::string missing = "工作流模型元数据缺少 name。";
    const std::string invalid = "工作流中的 SHA-256 格式无效。";
    // An entry without a name is labelled by its 1-based position in its own array. The skipped
    // string still takes position 3, so the blank name gets 4, and counting restarts at 1 for the
    // node. A missing name is reported ahead of a bad hash. A bad hash is an error for c.ckpt,
    // declared as sha256, but is dropped silently for d.ckpt, which declares no type. The two
    // "e.pt" entries stay apart because their folders differ.
    const std::vector<WorkflowModelMetadata> expected{
        {"a.safetensors", "https://h.example/a", "loras", dependency_digest, std::nullopt},
        {"未命名模型 2", "https://h.example/n", std::nullopt, std::nullopt, missing},
        {"未命名模型 4", std::nullopt, std::nullopt, std::nullopt, missing},
        {"c.ckpt", std::nullopt, std::nullopt, std::nullopt, invalid},
        {"d.ckpt", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"未命名模型 1", std::nullopt, "x", std::nullopt, missing},
        {"e.pt", "https://h.example/e1", std::nullopt, std::nullopt, std::nullopt},
        {"E.pt", "https://h.example/e2", "vae", std::nullopt, std::nullopt},
    };
    EXPECT_EQ(list, expected);

    // Same target: differing urls or hashes mark the conflict; missing fields are filled.
    std::vector<WorkflowModelMetadata> merged{{"m.ckpt", "https://h.example/1", std::nullopt, std::nullopt, std::nullopt}};
    // The names match ignoring case. The first link is kept despite the conflict, and the hash it
    // lacked is taken from the second entry.
    merge_official_model_metadata(merged, {"M.CKPT", "https://h.example/2", std::nullopt, dependency_digest, std::nullopt});
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0], (WorkflowModelMetadata{"m.ckpt", "https://h.example/1", std::nullopt, dependency_digest,
                                                "同一目标模型在工作流中包含冲突的下载地址或 SHA-256，已禁止自动下载。"}));
    merged = {{"m.ckpt", std::nullopt, "a/b", dependency_digest, std::nullopt}};
    // "\A\b/" and "a/b" name the same folder once slashes and case are evened out, so the two
    // hashes belong to one target and clash even though neither entry has a link.
    merge_official_model_metadata(merged, {"m.ckpt", std::nullopt, "\\A\\b/", std::string(64, 'f'), std::nullopt});
    EXPECT_EQ(merged.size(), 1u);
    EXPECT_TRUE(merged[0].error.has_value());
}

// Follows metadata entries into the report, where a file on disk, a conflict, a refused folder and
// a name containing a path lead to different results.
TEST_F(WorkflowDependencies, MetadataModels) {
    file("models/loras/conflict.safetensors");
    file("models/loras/sub/deep.safetensors");
    file("sub/deep.safetensors");
    // Nine metadata entries become seven models: the "conflict" pair and the "clash" pair each
    // merge into one, while the two "sub/deep" entries differ in folder and stay separate. The
    // widget value adds nothing, as canvas nodes give no candidates.
    json document = json::parse(R"({"nodes":[{"id":1,"type":"LoraLoader","widgets_values":["conflict.safetensors"]}],
        "links":[],
        "models":[
          {"name":"conflict.safetensors","url":"https://h.example/1","directory":"loras"},
          {"name":"conflict.safetensors","url":"https://h.example/2","directory":"loras"},
          {"name":"clash.safetensors","url":"https://h.example/1","directory":"loras"},
          {"name":"clash.safetensors","url":"https://h.example/2","directory":"loras"},
          {"name":"good.safetensors","url":"HTTPS://H.Example/good.safetensors","directory":"loras"},
          {"name":"refused1.safetensors","url":"https://h.example/r","directory":"Models/x"},
          {"name":"refused2.safetensors","url":"https://h.example/r","directory":"custom_nodes/x"},
          {"name":"sub/deep.safetensors","url":"https://h.example/d","directory":"loras"},
          {"name":"sub/deep.safetensors","url":"https://h.example/d","directory":"."}]})");
    const auto result = analyze(document);
    EXPECT_EQ(result["nodeCount"], 1);
    const auto& models = result["models"];
    ASSERT_EQ(models.size(), 7u);
    // The file is already present, so its conflicting links do not matter. "clash" has the same
    // conflict but no file.
    EXPECT_EQ(models[0]["status"], "located");
    EXPECT_EQ(models[0]["localPath"], (root_ / "models/loras/conflict.safetensors").string());
    EXPECT_EQ(models[1]["status"], "unresolved");  // a conflict is never downloadable
    EXPECT_EQ(models[1]["artifactUrl"], "https://h.example/1");
    // Scheme and host are written in lower case, the rest of the link is unchanged. For metadata
    // the same link also serves as the source page.
    json good = input_model("downloadable", "good.safetensors", "workflow metadata");
    good["sourcePageUrl"] = good["artifactUrl"] = "https://h.example/good.safetensors";
    good["targetDirectory"] = "models/loras";
    EXPECT_EQ(models[2], good);
    // Indexes 3 and 4 are the refused folders "Models/x" and "custom_nodes/x". A usable link does
    // not help without an accepted folder, and the refused text is not repeated in the report.
    for (int i : {3, 4}) {
        EXPECT_EQ(models[i]["status"], "unresolved");
        EXPECT_EQ(models[i]["targetDirectory"], nullptr);
    }
    // The name contains a folder, so neither entry is located or downloadable, although
    // models/loras/sub/deep.safetensors exists.
    for (int i : {5, 6}) EXPECT_EQ(models[i]["status"], "unresolved") << models[i];
    EXPECT_EQ(result["resolution"], "partiallyLocatable");
}

TEST_F(WorkflowDependencies, Formats) {
    // Each of these nodes is left out of the count for its own reason: mode 2 or 4, a type that
    // stands for no real work, a type that is no string, no type at all, or an element that is no
    // object.
    const json quiet = json::parse(R"({"links":[],"nodes":[
        {"id":1,"type":"KSampler","mode":2},{"id":2,"type":"KSampler","mode":4},{"id":3,"type":"Reroute"},
        {"id":4,"type":"Note"},{"id":5,"type":"MarkdownNote"},{"id":6,"type":7},{"id":7},"junk"]})");
    EXPECT_EQ(analyze(quiet)["nodeCount"], 0);
    // class_type is used when "type" is absent, but a null "type" does not fall back to it, so
    // node 5 is not counted. The skipped names are case-sensitive, so "reroute" counts. That
    // leaves five nodes of four types, sorted by character code with "B" before "a".
    const auto typed = analyze(json::parse(R"({"links":[],"nodes":[
        {"id":1,"class_type":"b"},{"id":2,"type":"B","mode":0},{"id":3,"type":"a"},{"id":4,"type":"a"},
        {"id":5,"type":null,"class_type":"ignored"},{"id":6,"type":"reroute"}]})"));
    EXPECT_EQ(typed["nodeCount"], 5);
    EXPECT_EQ(typed["nodeTypes"], json::parse(R"(["B","a","b","reroute"])"));
    EXPECT_EQ(typed["nodeTypeCount"], 4);

    // Canvas nodes give no candidates; subgraph instances are flattened and counted by their nodes.
    const json instance = json::parse(R"({"links":[],"nodes":[{"id":7,"type":"sg"}],
        "definitions":{"subgraphs":[{"id":"sg","inputNode":{"id":-10},"outputNode":{"id":-20},"links":[],
            "nodes":[{"id":30,"type":"CheckpointLoaderSimple","widgets_values":["a.safetensors"],
                      "properties":{"models":[{"name":"a.safetensors","directory":"checkpoints"}]}}]}]}})");
    // Node 7 is replaced by node 30 from its definition, so the type "sg" does not show up among
    // the node types.
    const auto flattened = analyze(instance);
    EXPECT_EQ(flattened["nodeTypes"], json::parse(R"(["CheckpointLoaderSimple"])"));
    EXPECT_EQ(flattened["models"], json::array());  // metadata is read from the document as stored
    // Works on a copy, from which the input node that flattening needs is removed. The conversion
    // error comes back as the error of the whole analysis.
    json broken = instance;
    broken["definitions"]["subgraphs"][0].erase("inputNode");
    EXPECT_EQ(failure(broken), "组合节点缺少输入定义，无法转换工作流。");

    // A document that is neither prompt nor canvas is accepted if it carries model metadata;
    // without it, the two documents below are refused with the same message.
    const auto metadata_only = analyze(json::parse(R"({"models":[{"name":"a.ckpt"}]})"));
    EXPECT_EQ(metadata_only["nodeCount"], 0);
    EXPECT_EQ(metadata_only["nodeTypes"], json::array());
    EXPECT_EQ(metadata_only["models"].size(), 1u);
    EXPECT_EQ(failure(json::parse(R"({"x":1})")), "工作流既不是可识别的 API/UI 格式，也没有官方模型元数据。");
    EXPECT_EQ(failure(json::array()), "工作流既不是可识别的 API/UI 格式，也没有官方模型元数据。");
}

// Entries of kind "model" complete or extend the model list, while the other kinds are listed
// separately under "sidecarEntries".
TEST_F(WorkflowDependencies, SidecarEntriesMergeIntoTheModels) {
    file("models/vae/v.safetensors");
    file("input/photo.png");
    file("input/other.png");
    const json document = prompt({{"1", "LoraLoader", {{"lora_name", "sub\\l.safetensors"}}},
                                  {"2", "VAELoader", {{"vae_name", "V.safetensors"}}},
                                  {"3", "X", {{"ckpt_name", "k.ckpt"}}}});
    // The first three entries each match a prompt reference and the fourth matches none. The
    // remaining ones are not models; they test how inputs are located and what is reported for
    // nodes and other kinds.
    const std::vector<ComfyUiDependencyManifestEntry> sidecar{
        manifest_entry("lora", "model", "https://h.example/l", "", "loras", "L.SAFETENSORS", "SHA256:" + dependency_digest),
        manifest_entry("v.safetensors", "model", "https://h.example/v", "", "vae"),
        manifest_entry("k.ckpt", "model", "", "https://h.example/page", "checkpoints"),
        manifest_entry("new.safetensors", "model", "https://h.example/n", "", "unet", "", "bad"),
        manifest_entry("photo.png", "input", "", "", "input", "other.png"),
        manifest_entry("missing.png", "input", "", "", "input", "other.png"),
        manifest_entry("../input/photo.png", "input", "", "", "input"),
        manifest_entry("Pack", "node", "https://h.example/p.zip", "", "custom_nodes/x", "", "not-a-hash"),
        manifest_entry("misc", "other", "", "https://h.example/page", "loras"),
    };
    const auto result = analyze(document, sidecar);
    const auto& models = result["models"];
    ASSERT_EQ(models.size(), 4u) << models.dump(1);
    // Matched through the entry's file name "L.SAFETENSORS", not its name "lora", ignoring case
    // and the folder "sub". The reference keeps its own spelling.
    json lora = input_model("downloadable", "sub\\l.safetensors", "lora_name");
    lora["artifactUrl"] = "https://h.example/l";
    lora["targetDirectory"] = "models/loras";
    lora["sha256"] = dependency_digest;
    EXPECT_EQ(models[0], lora);
    // The prompt says "V", the disk has "v". The file is found through the folder and name of the
    // sidecar entry, and the reference still shows the prompt's spelling.
    json vae = input_model("located", "V.safetensors", "vae_name");
    vae["localPath"] = (root_ / "models/vae/v.safetensors").string();
    vae["artifactUrl"] = "https://h.example/v";
    vae["targetDirectory"] = "models/vae";
    EXPECT_EQ(models[1], vae);
    json ckpt = input_model("unresolved", "k.ckpt", "ckpt_name");  // a page alone downloads nothing
    ckpt["sourcePageUrl"] = "https://h.example/page";
    ckpt["targetDirectory"] = "models/checkpoints";
    EXPECT_EQ(models[2], ckpt);
    // No reference matches, so the entry is appended as a model of its own, with a fixed label in
    // place of an input name.
    json added = input_model("downloadable", "new.safetensors", "应用依赖清单");
    added["artifactUrl"] = "https://h.example/n";
    added["targetDirectory"] = "models/unet";
    EXPECT_EQ(models[3], added);

    // Inputs are looked up by name, not by file name: "missing.png" is not located even though its
    // file name "other.png" exists. A name that climbs out of the folder is not located either.
    // For "Pack" the artifact link doubles as the page, its custom_nodes folder is left out, and
    // it is not downloadable.
    EXPECT_EQ(result["sidecarEntries"], json::parse(R"([
        {"name":"photo.png","kind":"input","sourcePageUrl":null,"artifactUrl":null,"targetDirectory":"input","sha256":null,"located":true,"downloadable":false},
        {"name":"missing.png","kind":"input","sourcePageUrl":null,"artifactUrl":null,"targetDirectory":"input","sha256":null,"located":false,"downloadable":false},
        {"name":"../input/photo.png","kind":"input","sourcePageUrl":null,"artifactUrl":null,"targetDirectory":"input","sha256":null,"located":false,"downloadable":false},
        {"name":"Pack","kind":"node","sourcePageUrl":"https://h.example/p.zip","artifactUrl":"https://h.example/p.zip","targetDirectory":null,"sha256":"not-a-hash","located":false,"downloadable":false},
        {"name":"misc","kind":"other","sourcePageUrl":"https://h.example/page","artifactUrl":null,"targetDirectory":"models/loras","sha256":null,"located":false,"downloadable":false}])"));
    EXPECT_EQ(result["resolution"], "partiallyLocatable");
    EXPECT_EQ(result["note"], sidecar_note);
}

// Covers the sidecar file alone. The workflow it belongs to is not created here, because reading
// and writing the sidecar need just its path.
class DependencySidecar : public ::testing::Test {
protected:
    // The entries read, as their written JSON text.
    std::string read() { return texts(read_workflow_dependency_sidecar(workflow_)); }
    // Compares entries through their written form, so a difference in order or in a single field
    // shows up as readable text.
    static std::string texts(const std::vector<ComfyUiDependencyManifestEntry>& entries) {
        return vantorel::json::to_compact(entries);
    }
    void write_sidecar(const std::string& text) { ScratchDir::write_at(sidecar_, text); }

    ScratchDir dir_;
    // The sidecar name below is the full workflow name, extension included, plus a suffix. dir_
    // has to be declared before both paths.
    fs::path workflow_ = dir_ / "flows" / "flow.json";
    fs::path sidecar_ = dir_ / "flows" / "flow.json.vantorel-deps";
};

TEST_F(DependencySidecar, ReadNormalisedAndBounded) {
    EXPECT_EQ(workflow_dependency_sidecar_path(workflow_), sidecar_);
    EXPECT_EQ(read(), "[]");  // missing
    // Two of the five entries survive. An http artifact link drops its entry, whereas an http page
    // link is merely emptied. An empty name or an unknown kind drops the entry too. In the first
    // entry blanks are trimmed, and kind, host and hash are put in lower case.
    write_sidecar(R"({"extra":1,"dependencies":[
        {"name":" a ","kind":" MODEL ","artifactUrl":" https://H.example/a ","sourcePageUrl":"http://h.example/p",
         "fileName":" a.ckpt ","sha256":" ABC ","unknown":"x"},
        {"name":"dropped","kind":"model","artifactUrl":"http://h.example/a"},
        {"name":"","kind":"node"},
        {"name":"n","kind":"plugin"},
        {"kind":"input","name":"i.png"}]})");
    const std::vector<ComfyUiDependencyManifestEntry> expected{
        manifest_entry("a", "model", "https://h.example/a", "", "", "a.ckpt", "abc"), manifest_entry("i.png", "input")};
    EXPECT_EQ(read(), texts(expected));

    // A wrong structure makes the whole file count as empty. That includes a single name of the
    // wrong type, in contrast to the entries above, which are dropped one by one.
    for (const std::string text : {"not json", R"({"entries":[]})", "[]", R"({"dependencies":[{"name":1}]})",
                                   R"({"dependencies":{}})"}) {
        write_sidecar(text);
        EXPECT_EQ(read(), "[]") << text;
    }

    // 262,144 bytes are read; one more and the file counts as absent.
    const std::string body = R"({"dependencies":[{"name":"x","kind":"other"}]})";
    // Trailing spaces are valid after a JSON document, so the content stays the same and the size
    // alone decides the result.
    write_sidecar(body + std::string(262'144 - body.size(), ' '));
    EXPECT_EQ(read(), texts({manifest_entry("x", "other")}));
    write_sidecar(body + std::string(262'145 - body.size(), ' '));
    EXPECT_EQ(read(), "[]");
}

TEST_F(DependencySidecar, WrittenWholeOrNotAtAll) {
    // With no valid entry left, nothing is written at all.
    write_workflow_dependency_sidecar(workflow_, {manifest_entry("", "model"), manifest_entry("x", "plugin")});
    EXPECT_FALSE(fs::exists(sidecar_));
    fs::create_directories(workflow_.parent_path());
    write_sidecar("old");
    // Again no entry is valid, and the existing sidecar is neither emptied nor removed.
    write_workflow_dependency_sidecar(workflow_, {manifest_entry("x", "model", "http://h.example/a")});
    EXPECT_EQ(ScratchDir::read(sidecar_), "old");

    // Entries are normalised before writing, as they are when read, and the ftp entry is dropped
    // without holding back the valid one.
    write_workflow_dependency_sidecar(workflow_, {manifest_entry(" a ", "Model", "https://h.example/a", "", "loras", "", "AB"),
                                                  manifest_entry("bad", "model", "ftp://h.example/a")});
    // Fixes the layout: two spaces of indent, fields in this order, empty fields written out as
    // empty strings, and no newline at the end.
    EXPECT_EQ(ScratchDir::read(sidecar_),
              "{\n  \"dependencies\": [\n    {\n      \"name\": \"a\",\n      \"kind\": \"model\",\n"
              "      \"artifactUrl\": \"https://h.example/a\",\n      \"sourcePageUrl\": \"\",\n"
              "      \"targetDirectory\": \"loras\",\n      \"fileName\": \"\",\n      \"sha256\": \"ab\"\n    }\n  ]\n}");
    EXPECT_EQ(read(), texts({manifest_entry("a", "model", "https://h.example/a", "", "loras", "", "ab")}));

    // An interrupted write leaves the old sidecar whole.
    const std::string before = ScratchDir::read(sidecar_);
    vantorel::base::AtomicWriteOptions crash;
    // Returning false stops the write just before the new file would take the place of the old
    // one.
    crash.before_rename = [](const fs::path&) { return false; };
    write_workflow_dependency_sidecar(workflow_, {manifest_entry("b", "other")}, crash);
    EXPECT_EQ(ScratchDir::read(sidecar_), before);

    // A folder that cannot be written: no error reaches the caller.
    write_workflow_dependency_sidecar(dir_ / "no-such-folder" / "flow.json", {manifest_entry("b", "other")});
    EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

// Runs the same analysis from a path: the command takes the ComfyUI root from the settings, reads
// the workflow and picks up the sidecar beside it.
TEST(AnalyzeWorkflowDependenciesCommand, ThroughTheDispatcher) {
    vantorel::test::ComfyUiCommands cmds;
    // Returns the raw answer, so refusals can be checked by their text; the successful call
    // further down uses value() instead.
    const auto call = [&](const std::string& path) {
        return cmds.call("analyze_comfyui_workflow_dependencies", {{"path", path}});
    };
    // No settings have been written yet, so the answer concerns the missing import and not the
    // path.
    auto answer = call("/tmp/none.json");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "尚未导入 ComfyUI。");

    const auto top = cmds.box() / "portable";
    vantorel::test::make_portable_tree(top);
    // The settings name the portable folder, while model files are looked up in the ComfyUI folder
    // inside it.
    cmds.write_settings(top, 8188);
    const auto root = top / "ComfyUI";
    ScratchDir::write_at(root / "models/loras/a.safetensors", "x");
    const auto workflow = ScratchDir::write_at(
        cmds.box() / "my flows" / "flow.json",
        R"({"1":{"class_type":"LoraLoader","inputs":{"lora_name":"a.safetensors"}}})");
    ScratchDir::write_at(cmds.box() / "my flows" / "flow.json.vantorel-deps",
                         R"({"dependencies":[{"name":"b.safetensors","kind":"model"}]})");
    // Blanks and quotes around the path are removed before use, while the space inside "my flows"
    // must survive.
    const auto result = cmds.value("analyze_comfyui_workflow_dependencies",
                                   {{"path", "  \"" + workflow.string() + "\" "}});
    EXPECT_EQ(result["nodeTypes"], json::parse(R"(["LoraLoader"])"));
    // One model comes from the prompt, the other from the sidecar. The second has neither link nor
    // folder, hence the partial verdict.
    ASSERT_EQ(result["models"].size(), 2u);
    EXPECT_EQ(result["models"][0]["localPath"], (root / "models/loras/a.safetensors").string());
    EXPECT_EQ(result["models"][1]["inputName"], "应用依赖清单");
    EXPECT_EQ(result["resolution"], "partiallyLocatable");
    EXPECT_EQ(result["note"], sidecar_note);

    // The last extension counts, so "flow.json.txt" is refused.
    answer = call(workflow.string() + ".txt");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "只有 JSON 工作流可以直接提交运行。");
    EXPECT_FALSE(call("relative.json").ok);
}

}  // namespace
