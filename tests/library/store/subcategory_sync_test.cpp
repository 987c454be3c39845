/*
 * Runs the subcategory sync on a sandboxed library and checks its two results: the folders on disk
 * and the tag lists and scope marks in the category store. A test first calls use(), which sets
 * the directory the other helpers build on, then lays out folders, store text and ages. run()
 * passes the records to the sync, and store() and list() read back what was saved. Folder ages
 * come from times_ instead of the file system, so the order of tags does not depend on when the
 * test ran.
 */
#include "library/store/subcategory_sync.hpp"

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

#include "library/store/category_sections.hpp"
#include "library/store/category_store.hpp"
#include "records/json_codec.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::LibrarySandbox;
using Names = std::vector<std::string>;

// Folder times are given in nanoseconds while a record's created_at is given in seconds, so a
// folder time of 2019 * second compares with a record time of 2021.
constexpr FirstSeenTime second = 1'000'000'000;

fs::path sync_store_file(const fs::path& library_dir) { return library_dir / "profiles" / "resource-categories.json"; }

// A created_at of 0 stands for no known time, not for the earliest one: such tags sort last.
LocalResourceFile sync_record(std::string category, std::string subcategory, std::string renderer,
                         std::uint64_t created_at = 0) {
    LocalResourceFile r;
    r.category = std::move(category);
    r.subcategory = std::move(subcategory);
    r.renderer = std::move(renderer);
    r.created_at = created_at;
    return r;
}

// A library sandbox with folder creation times given by the test (by folder name; none for the
// others).
class SubcategorySync : public ::testing::Test {
protected:
    // dir_ must belong to the active workspace, because store() takes no path while run() and
    // write_store() use dir_.
    void use(const std::string& workspace) {
        sandbox_.set_active_workspace(workspace);
        dir_ = sandbox_.make_workspace(workspace);
        sandbox_.mark_layout_prepared();
    }
    void run(const std::vector<LocalResourceFile>& records = {}) {
        // The lookup uses only the last path component, so folders of the same name in different
        // sections share one time.
        sync_subcategory_folders(records, dir_, [this](const fs::path& folder) -> std::optional<FirstSeenTime> {
            const auto found = times_.find(folder.filename().string());
            if (found == times_.end()) return std::nullopt;
            return found->second;
        });
    }
    LocalResourceCategoryStore store() { return load_workspace_category_store(); }
    Names list(const std::string& key) {
        const auto s = store();
        const auto found = s.subcategories.find(key);
        // A missing key and an empty list both give an empty result. The local copy of the store
        // keeps the iterator valid until the names are returned.
        return found == s.subcategories.end() ? Names{} : found->second;
    }
    void write_store(const std::string& text) { ConfigSandbox::write(sync_store_file(dir_), text); }

    LibrarySandbox sandbox_{"blender"};
    fs::path dir_;
    std::map<std::string, FirstSeenTime> times_;
};

TEST_F(SubcategorySync, RetiresDefaultMaterialTagsOncePerScope) {
    use("max");
    const fs::path vray = dir_ / "Library/材质/V-Ray";
    fs::create_directories(vray / "金属");
    fs::create_directories(vray / "木纹");
    // Brick has no folder here, so its survival shows that only the default names are dropped, not
    // every tag without a folder.
    write_store(R"({"categories":[],"subcategories":{"材质::vray":["金属","木纹","Brick"]},
        "initializedSubcategoryOrders":["材质::vray"]})");
    run();
    EXPECT_FALSE(fs::exists(vray / "金属"));
    EXPECT_FALSE(fs::exists(vray / "木纹"));
    EXPECT_EQ(list("材质::vray"), Names{"Brick"});
    // The corona scope is marked too, though it had neither a folder nor a list before the run.
    EXPECT_EQ(store().retired_default_material_subcategory_scopes, (std::set<std::string>{"材质::corona", "材质::vray"}));
    // The renderer folders of the enabled renderers exist now.
    EXPECT_TRUE(fs::is_directory(dir_ / "Library/材质/Corona"));
    EXPECT_TRUE(fs::is_directory(dir_ / "Library/模型/场景"));
    EXPECT_TRUE(fs::is_directory(dir_ / "Library/模型/单体"));

    // A second run finds nothing to change and writes no file.
    struct stat before {};
    ASSERT_EQ(::stat(sync_store_file(dir_).c_str(), &before), 0);
    run();
    struct stat after {};
    ASSERT_EQ(::stat(sync_store_file(dir_).c_str(), &after), 0);
    // A replaced file would get a new inode and a rewrite in place a new modification time, so
    // both are compared.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(SubcategorySync, DefaultFolderWithAFileStaysAndTheScopeRetires) {
    use("max");
    const fs::path metal = dir_ / "Library/材质/V-Ray/金属";
    // The file makes the default folder non-empty, which must keep it from being removed; the
    // scope is still marked as retired.
    ConfigSandbox::write(metal / "keep.vrmat", "x");
    run();
    EXPECT_TRUE(fs::exists(metal / "keep.vrmat"));
    EXPECT_TRUE(store().retired_default_material_subcategory_scopes.contains("材质::vray"));
}

TEST_F(SubcategorySync, BlenderHasOneMaterialScope) {
    use("blender");
    fs::create_directories(dir_ / "Library/材质/金属");
    // The scope key has no renderer part here. 自发光 is in the list without a folder and must go as
    // well.
    write_store(R"({"categories":[],"subcategories":{"材质":["金属","自发光","Wood"]}})");
    run();
    EXPECT_FALSE(fs::exists(dir_ / "Library/材质/金属"));
    EXPECT_EQ(store().retired_default_material_subcategory_scopes, std::set<std::string>{"材质"});
    EXPECT_EQ(list("材质"), Names{"Wood"});
    EXPECT_TRUE(fs::is_directory(dir_ / "Library/材质/Blender"));
}

TEST_F(SubcategorySync, TagsFromRecordsAndFolders) {
    use("max");
    const fs::path models = dir_ / "Library/模型";
    fs::create_directories(models / "Brick");
    fs::create_directories(models / "场景/Brick");
    // The meta.json makes Chair an asset folder, so its name must not become a tag.
    ConfigSandbox::write(models / "Chair/meta.json", "{}");
    fs::create_directories(dir_ / "elsewhere/Linked");
    // A link directly under 模型 is not taken as a tag, while the same link inside a custom section
    // below is.
    fs::create_directory_symlink(dir_ / "elsewhere/Linked", models / "Linked");
    // A custom section of 模型 (its entry in the workspace's category store, as the section
    // command writes it) with a tag folder, a linked tag folder and an asset folder.
    const std::string section = custom_section_id(dir_, "模型", "", "家具");
    LocalResourceCategoryStore with_section = load_category_store(dir_, true);
    with_section.sections["模型"].push_back({section, "家具", ""});
    ASSERT_TRUE(write_category_store(dir_, with_section));
    fs::create_directories(models / "家具/Sofa");
    fs::create_directory_symlink(dir_ / "elsewhere/Linked", models / "家具/LinkedTag");
    ConfigSandbox::write(models / "家具/Asset/meta.json", "{}");

    // V-Ray becomes vray in the key, 我的 gets no list, and a subcategory of blanks adds nothing.
    run({sync_record("材质", "Wood", "V-Ray"), sync_record("我的", "Mine", ""), sync_record("模型", "  ", "")});
    EXPECT_EQ(list("材质::vray"), Names{"Wood"});
    EXPECT_EQ(list("模型"), Names{"Brick"});
    EXPECT_EQ(list("模型::场景"), Names{"Brick"});
    const Names custom = list("模型::" + section);
    // Neither tag has a time, so they are compared as a set and their order is left open.
    EXPECT_EQ(std::set<std::string>(custom.begin(), custom.end()), (std::set<std::string>{"LinkedTag", "Sofa"}));
    for (const auto& [key, names] : store().subcategories) {
        EXPECT_NE(key, "我的") << key;
        for (const auto& name : names) {
            EXPECT_NE(name, "Chair");
            EXPECT_NE(name, "家具");
            EXPECT_NE(name, "Linked");
        }
    }
}

TEST_F(SubcategorySync, FirstOrderByAgeThenAppendOnly) {
    use("blender");
    times_["Old"] = 2019 * second;
    fs::create_directories(dir_ / "Library/模型/场景/Old");
    // First seen in 2021 (record), 2019 (the folder; its record says 2030) and never (two
    // records without a time, which keep their order at the end).
    run({sync_record("模型", "Never1", "场景"), sync_record("模型", "New", "场景", 2021), sync_record("模型", "Never2", "场景"),
         sync_record("模型", "Old", "场景", 2030)});
    // Old takes the earlier of its two times, 2019 from the folder against 2030 from the record,
    // and so comes before New with 2021.
    EXPECT_EQ(list("模型::场景"), (Names{"Old", "New", "Never1", "Never2"}));
    EXPECT_TRUE(store().initialized_subcategory_orders.contains("模型::场景"));

    // An ordered list only gets new tags appended, whatever their age.
    run({sync_record("模型", "Oldest", "场景", 1)});
    EXPECT_EQ(list("模型::场景"), (Names{"Old", "New", "Never1", "Never2", "Oldest"}));
}

TEST_F(SubcategorySync, FailedSaveIsIgnored) {
    use("max");
    // A non-empty directory at the store's path makes saving the file impossible. The run must
    // return normally, leave the directory alone and not write to the shared library instead.
    fs::create_directories(sync_store_file(dir_) / "blocker");
    run({sync_record("材质", "Wood", "vray")});
    EXPECT_TRUE(fs::is_directory(sync_store_file(dir_) / "blocker"));
    EXPECT_FALSE(fs::exists(sync_store_file(sandbox_.shared_dir())));
}

}  // namespace
