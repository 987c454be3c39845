// Folders that library commands write into must lie inside the library root: a tag folder that
// was replaced by a link to a folder elsewhere is refused by moves, imports and deletions, which
// then change nothing there (nor in the library).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "import/local_import.hpp"
#include "library/root/subcategory_commands.hpp"
#include "library/root/subcategory_moves.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/tag_library_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace test = vantorel::test;
using test::refusal;
using test::ScratchDir;

// Every entry below a folder, as paths relative to it.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::ranges::sort(names);
    return names;
}

class TargetContainment : public test::TagLibrary {
protected:
    TargetContainment() {
        ScratchDir::write_at(outside_ / "theirs.txt", "not the library's");
        fs::create_directories(models() / "单体");
        fs::create_directory_symlink(outside_.root(), linked_tag());
    }
    // The tag folder B of 单体 is a link to a folder outside the library.
    fs::path linked_tag() const { return models() / "单体" / "B"; }
    void expect_outside_untouched() const {
        EXPECT_EQ(listing(outside_.root()), std::vector<std::string>{"theirs.txt"});
        EXPECT_EQ(ScratchDir::read(outside_ / "theirs.txt"), "not the library's");
        EXPECT_TRUE(fs::is_symlink(linked_tag()));
    }

    ScratchDir outside_;
};

TEST_F(TargetContainment, MovesIntoALinkedTagAreRefusedBeforeAnythingMoves) {
    const fs::path a = models() / "单体" / "A";
    const auto file = model("one", a, "A");
    auto folder = model("chair", a / "Chair", "A");
    folder.metadata_path = ScratchDir::write_at(a / "Chair" / "meta.json", "{}").string();
    store({file, folder});
    for (const std::vector<std::string>& ids : {std::vector<std::string>{"one"}, {"chair"}, {"one", "chair"}}) {
        SCOPED_TRACE(ids.size() == 1 ? ids[0] : "both");
        EXPECT_EQ(refusal(lib::move_resources_to_subcategory(ids, "B", std::string("单体"))), "目标标签无效");
        expect_outside_untouched();
        EXPECT_EQ(stored("one"), file);
        EXPECT_EQ(stored("chair"), folder);
        EXPECT_TRUE(fs::exists(file.file_path));
        EXPECT_TRUE(fs::exists(folder.metadata_path));
    }
}

TEST_F(TargetContainment, ImportsIntoALinkedFolderWriteNothingThere) {
    const ScratchDir sources;
    const auto archive = sources.write("Oak.zip", "zip");
    sources.write("Oak.jpg", "picture");
    struct Case {
        const char* name;
        std::string category, section, subcategory, mode;
        fs::path folder;
    };
    const Case cases[] = {
        {"copy into the tag", "模型", "单体", "B", "copy", linked_tag()},
        {"move into the tag", "模型", "单体", "B", "move", linked_tag()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vantorel::LocalImportRequest request;
        request.path = archive.string();
        request.category = c.category;
        request.section = c.section;
        request.subcategory = c.subcategory;
        request.import_mode = c.mode;
        const auto answer = lib::import_item_record(request, "blender");
        EXPECT_EQ(refusal(answer), "目标文件夹不在资料库内：" + c.folder.string());
        expect_outside_untouched();
        EXPECT_EQ(ScratchDir::read(archive), "zip");
        EXPECT_EQ(ScratchDir::read(sources / "Oak.jpg"), "picture");
    }
}

TEST_F(TargetContainment, DeletingALinkedTagLeavesBothSidesAlone) {
    const auto one = model("one", linked_tag(), "B");  // a record whose file lies in the linked folder
    store({one});
    ASSERT_EQ(listing(outside_.root()), (std::vector<std::string>{"one.jpg", "one.zip", "theirs.txt"}));
    for (const bool contents : {false, true}) {
        SCOPED_TRACE(contents);
        EXPECT_EQ(refusal(lib::delete_local_resource_subcategory("模型", "B", contents, std::string("单体"))),
                  "标签目录指向资料库之外，未做任何更改：" + linked_tag().string());
        EXPECT_EQ(listing(outside_.root()), (std::vector<std::string>{"one.jpg", "one.zip", "theirs.txt"}));
        EXPECT_TRUE(fs::is_symlink(linked_tag()));
        EXPECT_EQ(stored("one"), one);
        EXPECT_FALSE(fs::exists(models() / "单体" / "未分类"));
    }
}

TEST_F(TargetContainment, CreatingTagsUnderALinkedSectionIsRefused) {
    fs::remove(linked_tag());
    fs::remove(models() / "单体");
    fs::create_directory_symlink(outside_.root(), models() / "单体");
    EXPECT_EQ(refusal(lib::add_subcategories("模型", {"C"}, std::string("单体"))),
              "目标文件夹不在资料库内：" + (models() / "单体" / "C").string());
    EXPECT_EQ(listing(outside_.root()), std::vector<std::string>{"theirs.txt"});
}

// ---------------------------------------------------------------------------------------------
// Free names of many copies of one name.

TEST(FreeNames, AScopeRemembersTheLastNumberPerFolderAndName) {
    const ScratchDir dir;
    dir.write("Oak.mat", "x");
    dir.write("Elm.mat", "x");
    const auto place = [](const fs::path& path) {
        const auto free = lib::unique_available_path(path);
        ScratchDir::write_at(free, "x");
        return free.filename().string();
    };
    {
        const lib::FreeNameMemo memo;
        const lib::FreeNameMemo nested;  // shares the outer memo
        // Looking without placing gives the same name again.
        EXPECT_EQ(lib::unique_available_path(dir / "Oak.mat").filename(), "Oak-2.mat");
        EXPECT_EQ(place(dir / "Oak.mat"), "Oak-2.mat");
        EXPECT_EQ(place(dir / "Oak.mat"), "Oak-3.mat");
        EXPECT_EQ(place(dir / "Elm.mat"), "Elm-2.mat");  // another name counts on its own
        fs::remove(dir / "Oak-2.mat");
        EXPECT_EQ(place(dir / "Oak.mat"), "Oak-4.mat");  // inside the scope a freed lower name is passed over
        dir.write("Oak-5.mat", "x");
        EXPECT_EQ(place(dir / "Oak.mat"), "Oak-6.mat");  // and a name taken meanwhile is still probed
    }
    // Without a scope every call probes from 2 again.
    EXPECT_EQ(place(dir / "Oak.mat"), "Oak-2.mat");
}

// A move looks up the free name before it moves: inside the command's scope the name it then
// takes is still the first free one, and the companions follow it.
class FreeNamesInMoves : public test::TagLibrary {};

TEST_F(FreeNamesInMoves, AMoveIntoATagHoldingTheSameNameTakesTheFirstFreeNumber) {
    const fs::path a = models() / "单体" / "A";
    const fs::path b = models() / "单体" / "B";
    const auto one = model("oak", a, "A");
    ScratchDir::write_at(b / "oak.zip", "another oak");
    store({one});
    ASSERT_TRUE(lib::move_resources_to_subcategory({"oak"}, "B", std::string("单体")));
    const auto moved = stored("oak");
    ASSERT_TRUE(moved);
    EXPECT_EQ(fs::path(moved->file_path), b / "oak-2.zip");
    EXPECT_EQ(fs::path(moved->preview_path), b / "oak-2.jpg");
    EXPECT_EQ(ScratchDir::read(b / "oak.zip"), "another oak");
}

}  // namespace
