/*
 * Checks how a category and a section become a folder on disk. The first tests pass a library
 * folder explicitly and compare paths: shared categories move to the sibling shared folder,
 * section words are reduced to a canonical word, and stored sections add their name and sometimes
 * a renderer folder. The ActiveLibraryFolders tests depend instead on the active workspace and its
 * stored custom sections, so the fixture writes resource-categories.json before each test body
 * runs.
 */
#include "library/store/category_folders.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/store/category_placement.hpp"
#include "library/store/category_sections.hpp"
#include "support/library_sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::library;
using vantorel::test::ConfigSandbox;
using vantorel::test::LibrarySandbox;
using Folder = std::optional<fs::path>;

// The tests create nothing under this root; it only builds input and expected paths.
const fs::path data = "/lib/vantorel";

TEST(CategoryFolders, CategoryFolderOfALibraryFolder) {
    struct Case {
        fs::path dir;
        std::string category;
        Folder folder;
    };
    // For a shared category the last part of the folder is replaced by shared, so a relative max
    // gives shared/Library/贴图 and a trailing slash changes nothing. HDRI is trimmed and read as
    // HDR. A folder of another name, such as other, keeps 贴图 inside itself.
    const std::vector<Case> cases{
        // Shared categories asked for a workspace land in the shared library, whatever the case
        // of the workspace folder's name.
        {data / "max", "贴图", data / "shared/Library/贴图"},
        {data / "shared", "贴图", data / "shared/Library/贴图"},
        {data / "MAX", "贴图", data / "shared/Library/贴图"},
        {data / "max/", "贴图", data / "shared/Library/贴图"},
        {"max", "贴图", "shared/Library/贴图"},
        {data / "Blender", " 音效 ", data / "shared/Library/音效"},
        {data / "blender", "灵感", data / "shared/Library/灵感"},
        {data / "blender", " HDRI ", data / "shared/Library/HDR"},
        {data / "shared", "HDR", data / "shared/Library/HDR"},
        {data / "other", "贴图", data / "other/Library/贴图"},
        // Letter case counts for category names.
        {data / "max", "hdr", std::nullopt},
        {data / "max", "几何节点", std::nullopt},
        {data / "MaX", "几何节点", std::nullopt},
        {data / "blender", "几何节点", data / "blender/Library/几何节点"},
        {data / "max", " 模型 ", data / "max/Library/模型"},
        {data / "blender", "材质", data / "blender/Library/材质"},
        // 插件 always stays in the folder asked for.
        {data / "max", "插件", data / "max/plugins"},
        {data / "shared", "插件", data / "shared/plugins"},
        {data / "max", "我的分类", std::nullopt},
        {data / "max", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(category_library_dir(c.dir, c.category), c.folder) << c.dir << " " << c.category;

    EXPECT_TRUE(is_shared_category(" HDRI "));
    EXPECT_FALSE(is_shared_category("hdr"));
    EXPECT_FALSE(is_shared_category("插件"));
}

TEST(CategoryFolders, OlderModelFolderOf3dsMax) {
    // The canonical folder comes first and Models second; comparing vectors makes that order part
    // of the rule.
    EXPECT_EQ(category_library_dirs(data / "max", "模型"),
              (std::vector<fs::path>{data / "max/Library/模型", data / "max/Library/Models"}));
    // The workspace name matches in either letter case, but the paths keep the spelling they were
    // given.
    EXPECT_EQ(category_library_dirs(data / "Max", " 模型 "),
              (std::vector<fs::path>{data / "Max/Library/模型", data / "Max/Library/Models"}));
    EXPECT_EQ(category_library_dirs(data / "blender", "模型"), std::vector<fs::path>{data / "blender/Library/模型"});
    EXPECT_EQ(category_library_dirs(data / "max", "贴图"), std::vector<fs::path>{data / "shared/Library/贴图"});
    // Where category_library_dir gives nullopt, this list is empty.
    EXPECT_EQ(category_library_dirs(data / "max", "几何节点"), std::vector<fs::path>{});
}

TEST(CategoryFolders, SectionWordsAndFolderNames) {
    struct Case {
        std::string category;
        std::string section;
        std::string canonical;
        std::string folder;
    };
    // The canonical word identifies the section and the folder is its name on disk, so the two can
    // differ: custom-a/b keeps its slash as a word but becomes custom-a_b, a single path
    // component. Blanks around built-in words are trimmed, yet a custom id with a leading blank is
    // refused. An empty pair means the category does not recognise the section.
    const std::vector<Case> cases{
        {"材质", "V-Ray", "vray", "V-Ray"},
        {"材质", "corona-physical", "corona", "Corona"},
        {"材质", "corona-mtl", "corona", "Corona"},
        {"材质", "D5", "d5", "D5"},
        {"材质", "fstorm", "fstorm", "FStorm"},
        {"材质", "max-native", "max-native", "Max 原生"},
        {"材质", "Max 原生", "max-native", "Max 原生"},  // the folder name reads back as its section
        {"材质", "no renderer at all", "", ""},
        {"材质", "custom-abc", "custom-abc", "custom-abc"},
        {"材质", "custom-a/b", "custom-a/b", "custom-a_b"},
        {"材质", " custom-abc", "", ""},
        {" 模型 ", "custom-1", "custom-1", "custom-1"},
        {"模型", "scene", "场景", "场景"},
        {"模型", "单体模型", "单体", "单体"},
        {"模型", "tree", "", ""},
        {"灵感", "custom-1", "", ""},
        {"灵感", "movie", "视频", "视频"},
        {"贴图", "vray", "", ""},
        {"材质", "\u3000V-Ray\u3000", "vray", "V-Ray"},
        {"\u3000模型\u00A0", "\u2003scene ", "场景", "场景"},
        {"灵感", " 图片 ", "图片", "图片"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_category_section(c.category, c.section), c.canonical) << c.category << " " << c.section;
        EXPECT_EQ(section_folder_name(c.category, c.section), c.folder) << c.category << " " << c.section;
        // Read once into values, the section carries the same word and folder; read again, a
        // canonical word stays what it is, so nothing downstream needs to normalise it again.
        const auto category = base::Category::parse(c.category);
        const auto section = parse_section(category, c.section);
        EXPECT_EQ(section.word(), c.canonical) << c.category << " " << c.section;
        EXPECT_EQ(section_folder_name(category, section), c.folder) << c.category << " " << c.section;
        EXPECT_EQ(parse_section(category, section.word()), section) << c.category << " " << c.section;
    }
}

TEST(CategoryFolders, CanonicalSectionsReadBackAsThemselves) {
    // Every word a section can be made of, the defaults of an import included (单体, the renderer
    // family of a material file, the inspiration section of a file).
    const std::vector<std::pair<std::string, std::vector<std::string>>> words{
        {"材质", {"vray", "corona", "fstorm", "d5", "enscape", "redshift", "arnold", "max-native", "blender",
                  "custom-0123456789abcdef"}},
        {"模型", {"场景", "单体", "custom-0123456789abcdef"}},
        {"灵感", {"图片", "视频"}},
    };
    for (const auto& [name, list] : words) {
        const auto category = base::Category::parse(name);
        for (const auto& word : list) EXPECT_EQ(parse_section(category, word).word(), word) << name << " " << word;
    }
}

TEST(CategoryFolders, FolderOfAStoredSection) {
    // The fields are id, name and renderer. The folder is built from the name, so custom-1 does
    // not appear in the path.
    const LocalResourceSection wood{"custom-1", "木纹", "vray"};
    EXPECT_EQ(section_library_dir(data / "max", "材质", wood), data / "max/Library/材质/V-Ray/木纹");
    // Only the category given exactly as 材质 places the section under its renderer's folder.
    EXPECT_EQ(section_library_dir(data / "max", " 材质 ", wood), data / "max/Library/材质/木纹");
    EXPECT_EQ(section_library_dir(data / "max", "材质", {"custom-2", "石", ""}), data / "max/Library/材质/石");
    // octane has no renderer folder here, so the section sits directly under the category, just as
    // with an empty renderer.
    EXPECT_EQ(section_library_dir(data / "max", "材质", {"custom-3", "石", "octane"}), data / "max/Library/材质/石");
    EXPECT_EQ(section_library_dir(data / "max", "模型", {"custom-4", "家具", ""}), data / "max/Library/模型/家具");
    // 几何节点 has no folder under max, so even a complete section gives none.
    EXPECT_EQ(section_library_dir(data / "max", "几何节点", wood), std::nullopt);
}

class ActiveLibraryFolders : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so the store is on disk before the
    // calls that look sections up. Writing it through the library's own serializer keeps the file
    // in the format the lookup reads.
    ActiveLibraryFolders() : sandbox_("max") {
        LocalResourceCategoryStore store;
        store.sections["材质"] = {{"custom-abc", "木纹", "corona"}};
        store.sections["模型"] = {{"custom-m", "家具", ""}};
        ConfigSandbox::write(sandbox_.active_dir() / "profiles" / "resource-categories.json",
                             serialize_local_resource_category_store_pretty(store));
    }
    LibrarySandbox sandbox_;
};

TEST_F(ActiveLibraryFolders, SectionFolders) {
    const fs::path active = sandbox_.active_dir();
    const fs::path shared = sandbox_.shared_dir();
    struct Case {
        std::string category;
        std::string section;
        Folder folder;
    };
    // An empty section gives the category folder itself. A custom id needs a stored entry:
    // custom-abc becomes Corona/木纹 through its renderer and name, while custom-none has no entry
    // and gives no folder. Built-in words need no entry, so scene gives 场景.
    const std::vector<Case> cases{
        {"材质", "vray", active / "Library/材质/V-Ray"},
        {"材质", "", active / "Library/材质"},
        {"材质", "custom-abc", active / "Library/材质/Corona/木纹"},
        {"材质", "custom-none", std::nullopt},
        // The custom sections are looked up under the category as given.
        {" 材质 ", "custom-abc", std::nullopt},
        {"模型", "custom-m", active / "Library/模型/家具"},
        {"模型", "scene", active / "Library/模型/场景"},
        {"贴图", "", shared / "Library/贴图"},
        {"灵感", "video", shared / "Library/灵感/视频"},
        {"插件", "", active / "plugins"},
        {"几何节点", "", std::nullopt},
        {"我的分类", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_section_folder(c.category, c.section), c.folder) << c.category << " " << c.section;

    EXPECT_EQ(active_category_library_dir("模型"), active / "Library/模型");
    EXPECT_EQ(active_category_library_dir("HDR"), shared / "Library/HDR");
}

TEST_F(ActiveLibraryFolders, SectionRenderers) {
    EXPECT_EQ(find_custom_section("材质", "custom-abc")->name, "木纹");
    // Ids are searched within one category, so an id stored under 材质 is not found under 模型.
    EXPECT_EQ(find_custom_section("模型", "custom-abc"), std::nullopt);
    // A stored 材质 section answers its renderer, a built-in word its canonical form, and a custom
    // id without an entry comes back unchanged.
    EXPECT_EQ(section_renderer("材质", "custom-abc"), "corona");
    EXPECT_EQ(section_renderer("材质", "V-Ray"), "vray");
    EXPECT_EQ(section_renderer("材质", "custom-none"), "custom-none");
    // A 模型 section carries no renderer: its id is the section.
    EXPECT_EQ(section_renderer("模型", "custom-m"), "custom-m");
    EXPECT_EQ(section_renderer("模型", "single"), "单体");
}

}  // namespace
