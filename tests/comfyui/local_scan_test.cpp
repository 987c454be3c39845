#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "comfyui/local_scan.hpp"
#include "comfyui/path_keys.hpp"
#include "comfyui/resource_listing.hpp"
#include "fakes/comfyui_trees.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vantorel::comfyui;
using vantorel::test::ComfyUiCommands;
using vantorel::test::place_comfyui_app;
using vantorel::test::write_text;

constexpr const char* expired = "ComfyUI 本地扫描游标已失效，请重新开始扫描。";

void touch_files(const fs::path& folder, int count, const std::string& extension) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) std::ofstream(folder / ("f" + std::to_string(10000 + i) + extension));
}

class LocalScan : public ::testing::Test {
protected:
    LocalScan() {
        root_ = cmds_.box() / "ComfyUI";
        place_comfyui_app(root_, {});
        cmds_.write_settings(root_, 8188);
        cmds_.state().clock_for_test([this] { return now_; });
    }

    vantorel::platform::Answer scan(json args = json::object()) { return cmds_.call("scan_comfyui_local_resources", args); }
    json page(json args = json::object()) { return cmds_.value("scan_comfyui_local_resources", args); }
    // Every item of a scan run to its end, one page of `limit` after the other.
    std::vector<json> all_items(json first_args = json::object()) {
        std::vector<json> items;
        auto current = page(first_args);
        for (int guard = 0; guard < 1000; ++guard) {
            for (const auto& item : current["items"]) items.push_back(item);
            if (!current["hasMore"].get<bool>()) break;
            current = page({{"cursor", current["nextCursor"]}});
        }
        return items;
    }

    ComfyUiCommands cmds_;
    fs::path root_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(LocalScan, PagesWalkTheModelsWithACursorUntilTheLastPage) {
    touch_files(root_ / "models" / "checkpoints", 250, ".safetensors");
    const auto first = page({{"limit", 100}});
    EXPECT_EQ(first["readiness"], "ready");
    EXPECT_EQ(first["items"].size(), 100u);
    EXPECT_TRUE(first["hasMore"].get<bool>());
    EXPECT_TRUE(std::regex_match(first["nextCursor"].get<std::string>(), std::regex("comfy-[0-9]+-[0-9]+")));
    EXPECT_EQ(first["rootDirectory"], root_.string());
    const auto second = page({{"cursor", first["nextCursor"]}, {"limit", 100}});
    EXPECT_EQ(second["items"].size(), 100u);
    EXPECT_EQ(second["nextCursor"], first["nextCursor"]);
    const auto third = page({{"cursor", first["nextCursor"]}, {"limit", 100}});
    EXPECT_EQ(third["items"].size(), 50u);
    EXPECT_FALSE(third["hasMore"].get<bool>());
    EXPECT_TRUE(third["nextCursor"].is_null());

    std::set<std::string> paths;
    for (const auto* p : {&first, &second, &third})
        for (const auto& item : (*p)["items"]) paths.insert(item["path"].get<std::string>());
    EXPECT_EQ(paths.size(), 250u) << "no file listed twice or left out";
    // The finished scan is gone.
    EXPECT_EQ(scan({{"cursor", first["nextCursor"]}}).text, expired);
}

TEST_F(LocalScan, PageSizeIsOneForZeroAndAtMostTwoHundred) {
    touch_files(root_ / "models" / "loras", 450, ".pt");
    EXPECT_EQ(page({{"limit", 0}})["items"].size(), 1u);
    EXPECT_EQ(page({{"limit", 1000}})["items"].size(), 200u);
    EXPECT_EQ(page()["items"].size(), 100u) << "100 without a limit";
}

TEST_F(LocalScan, VisitBudgetEndsAPageWithoutItems) {
    touch_files(root_ / "models" / "loras", 10'000, ".txt");
    const auto first = page({{"limit", 10}, {"category", "loras"}});
    EXPECT_TRUE(first["items"].empty());
    EXPECT_TRUE(first["hasMore"].get<bool>());
    auto runtime = cmds_.state().runtime().lock();
    ASSERT_TRUE(runtime.has_value());
    const auto& session = (*runtime)->scan_sessions.at(first["nextCursor"].get<std::string>());
    EXPECT_EQ(session.visited_entries, 200u);
    EXPECT_EQ(session.consumed, 200u);
}

TEST_F(LocalScan, SessionsExpireWhenIdleEvictedOrForAnotherRoot) {
    touch_files(root_ / "models" / "vae", 3, ".safetensors");
    const auto cursor_of = [&] { return page({{"limit", 1}})["nextCursor"].get<std::string>(); };
    {
        SCOPED_TRACE("idle");
        const auto cursor = cursor_of();
        now_ += std::chrono::seconds(300);
        EXPECT_TRUE(scan({{"cursor", cursor}, {"limit", 1}}).ok) << "exactly 300 s is kept";
        now_ += std::chrono::seconds(301);
        EXPECT_EQ(scan({{"cursor", cursor}, {"limit", 1}}).text, expired);
    }
    {
        SCOPED_TRACE("nine new scans");
        std::vector<std::string> cursors;
        for (int i = 0; i < 9; ++i) {
            cursors.push_back(cursor_of());
            now_ += std::chrono::seconds(1);
        }
        EXPECT_EQ(scan({{"cursor", cursors[0]}, {"limit", 1}}).text, expired);
        EXPECT_TRUE(scan({{"cursor", cursors[1]}, {"limit", 1}}).ok);
    }
    {
        SCOPED_TRACE("another root");
        const auto cursor = cursor_of();
        const auto other = cmds_.box() / "Other";
        place_comfyui_app(other, {"models"});
        cmds_.write_settings(other, 8188);
        EXPECT_EQ(scan({{"cursor", cursor}, {"limit", 1}}).text, expired);
    }
    {
        SCOPED_TRACE("unknown cursor");
        EXPECT_EQ(scan({{"cursor", "comfy-1-1"}}).text, expired);
    }
}

TEST_F(LocalScan, ASecondCallWithTheCursorWhileAPageIsProducedFindsNone) {
    touch_files(root_ / "models" / "vae", 3, ".safetensors");
    const auto cursor = page({{"limit", 1}})["nextCursor"].get<std::string>();
    std::optional<std::string> inner;
    bool fired = false;
    cmds_.state().while_scanning_for_test([&] {
        if (std::exchange(fired, true)) return;
        auto again = scan_comfyui_local_resources(cmds_.settings_path(), cmds_.state(), cursor, 1, std::nullopt);
        inner = again ? std::string("a page") : again.error();
    });
    EXPECT_TRUE(scan({{"cursor", cursor}, {"limit", 1}}).ok);
    EXPECT_EQ(inner, expired);
}

TEST_F(LocalScan, ReadinessWithoutSettingsOrForAnInvalidInstallation) {
    fs::remove(cmds_.settings_path());
    EXPECT_EQ(page(), json::parse(R"({"readiness":"unconfigured","items":[],"nextCursor":null,"hasMore":false,
        "configured":false,"rootDirectory":null,"message":"尚未导入 ComfyUI。"})"));
    const auto empty = cmds_.box() / "Empty";
    fs::create_directories(empty);
    cmds_.write_settings(empty, 8188);
    const auto invalid = page();
    EXPECT_EQ(invalid["readiness"], "invalid");
    EXPECT_TRUE(invalid["configured"].get<bool>());
    EXPECT_EQ(invalid["rootDirectory"], empty.string());
    EXPECT_TRUE(invalid["message"].is_string());
    EXPECT_TRUE(invalid["items"].empty());
}

TEST_F(LocalScan, CategoriesSelectTheirRoots) {
    write_text(root_ / "custom_nodes" / "pack" / "__init__.py", "");
    write_text(root_ / "input" / "a.png", "x");
    write_text(root_ / "models" / "loras" / "l.safetensors", "x");
    write_text(root_ / "models" / "vae" / "v.safetensors", "x");
    write_text(root_ / "workflows" / "w.json", "{}");
    const struct {
        const char* category;
        const char* type;
        const char* label;
    } cases[] = {
        {"Custom Nodes", "custom_node", "自定义节点"}, {"custom-nodes", "custom_node", "自定义节点"},
        {" 输入素材 ", "input", "输入素材"},           {"loras", "model", "LoRA"},
        {"LoRAs", "model", "LoRA"},                   {"Workflows", "workflow", "工作流"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        const auto items = page({{"category", c.category}})["items"];
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0]["resourceType"], c.type);
        EXPECT_EQ(items[0]["category"], c.label);
    }
    EXPECT_EQ(scan({{"category", " xyz "}}).text, "未知的 ComfyUI 本地资源分类：xyz");
    EXPECT_EQ(page({{"category", "  "}})["items"].size(), 5u) << "a blank category filters nothing";
}

TEST_F(LocalScan, ItemsOfEachRootType) {
    write_text(root_ / "custom_nodes" / "ComfyUI-Manager" / "__init__.py", "print()");
    write_text(root_ / "custom_nodes" / "loose.py", "");
    write_text(root_ / "models" / "checkpoints" / ".git" / "x.safetensors", "x");
    write_text(root_ / "models" / "checkpoints" / "__pycache__" / "x.safetensors", "x");
    write_text(root_ / "models" / "checkpoints" / "venv" / "x.safetensors", "x");
    write_text(root_ / "models" / "checkpoints" / "sub" / "deep.CKPT", "12345");
    write_text(root_ / "models" / "checkpoints" / "notes.txt", "x");
    write_text(root_ / "outside" / "linked.safetensors", "x");
    fs::create_directory_symlink(root_ / "outside", root_ / "models" / "checkpoints" / "linked-folder");
    fs::create_symlink(root_ / "outside" / "linked.safetensors", root_ / "models" / "checkpoints" / "link.safetensors");
    write_text(root_ / "user" / "default" / "workflows" / "api.json",
               R"({"3":{"class_type":"KSampler","inputs":{}}})");
    write_text(root_ / "user" / "default" / "workflows" / "ui.json", R"({"nodes":[],"links":[]})");
    write_text(root_ / "user" / "default" / "workflows" / "broken.json", "{");
    write_text(root_ / "user" / "default" / "workflows" / "image.png", "png");
    write_text(root_ / "user" / "default" / "workflows" / "   .json", "{}");
    {
        std::ofstream big(root_ / "user" / "default" / "workflows" / "big.json", std::ios::binary);
        big << R"({"3":{"class_type":"K"}})";
        big.seekp(16'777'217 - 1);
        big.put(' ');
    }
    write_text(root_ / "input" / "old.bin", "x");
    const timeval times[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimes((root_ / "input" / "old.bin").c_str(), times), 0);

    std::map<std::string, json> by_name;
    for (const auto& item : all_items({{"limit", 3}}))
        by_name[fs::path(item["path"].get<std::string>()).filename().string()] = item;

    std::set<std::string> names;
    for (const auto& [name, item] : by_name) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"ComfyUI-Manager", "deep.CKPT", "api.json", "ui.json", "broken.json",
                                            "image.png", "   .json", "big.json", "old.bin"}));

    const auto& node = by_name["ComfyUI-Manager"];
    EXPECT_EQ(node["resourceType"], "custom_node");
    EXPECT_EQ(node["size"], 0);
    EXPECT_EQ(node["title"], "ComfyUI-Manager");
    EXPECT_TRUE(node["workflowFormat"].is_null());
    EXPECT_EQ(by_name["deep.CKPT"]["size"], 5);
    EXPECT_EQ(by_name["deep.CKPT"]["title"], "deep");
    EXPECT_EQ(by_name["deep.CKPT"]["category"], "Checkpoint");
    EXPECT_TRUE(by_name["deep.CKPT"]["source"].is_null());

    const struct {
        const char* name;
        const char* format;
        bool runnable;
    } workflows[] = {{"api.json", "apiJson", true},     {"ui.json", "uiJson", false},
                     {"image.png", "png", false},       {"broken.json", "unknownJson", false},
                     {"big.json", "unknownJson", false}};
    for (const auto& w : workflows) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(by_name[w.name]["workflowFormat"], w.format);
        EXPECT_EQ(by_name[w.name]["workflowRunnable"], w.runnable);
        EXPECT_EQ(by_name[w.name]["category"], "工作流");
    }
    EXPECT_EQ(by_name["   .json"]["title"], "未命名资源");
    EXPECT_TRUE(by_name["old.bin"]["modifiedAt"].is_null());
    EXPECT_TRUE(by_name["api.json"]["modifiedAt"].is_number_unsigned());
}

TEST(LocalScanRules, SkippedFoldersAndCanvasObjects) {
    for (const auto* name : {".hg", ".git", ".SVN", "venv", ".venv", "__pycache__", ".mypy_cache", "node_modules",
                             ".pytest_cache"})
        EXPECT_TRUE(is_skipped_scan_folder(name)) << name;
    EXPECT_FALSE(is_skipped_scan_folder("git"));
    EXPECT_FALSE(is_skipped_scan_folder("\xff.git"));
    EXPECT_TRUE(is_canvas_workflow_object(json::parse(R"({"nodes":[]})")));
    EXPECT_TRUE(is_canvas_workflow_object(json::parse(R"({"nodes":{},"links":[]})")));
    EXPECT_FALSE(is_canvas_workflow_object(json::parse(R"({"nodes":{}})")));
    EXPECT_FALSE(is_canvas_workflow_object(json::parse("[]")));
}

TEST(LocalScanRules, PruningDropsIdleThenOldest) {
    using namespace std::chrono;
    const steady_clock::time_point now{hours(2)};
    std::map<std::string, ComfyUiScanSession> sessions;
    for (int i = 0; i < 9; ++i) sessions["s" + std::to_string(i)].last_use = now - seconds(10 - i);
    sessions["idle"].last_use = now - seconds(301);
    sessions["edge"].last_use = now - seconds(300);
    prune_comfyui_scan_sessions(sessions, false, now);
    EXPECT_EQ(sessions.size(), 8u);
    EXPECT_FALSE(sessions.contains("idle"));
    EXPECT_FALSE(sessions.contains("edge")) << "the oldest goes first once the idle ones are gone";
    EXPECT_FALSE(sessions.contains("s0"));
    prune_comfyui_scan_sessions(sessions, true, now);
    EXPECT_EQ(sessions.size(), 7u);
    EXPECT_FALSE(sessions.contains("s1"));
}

// ---- the one-shot listing ----

class ResourceListing : public LocalScan {
protected:
    json list() { return cmds_.value("list_comfyui_resources"); }
};

TEST_F(ResourceListing, RecordsCarryIdsFileTypesAndTemplateCovers) {
    write_text(root_ / "custom_nodes" / "pack" / "x.py", "");
    write_text(root_ / "models" / "loras" / "x.safetensors", "x");
    write_text(root_ / "input" / "README", "x");
    write_text(root_ / "workflows" / "text_to_image.json", R"({"nodes":[],"links":[]})");
    write_text(root_ / "workflows" / "text_to_image.png", "png");
    vantorel::test::make_venv_tree(root_);
    const auto templates = vantorel::test::add_template_package(
        root_ / ".venv" / "lib" / "site-packages", "comfyui_workflow_templates_media_api", {"text_to_image-1.webp"});
    const auto records = list();
    std::map<std::string, json> by_title;
    for (const auto& record : records) by_title[record["fileType"].get<std::string>()] = record;
    ASSERT_EQ(records.size(), 5u) << records.dump();
    EXPECT_EQ(by_title["NODE"]["title"], "pack");
    EXPECT_EQ(by_title["资源"]["title"], "README");
    const auto& lora = by_title["SAFETENSORS"];
    EXPECT_EQ(lora["id"], fmt::format("comfyui-{:016x}", fnv1a_64(path_compare_key(lora["path"].get<std::string>()))));
    EXPECT_TRUE(lora["previewPath"].is_null());
    EXPECT_TRUE(lora["dependencies"].is_null());
    EXPECT_EQ(lora["fileSize"], 1);
    EXPECT_TRUE(by_title["PNG"]["previewPath"].is_null()) << "a png workflow never gets a cover";
    EXPECT_EQ(by_title["PNG"]["workflowFormat"], "png");
    EXPECT_EQ(by_title["JSON"]["workflowFormat"], "uiJson");
    EXPECT_EQ(by_title["JSON"]["previewPath"], (templates / "text_to_image-1.webp").string());
}

TEST_F(ResourceListing, EmptyWithoutSettingsOrForAnInvalidInstallation) {
    fs::remove(cmds_.settings_path());
    EXPECT_EQ(list(), json::array());
    const auto empty = cmds_.box() / "Empty";
    fs::create_directories(empty);
    cmds_.write_settings(empty, 8188);
    EXPECT_EQ(list(), json::array());
}

TEST_F(ResourceListing, TaskFailureIsNamed) {
    cmds_.state().fail_blocking_work_for_test("boom");
    EXPECT_EQ(cmds_.call("list_comfyui_resources").text, "ComfyUI 本地资源扫描线程异常：boom");
}

TEST_F(ResourceListing, CeilingsStopTheListingQuietly) {
    touch_files(root_ / "models" / "checkpoints", 30, ".safetensors");
    touch_files(root_ / "models" / "unet", 450, ".gguf");
    touch_files(root_ / "models" / "vae", 30, ".safetensors");
    const auto listed = [&](const ComfyUiListingLimits& limits) {
        const auto records = collect_all_comfyui_resources(cmds_.settings_path(), limits);
        EXPECT_TRUE(records.has_value());
        return records ? records->size() : 0;
    };
    ComfyUiListingLimits records;
    records.max_records = 25;
    EXPECT_EQ(listed(records), 25u) << "record ceiling";

    // The first page reads 200 entries: beyond the entry ceiling, so no second page.
    ComfyUiListingLimits entries;
    entries.max_visited_entries = 9;
    EXPECT_EQ(listed(entries), 200u) << "entry ceiling";

    // Every look at the clock is 4 s later: the second page would start 12 s in.
    ComfyUiListingLimits time;
    auto clock = std::chrono::steady_clock::time_point{};
    time.clock = [&clock] { return clock += std::chrono::seconds(4); };
    time.time_limit = std::chrono::seconds(10);
    EXPECT_EQ(listed(time), 200u) << "time limit";

    EXPECT_EQ(listed({}), 510u);
}

TEST(ResourceIds, Fnv1aAndPathSpellings) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
    vantorel::ComfyUiInstallation installation;
    ComfyUiLocalResource a;
    a.title = "a";
    a.resource_type = "model";
    a.path = "/c/models/loras/a.safetensors";
    ComfyUiLocalResource b = a;
    b.path = "\\c\\models\\loras\\a.safetensors";
    ComfyUiLocalResource c = a;
    c.path = "/c/models/loras/A.safetensors";
    const auto id = to_comfyui_resource_record(installation, a).id;
    EXPECT_TRUE(std::regex_match(id, std::regex("comfyui-[0-9a-f]{16}")));
    EXPECT_EQ(to_comfyui_resource_record(installation, b).id, id);
    EXPECT_NE(to_comfyui_resource_record(installation, c).id, id) << "letter case names another file here";
}

}  // namespace
