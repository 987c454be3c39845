/*
 * Checks the category store from file to memory and back. Tests put JSON under a sandbox's library
 * folders, load it as a normalised store and compare the fields. The workspace and shared files
 * are merged into one view and split again on saving, with the workspace written first, so that a
 * failure there leaves the shared file alone. Further tests fix the exact bytes written and show
 * that sections are kept in memory until the file is replaced. The active workspace must be set
 * first, because it decides which categories are built in.
 */
#include "library/store/category_store.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "library/store/category_sections.hpp"
#include "records/json_codec.hpp"
#include "support/category_store_file.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::LibrarySandbox;
using Names = std::vector<std::string>;
using Lists = std::map<std::string, Names>;

fs::path store_file(const fs::path& library_dir) { return vantorel::test::category_store_file(library_dir); }

std::string read_bytes(const fs::path& path) { return vantorel::test::ScratchDir::read(path); }

LocalResourceCategoryStore read_store(const fs::path& library_dir) {
    return vantorel::test::read_category_store(library_dir);
}

TEST(CategoryStoreLoad, StoredFilesReadAsNormalisedStores) {
    struct Case {
        std::string name;
        std::string workspace;
        // nullopt writes no file at all. That case and the damaged file both load as a store with
        // just the workspace's categories.
        std::optional<std::string> stored;
        // When true, the workspace's categories missing from the file are added; when false, an
        // empty stored list stays empty.
        bool with_workspace_categories;
        Names categories;
        Lists subcategories;
        std::set<std::string> initialized;
        std::set<std::string> retired;
    };
    // For max the stored names clean up to A and 灵感. The five missing workspace categories go in
    // front in their own order, and 灵感 keeps its stored place after A. Without a categories key
    // the rest of the file is dropped too, so the tags of 模型 vanish. Empty tag lists are also
    // dropped, and before they can replace anything: of the three keys that trim to 模型, the last
    // is empty and the result is b.
    const std::vector<Case> cases{
        {"no file", "blender", std::nullopt, true, {"灵感", "贴图", "材质", "几何节点", "HDR", "模型"}, {}, {}, {}},
        {"no categories key", "blender", R"({"subcategories":{"模型":["a"]},"initializedSubcategoryOrders":["模型"]})",
         false, {}, {}, {}, {}},
        {"no categories key, workspace categories", "max", R"({"subcategories":{"模型":["a"]}})", true,
         {"插件", "灵感", "贴图", "材质", "HDR", "模型"}, {}, {}, {}},
        {"missing workspace categories go first; legacy projects go", "max",
         R"({"categories":[" A ","灵感","A","我的项目","全部项目","项目"]})", true,
         {"插件", "贴图", "材质", "HDR", "模型", "A", "灵感"}, {}, {}, {}},
        {"tag lists of built-in categories only", "max",
         R"({"categories":[],"subcategories":{"插件":["p"],"我的":["u"],"材质::vray":[],"模型":[" a ","a",""],
             " 贴图 ":["t"],"几何节点":["g"],"几何节点::x":["g"]},
             "initializedSubcategoryOrders":["插件","模型::场景","几何节点","我的","贴图"],
             "retiredDefaultMaterialSubcategoryScopes":["材质","材质::vray","模型","材质 ::corona"]})",
         false, {}, {{"模型", {"a"}}, {"贴图", {"t"}}}, {"模型::场景", "贴图"}, {"材质", "材质::vray"}},
        {"几何节点 is built in under blender", "blender",
         R"({"categories":[],"subcategories":{"几何节点":["g"]},"initializedSubcategoryOrders":["几何节点"]})", false, {},
         {{"几何节点", {"g"}}}, {"几何节点"}, {}},
        {"a later key that trims to the same key replaces the earlier", "blender",
         R"({"categories":[],"subcategories":{" 模型":["a"],"模型":["b"],"模型 ":[]}})", false, {}, {{"模型", {"b"}}},
         {}, {}},
        {"damaged file", "blender", "{\"categories\":[", true, {"灵感", "贴图", "材质", "几何节点", "HDR", "模型"}, {},
         {}, {}},
    };
    for (const auto& c : cases) {
        // The same file reads differently by workspace: 几何节点 keeps its tags under blender and
        // loses them under max. Each case therefore starts a sandbox with its own workspace
        // active.
        LibrarySandbox sandbox(c.workspace);
        const fs::path dir = sandbox.make_workspace(c.workspace);
        if (c.stored) ConfigSandbox::write(store_file(dir), *c.stored);
        const auto store = load_category_store(dir, c.with_workspace_categories);
        EXPECT_EQ(store.categories, c.categories) << c.name;
        EXPECT_EQ(store.subcategories, c.subcategories) << c.name;
        EXPECT_EQ(store.initialized_subcategory_orders, c.initialized) << c.name;
        EXPECT_EQ(store.retired_default_material_subcategory_scopes, c.retired) << c.name;
    }
}

TEST(CategoryStoreLoad, SharedHelpers) {
    LibrarySandbox sandbox("max");
    // The first occurrence fixes the position, and names are compared after trimming, so the
    // second a is a duplicate.
    EXPECT_EQ(unique_trimmed_names({" a", "b", "a ", "", "  ", "b"}), (Names{"a", "b"}));
    // The key joins the trimmed category and the canonical section word, so V-Ray and vray share
    // one list. A category that does not take the section, as 贴图 below, gets its bare name as key.
    EXPECT_EQ(category_section_key(" 材质 ", "V-Ray"), "材质::vray");
    EXPECT_EQ(category_section_key("模型", "scene"), "模型::场景");
    EXPECT_EQ(category_section_key("模型", "custom-0123456789abcdef"), "模型::custom-0123456789abcdef");
    EXPECT_EQ(category_section_key("贴图", "vray"), "贴图");
    // Requested names come first, trimmed and without repeats, even if they are new; the existing
    // names that were not requested follow in their old order.
    EXPECT_EQ(merge_requested_order({"a", "b", "c"}, {" c", "new", "c"}), (Names{"c", "new", "a", "b"}));
    EXPECT_TRUE(is_workspace_category(" 插件 "));
    EXPECT_FALSE(is_builtin_category("插件"));
    EXPECT_FALSE(is_builtin_category("几何节点"));
    // The answers follow the active workspace at the time of the call, so switching it reverses
    // both results for the same names.
    sandbox.set_active_workspace("blender");
    EXPECT_FALSE(is_workspace_category("插件"));
    EXPECT_TRUE(is_builtin_category("几何节点"));

    LocalResourceCategoryStore store;
    // The result tells whether the store changed. V-Ray leads to the same key as vray, so the
    // second Wood is a duplicate; an unknown category and a blank name are refused as well.
    EXPECT_TRUE(add_subcategory_to_store(store, " 材质 ", "vray", " Wood "));
    EXPECT_FALSE(add_subcategory_to_store(store, "材质", "V-Ray", "Wood"));
    EXPECT_FALSE(add_subcategory_to_store(store, "我的", "", "x"));
    EXPECT_FALSE(add_subcategory_to_store(store, "模型", "", " "));
    // Comparing the whole map shows that the refused calls left no empty lists behind.
    EXPECT_EQ(store.subcategories, (Lists{{"材质::vray", {"Wood"}}}));

    // Six characters are the limit, counted as characters after trimming.
    EXPECT_FALSE(exceeds_tag_name_limit(" 六个字的名字 "));
    // The accepted name above has six characters but takes 18 bytes in UTF-8, so a limit on bytes
    // would wrongly refuse it. Both names here have seven characters.
    EXPECT_TRUE(exceeds_tag_name_limit("七个字的名字啊"));
    EXPECT_TRUE(exceeds_tag_name_limit("abcdefg"));
}

TEST(CategoryStoreSave, MergedViewAndSplitSave) {
    LibrarySandbox sandbox("max");
    const fs::path workspace = sandbox.make_workspace("max");
    const fs::path shared = sandbox.make_shared();
    // Workspace tags of shared categories, as a prepared root can still hold them.
    sandbox.mark_layout_prepared();
    // The two files overlap on purpose: 贴图 has b in both, and each file also holds entries that
    // belong to the other side, which the merge and the save must sort out.
    ConfigSandbox::write(store_file(workspace), R"({"categories":["我的"],"sections":{"模型":[{"id":"custom-1","name":"家具"}]},
        "subcategories":{"贴图":["a","b"],"模型":["m"],"灵感::图片":["p"]},
        "initializedSubcategoryOrders":["贴图","模型"],"retiredDefaultMaterialSubcategoryScopes":["材质::vray"]})");
    ConfigSandbox::write(store_file(shared), R"({"categories":["其他"],"sections":{"材质":[{"id":"custom-2","name":"x"}]},
        "subcategories":{"贴图":["b","c"],"HDR":["h"],"模型":["x"]},
        "initializedSubcategoryOrders":["HDR","模型::场景"],"retiredDefaultMaterialSubcategoryScopes":["材质"]})");

    const auto merged = load_workspace_category_store();
    EXPECT_EQ(merged.categories, (Names{"插件", "灵感", "贴图", "材质", "HDR", "模型", "我的"}));
    // Only the shared store's lists under shared keys join, each name once.
    EXPECT_EQ(merged.subcategories,
              (Lists{{"HDR", {"h"}}, {"模型", {"m"}}, {"灵感::图片", {"p"}}, {"贴图", {"a", "b", "c"}}}));
    // The initialised orders are a plain union, unlike the tag lists: 模型::场景 joins from the shared
    // file although 模型 is not a shared category.
    EXPECT_EQ(merged.initialized_subcategory_orders, (std::set<std::string>{"HDR", "模型", "模型::场景", "贴图"}));
    // Sections and retired scopes come from the workspace file alone, so custom-2 of the shared
    // file is left out.
    EXPECT_EQ(merged.sections.size(), 1u);
    EXPECT_EQ(merged.retired_default_material_subcategory_scopes, (std::set<std::string>{"材质::vray"}));

    // Saving sends each key to the store that owns its category. 模型::场景 moves from the shared file
    // to the workspace, and the tags of 贴图 move the other way.
    const auto saved = save_normalized_category_store(merged);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const auto workspace_store = read_store(workspace);
    const auto shared_store = read_store(shared);
    EXPECT_EQ(workspace_store.categories, merged.categories);
    EXPECT_EQ(vantorel::json::to_compact(workspace_store.sections), vantorel::json::to_compact(merged.sections));
    EXPECT_EQ(workspace_store.subcategories, (Lists{{"模型", {"m"}}}));
    EXPECT_EQ(workspace_store.initialized_subcategory_orders, (std::set<std::string>{"模型", "模型::场景"}));
    EXPECT_EQ(workspace_store.retired_default_material_subcategory_scopes, (std::set<std::string>{"材质::vray"}));
    // The shared file gets the shared categories in place of its old list, so 其他 is gone, and it
    // keeps no sections or retired scopes.
    EXPECT_EQ(shared_store.categories, (Names{"贴图", "HDR", "灵感"}));
    EXPECT_TRUE(shared_store.sections.empty());
    EXPECT_EQ(shared_store.subcategories, (Lists{{"HDR", {"h"}}, {"灵感::图片", {"p"}}, {"贴图", {"a", "b", "c"}}}));
    EXPECT_EQ(shared_store.initialized_subcategory_orders, (std::set<std::string>{"HDR", "贴图"}));
    EXPECT_TRUE(shared_store.retired_default_material_subcategory_scopes.empty());
    // The merged view reads back the same.
    EXPECT_EQ(load_workspace_category_store().subcategories, merged.subcategories);

    // A workspace store that cannot be replaced stops the save before the shared store.
    const std::string shared_before = read_bytes(store_file(shared));
    fs::remove(store_file(workspace));
    // A directory that is not empty now stands where the file should go, and a file cannot be
    // renamed over it.
    fs::create_directories(store_file(workspace) / "blocker");
    auto changed = merged;
    // The change is under a shared key, so the shared file's bytes would differ if the save got
    // that far.
    changed.subcategories["贴图"].push_back("d");
    EXPECT_FALSE(save_category_store_split(changed).has_value());
    EXPECT_EQ(read_bytes(store_file(shared)), shared_before);
    // The failed save must not clear away what stood in its path.
    EXPECT_TRUE(fs::is_directory(store_file(workspace) / "blocker"));
}

TEST(CategoryStoreSave, WrittenBytes) {
    LibrarySandbox sandbox("blender");
    const fs::path dir = sandbox.make_workspace("blender");
    // The input has unknown keys, a repeated order entry, a section without a renderer and keys
    // out of order, so the output shows what a load and a write normalise.
    ConfigSandbox::write(store_file(dir), R"({"extra":1,"retiredDefaultMaterialSubcategoryScopes":["材质"],
        "initializedSubcategoryOrders":["模型::场景","HDR","模型::场景"],"subcategories":{"模型":["b","a"],"HDR":["z"]},
        "categories":["b","a"],"sections":{"模型":[{"id":"custom-1","name":"n","other":2}],"材质":[{"id":"custom-2","name":"m","renderer":"vray"}]}})");
    const auto store = load_category_store(dir, false);
    ASSERT_TRUE(write_category_store(dir, store).has_value());
    // Top-level keys have a fixed order and map keys are sorted, while categories and tags keep
    // the order of their lists, b before a. The unknown keys extra and other are dropped, a
    // missing renderer is written as an empty string, and no newline ends the file.
    const std::string expected =
        "{\n"
        "  \"sections\": {\n"
        "    \"材质\": [\n"
        "      {\n"
        "        \"id\": \"custom-2\",\n"
        "        \"name\": \"m\",\n"
        "        \"renderer\": \"vray\"\n"
        "      }\n"
        "    ],\n"
        "    \"模型\": [\n"
        "      {\n"
        "        \"id\": \"custom-1\",\n"
        "        \"name\": \"n\",\n"
        "        \"renderer\": \"\"\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"categories\": [\n"
        "    \"b\",\n"
        "    \"a\"\n"
        "  ],\n"
        "  \"subcategories\": {\n"
        "    \"HDR\": [\n"
        "      \"z\"\n"
        "    ],\n"
        "    \"模型\": [\n"
        "      \"b\",\n"
        "      \"a\"\n"
        "    ]\n"
        "  },\n"
        "  \"initializedSubcategoryOrders\": [\n"
        "    \"HDR\",\n"
        "    \"模型::场景\"\n"
        "  ],\n"
        "  \"retiredDefaultMaterialSubcategoryScopes\": [\n"
        "    \"材质\"\n"
        "  ]\n"
        "}";
    EXPECT_EQ(read_bytes(store_file(dir)), expected);
    // Nothing but the store is left in profiles (no temporary file, no damaged copy).
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "profiles")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(CategoryStoreSave, SectionsAreReadOnceUntilTheFileIsRewritten) {
    LibrarySandbox sandbox("blender");
    const fs::path dir = sandbox.make_workspace("blender");
    LocalResourceCategoryStore store;
    store.sections["模型"] = {LocalResourceSection{"custom-1", "ab", ""}};
    ASSERT_TRUE(write_category_store(dir, store).has_value());

    // The counter is compared with this starting value, since earlier tests in the same process
    // may already have raised it.
    const auto before = resource_sections_file_reads();
    EXPECT_EQ(load_resource_sections(dir).at("模型").at(0).name, "ab");
    EXPECT_EQ(load_resource_sections(dir).at("模型").at(0).name, "ab");
    // Two loads cost one read: the second was answered from memory.
    EXPECT_EQ(resource_sections_file_reads(), before + 1);

    // An equal-size rewrite within the same timestamp tick (the old time is put back) is still
    // seen: every write makes a new file.
    const auto written_at = fs::last_write_time(store_file(dir));
    store.sections["模型"][0].name = "cd";
    ASSERT_TRUE(write_category_store(dir, store).has_value());
    fs::last_write_time(store_file(dir), written_at);
    EXPECT_EQ(load_resource_sections(dir).at("模型").at(0).name, "cd");
    // Exactly one more read shows that the rewrite was noticed and the file read again.
    EXPECT_EQ(resource_sections_file_reads(), before + 2);
}

}  // namespace
