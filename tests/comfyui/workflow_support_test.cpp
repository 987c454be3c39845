#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_sandbox.hpp"
#include "comfyui/workflow_support.hpp"
#include "fakes/comfyui_trees.hpp"
#include "support/config_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantorel::comfyui;
using vantorel::test::write_text;

TEST(WorkflowSupport, SubgraphLinkIdsAndLinksIntoANode) {
    const auto links = json::parse(R"([[5,1,0,2,1],{"id":"7","origin_id":3,"origin_slot":0,"target_id":2,"target_slot":1},
        "not a link",[5,4,0,9,0],[8,1,0,"2",0]])");
    std::map<std::string, std::string> ids{{"old", "kept"}};
    collect_subgraph_link_ids(links, "12", ids);
    EXPECT_EQ(ids, (std::map<std::string, std::string>{{"5", "vantorel_subgraph_12_link_5"},
                                                       {"7", "vantorel_subgraph_12_link_7"},
                                                       {"8", "vantorel_subgraph_12_link_8"},
                                                       {"old", "kept"}}));
    std::map<std::uint64_t, CanvasLink> into;
    collect_links_into_node(links, "2", into);
    ASSERT_EQ(into.size(), 2u);
    EXPECT_EQ(into.at(1).id, "7") << "the later link into slot 1 wins";
    EXPECT_EQ(into.at(0).id, "8");
}

TEST(WorkflowSupport, MetadataDependencies) {
    vantorel::test::ScratchDir dir;
    const auto root = dir / "ComfyUI";
    write_text(root / "models" / "loras" / "present.safetensors", "x");
    const std::string url = "https://huggingface.co/org/repo/resolve/main/x.safetensors";
    const std::vector<ModelMetadataEntry> entries{
        {"missing.safetensors", url, "loras", "ab", std::nullopt},
        {"missing.safetensors", url, "models/loras", std::nullopt, "两个条目不一致"},
        {"present.safetensors", std::nullopt, "models/loras", std::nullopt, std::nullopt},
        {"run.py", url, "models/loras", std::nullopt, std::nullopt},
        {"x.safetensors", "http://huggingface.co/x.safetensors", "models/loras", std::nullopt, std::nullopt},
        {"x.safetensors", url, "../x", std::nullopt, std::nullopt},
    };
    const auto records = check_metadata_model_dependencies(entries, root);
    ASSERT_EQ(records.size(), entries.size());
    EXPECT_EQ(records[0], (WorkflowModelDependency{"missing.safetensors", "workflow metadata", "downloadable",
                                                   std::nullopt, url, url, "models/loras", "ab"}));
    EXPECT_EQ(records[1].status, "unresolved");
    EXPECT_EQ(records[2].status, "located");
    EXPECT_EQ(records[2].local_path, (root / "models" / "loras" / "present.safetensors").string());
    EXPECT_EQ(records[3].status, "unresolved") << "a refused name";
    EXPECT_EQ(records[4].status, "unresolved");
    EXPECT_EQ(records[4].artifact_url, std::nullopt);
    EXPECT_EQ(records[5].status, "unresolved") << "a refused directory";
    EXPECT_EQ(records[5].target_directory, std::nullopt);
}

TEST(WorkflowSupport, FirstCanvasWorkflowFile) {
    vantorel::test::ScratchDir dir;
    const std::string canvas = R"({"nodes":[],"links":[]})";
    {
        std::ofstream big(dir / "big.json", std::ios::binary);
        big << canvas;
        big.seekp(20 * 1024 * 1024);
        big.put(' ');
    }
    {
        std::ofstream edge(dir / "edge.json", std::ios::binary);
        edge << canvas;
        edge.seekp(16'777'216 - 1);
        edge.put(' ');
    }
    write_text(dir / "api.json", R"({"3":{"class_type":"K"}})");
    write_text(dir / "half.json", R"({"nodes":[]})");
    write_text(dir / "canvas.json", canvas);
    fs::create_symlink(dir / "canvas.json", dir / "link.json");
    fs::create_directories(dir / "folder.json");
    EXPECT_EQ(find_first_canvas_workflow_file({dir / "none.json", dir / "big.json", dir / "link.json",
                                               dir / "folder.json", dir / "api.json", dir / "half.json",
                                               dir / "canvas.json"}),
              canvas);
    const auto edge = find_first_canvas_workflow_file({dir / "edge.json"});
    ASSERT_TRUE(edge.has_value());
    EXPECT_EQ(edge->size(), 16'777'216u);
    EXPECT_EQ(find_first_canvas_workflow_file({dir / "api.json"}), std::nullopt);
}

TEST(WorkflowSupport, SafeRelativeEntries) {
    EXPECT_EQ(keep_safe_relative_entries({"a/b/", "../x", "/abs", "  ", "models", " c// ", "x..y"}),
              (std::vector<std::string>{"a/b", "models", "c"}));
}

TEST(WorkflowSupport, DependencyDownloadBodyHandsTheDownloadAReadyReporter) {
    vantorel::test::ConfigSandbox config;
    std::vector<std::string> events;
    auto sink = [&events](std::string_view event, std::string_view payload) {
        events.push_back(std::string(event) + " " + std::string(payload));
    };
    auto flag = std::make_shared<std::atomic<bool>>(false);
    fs::path seen_settings;
    fs::path seen_workflow;
    auto fake = [&](const fs::path& settings, const fs::path& workflow, ComfyUiDownloadReporter& reporter) {
        seen_settings = settings;
        seen_workflow = workflow;
        EXPECT_EQ(reporter.run_id, "run-1");
        report_comfyui_download_progress(reporter, "a.safetensors", 5, 10);
        return std::string("result");
    };
    EXPECT_EQ(run_workflow_dependency_download("  \"/flows/demo.json\" ", "run-1", flag, sink, fake), "result");
    EXPECT_EQ(seen_workflow, fs::path("/flows/demo.json"));
    EXPECT_EQ(seen_settings, comfyui_settings_path());
    ASSERT_EQ(events.size(), 1u) << "the first report goes out at once";
    EXPECT_TRUE(events[0].starts_with("comfyui-download-progress ")) << events[0];
    EXPECT_NE(events[0].find("\"runId\":\"run-1\""), std::string::npos) << events[0];
}

}  // namespace
