// The analysis of dropped paths into import candidates, and the material file picker.
#include "import/import_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/resource_kinds.hpp"
#include "dcc/blender_library_job.hpp"

#include "dcc/blender_library/register_commands.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "import/import_rules.hpp"
#include "import/local_import.hpp"
#include "import/register_commands.hpp"
#include "library/blender_asset_records.hpp"
#include "library/root/register_commands.hpp"
#include "library/root/section_commands.hpp"
#include "library/store/category_sections.hpp"
#include "library/store/import_status.hpp"
#include "library/store/register_commands.hpp"
#include "platform/headless/headless_shell.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/sample_images.hpp"
#include "support/sample_videos.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;
using platform::Answer;
using test::ConfigSandbox;

// An expected entry; the status fields default to a ready, supported file.
struct Expect {
    // Arguments go in by position, and the first seven after the path are mostly strings, so
    // swapping section and subcategory still compiles. The eight up to file_size are required; a
    // refused file must override supported, status and issue together, as in the notes.txt case
    // below.
    Expect(fs::path path, std::string title, std::string category, std::string section, std::string subcategory,
           std::string asset_type, std::string file_type, std::uint64_t file_size, bool is_directory = false,
           bool supported = true, std::string status = "ready", std::string issue = {})
        : path(std::move(path)), title(std::move(title)), category(std::move(category)), section(std::move(section)),
          subcategory(std::move(subcategory)), asset_type(std::move(asset_type)), file_type(std::move(file_type)),
          file_size(file_size), is_directory(is_directory), supported(supported), status(std::move(status)),
          issue(std::move(issue)) {}
    fs::path path;
    std::string title;
    std::string category;
    std::string section;
    std::string subcategory;
    std::string asset_type;
    std::string file_type;
    std::uint64_t file_size;
    bool is_directory;
    bool supported;
    std::string status;
    std::string issue;
};

// Builds the candidate that the analysis should return for an expectation. It sets twelve fields
// and leaves blender_asset unset, so a comparison through lines() also requires that the actual
// entry carries no Blender asset.
LocalImportCandidate candidate(const Expect& e) {
    LocalImportCandidate c;
    c.path = e.path.string();
    c.title = e.title;
    c.category = e.category;
    c.section = e.section;
    c.subcategory = e.subcategory;
    c.asset_type = e.asset_type;
    c.file_type = e.file_type;
    c.file_size = e.file_size;
    c.is_directory = e.is_directory;
    c.supported = e.supported;
    c.import_status = e.status;
    c.import_issue = e.issue;
    return c;
}

// The entries as JSON text, one line each, so that a difference shows which entry and key.
std::string lines(const std::vector<LocalImportCandidate>& entries) {
    // Entries are joined in the order given, so comparing two texts checks the order of the
    // entries as well as their contents.
    std::string text;
    for (const auto& entry : entries) text += vantorel::json::to_compact(entry) + "\n";
    return text;
}
// Converts through candidate() first, so both sides of a comparison are written by the same JSON
// codec and differ only where a field does.
std::string lines(const std::vector<Expect>& expected) {
    std::vector<LocalImportCandidate> entries;
    for (const auto& e : expected) entries.push_back(candidate(e));
    return lines(entries);
}

// Works for .mat files made with the default content of file(): the size of 1 is that single byte
// "m", and the title is the name without its extension, so a.mat gives "a". Other content or
// another extension needs a full Expect.
Expect material(const fs::path& path, std::string section, std::string subcategory) {
    return {path, path.stem().string(), "材质", std::move(section), std::move(subcategory), "material", "mat", 1};
}

// The entry expected when a dropped folder yields nothing to import: a directory of size 0,
// unsupported and pending, with the reason as its issue. The parameters put asset_type before
// section, whereas Expect takes it after subcategory, so the body reorders them.
Expect folder_entry(const fs::path& path, std::string category, std::string asset_type, std::string section,
                    std::string subcategory, std::string issue) {
    return {path,   path.filename().string(), std::move(category), std::move(section), std::move(subcategory),
            std::move(asset_type), "文件夹", 0, true, false, "pending", std::move(issue)};
}

// Gives each test its own library sandbox with a blender and a max workspace, plus a folder
// outside the library tree for dropped files. GoogleTest builds a new fixture object per test, so
// files and the active workspace do not carry over.
class ImportAnalysis : public ::testing::Test {
protected:
    // Both workspaces are made whichever one is active, because several tests switch to max
    // halfway with set_active_workspace. The drops folder has to exist before a test makes links
    // in it or walks it.
    explicit ImportAnalysis(std::string_view workspace = "blender") : sandbox_(workspace) {
        sandbox_.make_workspace("blender");
        sandbox_.make_workspace("max");
        sandbox_.make_shared();
        fs::create_directories(drops());
    }

    fs::path drops() const { return sandbox_.config().root() / "drops"; }
    // Writes a file under drops() with its missing parent folders and returns the full path, ready
    // for an expectation. The default content is one byte, which is where a file_size of 1 comes
    // from; it is no valid picture, so picture tests pass tiny_png() instead.
    fs::path file(const fs::path& relative, std::string_view content = "m") const {
        const auto path = drops() / relative;
        fs::create_directories(path.parent_path());
        ConfigSandbox::write(path, std::string(content));
        return path;
    }
    fs::path folder(const fs::path& relative) const {
        fs::create_directories(drops() / relative);
        return drops() / relative;
    }

    // Mutable so that the const path helpers can use the sandbox without regard to which of its
    // methods are const.
    mutable test::LibrarySandbox sandbox_;
};

// Turns paths into the strings the real function takes. No category means it is inferred from the
// file, and no section means none was chosen in the window.
std::vector<LocalImportCandidate> analyze(const std::vector<fs::path>& paths, std::optional<std::string> category,
                                          std::optional<std::string> section = std::nullopt) {
    std::vector<std::string> texts;
    for (const auto& path : paths) texts.push_back(path.string());
    return analyze_local_import_paths(texts, category, section);
}

// Checks how the place of a file in the folder tree decides its section and tag. Materials are
// sought at renderer / tag / file, models at scene or single / tag / file, and the folder dropped
// may be at different levels of that tree.
TEST_F(ImportAnalysis, MaterialAndModelFoldersFollowTheThreeLevels) {
    const auto a = file("V-Ray/Wood/a.mat");
    const auto b = file("V-Ray/Metal/b.mat");
    const auto d = file("Downloads/V-Ray/Wood/d.mat");
    file("Downloads/readme.txt", "text");
    // "Loose" names no renderer, so Deeper gets a section only when the caller chooses one.
    // Dropping Loose itself finds nothing even with a section chosen, because x.mat then sits one
    // level too deep.
    file("Loose/Deeper/x.mat");
    file("Loose/note.txt");
    // The sizes expected below come from these contents: "zip!" is 4 bytes and "zipzip" is 6. The
    // pictures beside the archives, which share their stems, must not appear as entries of their
    // own.
    const auto scan = file("Scans/scan.zip", "zip!");
    file("Scans/scan.png", "png");
    const auto scene_tag = file("Scenes/场景/Kitchen/k.zip", "zipzip");
    file("Scenes/场景/Kitchen/k.jpg", "jpg");
    folder("Empty");

    const std::string levels = "没有找到“渲染器 / 内容标签 / 材质文件”的三级目录；其他层级已忽略。";
    const std::string model_levels = "没有找到“场景或单体 / 内容标签 / 模型文件”的三级目录；其他层级已忽略。";
    struct Case {
        fs::path dropped;
        std::optional<std::string> category;
        std::optional<std::string> section;
        std::vector<Expect> expected;
    };
    // The order of entries is part of each expectation. For V-Ray, b.mat comes before a.mat
    // because the folder Metal sorts before Wood; the file names do not decide it. A chosen
    // section of "V-Ray" comes back in its id form, "vray".
    const std::vector<Case> cases{
        // A renderer folder: its tag folders in name order.
        {drops() / "V-Ray", "材质", std::nullopt, {material(b, "vray", "Metal"), material(a, "vray", "Wood")}},
        // A tag folder: the section from its parent's name.
        {drops() / "V-Ray/Wood", "材质", std::nullopt, {material(a, "vray", "Wood")}},
        // The level above the renderer folders: files at other levels are ignored.
        {drops() / "Downloads", "材质", std::nullopt, {material(d, "vray", "Wood")}},
        // A trailing separator names the same folder.
        {drops().string() + "/V-Ray/Wood/", "材质", std::nullopt, {material(a, "vray", "Wood")}},
        // A tag folder dropped with a section chosen.
        {drops() / "Loose/Deeper", "材质", "corona", {material(drops() / "Loose/Deeper/x.mat", "corona", "Deeper")}},
        // Nothing recognisable: one folder entry with the chosen section.
        {drops() / "Loose", "材质", "V-Ray", {folder_entry(drops() / "Loose", "材质", "material", "vray", "", levels)}},
        {drops() / "Empty", "模型", std::nullopt, {folder_entry(drops() / "Empty", "模型", "model", "", "", model_levels)}},
        // Archives directly in a model folder: 单体, the folder's name as the tag.
        {drops() / "Scans", "模型", std::nullopt, {{scan, "scan", "模型", "单体", "Scans", "model", "zip", 4}}},
        // A folder holding the 场景 folder.
        {drops() / "Scenes", "模型", std::nullopt, {{scene_tag, "k", "模型", "场景", "Kitchen", "model", "zip", 6}}},
    };
    // Cases run one by one in the same sandbox, so the analysis must not change the folders it
    // reads; several cases drop the same tree again at another level.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropped.string());
        EXPECT_EQ(lines(analyze({c.dropped}, c.category, c.section)), lines(c.expected));
    }
}

// Textures have no section level, so files are taken at different depths and tagged with a folder
// name. A file directly in the dropped folder gets that folder's name; a deeper one gets the first
// folder below it, so Old/Sub/y.png is tagged "Old" and not "Sub".
TEST_F(ImportAnalysis, FilesOnlyFoldersTakeTheirFilesUnderFolderNames) {
    const auto x = file("Textures/x.png", test::tiny_png());
    // Three bytes of padding turn the 67-byte picture into 70 bytes. The entry must still be ready
    // and must report the size on disk, not the size of the picture data.
    const auto y = file("Textures/Old/Sub/y.png", test::tiny_png() + "pad");  // bytes after the end do no harm
    file("Textures/Old/notes.txt");
    const auto z = file("Textures/Older/z.png", test::tiny_png());
    folder("Bare/Inner");
    // A link to a folder is neither taken nor followed.
    fs::create_directory_symlink(drops() / "Textures/Old", drops() / "Textures/Linked");
    // A link to a file yields no entry either: the list below holds x.png once, under its own
    // path.
    fs::create_symlink(x, drops() / "Textures/x-link.png");

    EXPECT_EQ(lines(analyze({drops() / "Textures"}, "贴图")),
              lines(std::vector<Expect>{{x, "x", "贴图", "", "Textures", "texture", "png", 67},
                                        {y, "y", "贴图", "", "Old", "texture", "png", 70},
                                        {z, "z", "贴图", "", "Older", "texture", "png", 67}}));
    // Folders without a single usable file still give one entry, so the user sees why nothing came
    // in. Here the dropped folder's own name stands as the tag, unlike the material and model
    // cases above, where the tag stays empty.
    EXPECT_EQ(lines(analyze({drops() / "Bare"}, "贴图")),
              lines(std::vector<Expect>{
                  folder_entry(drops() / "Bare", "贴图", "texture", "", "Bare", "没有找到可导入的贴图文件。")}));

    // Replaces the folder reader so that a read error can be produced without changing permissions
    // on disk. Just the top folder fails; other paths go to the real reader. The earlier checks
    // ran before this was set and so read the real tree.
    LocalImportSeams seams;
    seams.read_folder = [&](const fs::path& path) -> std::expected<std::vector<fs::directory_entry>, std::string> {
        if (path == drops() / "Textures") return std::unexpected(std::string("Permission denied"));
        return read_dir_sorted(path);
    };
    const ScopedLocalImportSeams scoped(seams);
    // The reader's own error text is appended to the message, so the entry says why the folder
    // could not be read instead of claiming that it holds no textures.
    EXPECT_EQ(lines(analyze({drops() / "Textures"}, "贴图")),
              lines(std::vector<Expect>{folder_entry(drops() / "Textures", "贴图", "texture", "", "Textures",
                                                     "无法读取文件夹第一层：Permission denied")}));
}

// A section the user created is recognised by its folder inside the library. Entries then carry
// the section's generated id and not its display name, which is why the id is read back from the
// creation result.
TEST_F(ImportAnalysis, CustomSectionFoldersInsideTheLibrary) {
    auto created = create_local_resource_section("模型", "家具", base::RendererId());
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = created->at("模型").at(0).id;
    const fs::path section = sandbox_.active_dir() / "Library/模型/家具";
    ConfigSandbox::write(section / "沙发/sofa.zip", "sofa");
    ConfigSandbox::write(section / "沙发/sofa.png", "p");
    ConfigSandbox::write(section / "椅子/chair.zip", "chair");
    ConfigSandbox::write(section / "椅子/chair.webp", "w");
    // This archive lies directly in the section folder, with no tag folder between, and is left
    // out of each result below. Compare the Scans case above, where archives directly in an
    // ordinary model folder are taken.
    ConfigSandbox::write(section / "loose.zip", "ignored");

    const Expect chair{section / "椅子/chair.zip", "chair", "模型", id, "椅子", "model", "zip", 5};
    const Expect sofa{section / "沙发/sofa.zip", "sofa", "模型", id, "沙发", "model", "zip", 4};
    // Dropping the section folder lists the tag folders in order, 椅子 before 沙发. Dropping one tag
    // folder must find the same section id from its parent.
    EXPECT_EQ(lines(analyze({section}, "模型")), lines(std::vector<Expect>{chair, sofa}));
    EXPECT_EQ(lines(analyze({section / "沙发"}, "模型")), lines(std::vector<Expect>{sofa}));
    // The category folder holding the section folder: the section is found for the entry.
    EXPECT_EQ(lines(analyze({sandbox_.active_dir() / "Library/模型"}, "模型")), lines(std::vector<Expect>{chair, sofa}));
}

// Covers drops that give one entry each: single files of several kinds and a plug-in folder. The
// entry's section depends on the category argument, the chosen section, the file's kind and the
// active workspace.
TEST_F(ImportAnalysis, SingleFilesAndWholeFolders) {
    const auto vrmat = file("wood.vrmat", "vr");
    const auto mat = file("plain.mat", "m");
    const auto photo = file("photo.png", test::tiny_png());
    const auto clip = drops() / "clip.mp4";
    test::write_movie(clip, 32, 32, 2, [](int) { return test::MovieColour{200, 40, 40}; });
    const auto text = file("notes.txt", "t");
    file("my-plugin/__init__.py", "bl_info = {}");
    file("my-plugin/data/extra.bin", "12345");

    struct Case {
        fs::path dropped;
        std::optional<std::string> category;
        std::optional<std::string> section;
        Expect expected;
    };
    // In the first case " materials " is trimmed and understood as 材质, yet the chosen "vray" is
    // lost, because the section is looked up with the category text as it was given. The second
    // case passes 材质 itself and keeps the section. A blank section counts as none, so the clip
    // still gets 视频 from its kind.
    const std::vector<Case> cases{
        // The category argument through its type word; the file section from the argument as given.
        {vrmat, " materials ", "vray", {vrmat, "wood", "材质", "", "", "material", "vrmat", 2}},
        {vrmat, "材质", "V-Ray", {vrmat, "wood", "材质", "vray", "", "material", "vrmat", 2}},
        // No category: inferred from the file.
        {mat, std::nullopt, std::nullopt, {mat, "plain", "材质", "", "", "material", "mat", 1}},
        {photo, "灵感", std::nullopt, {photo, "photo", "灵感", "图片", "", "image", "png", 67}},
        {clip, "灵感", " ", {clip, "clip", "灵感", "视频", "", "image", "mp4", fs::file_size(clip)}},
        // A refused file: pending with what the category takes, not supported.
        {text, "贴图", std::nullopt,
         {text, "notes", "贴图", "", "", "texture", "txt", 1, false, false, "pending", accepted_formats_hint("贴图", "blender")}},
        // A plug-in folder is one entry for the folder itself.
        {drops() / "my-plugin", std::nullopt, std::nullopt,
         {drops() / "my-plugin", "my-plugin", "插件", "", "", "plugin", "文件夹",
          resource_disk_size(drops() / "my-plugin", "插件"), true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dropped.string());
        EXPECT_EQ(lines(analyze({c.dropped}, c.category, c.section)), lines(std::vector<Expect>{c.expected}));
    }
    // Checks the size used in the expectation above against a fixed number, since there both sides
    // come from the same function. "bl_info = {}" is 12 bytes and extra.bin is 5, in a subfolder,
    // which makes 17.
    EXPECT_EQ(resource_disk_size(drops() / "my-plugin", "插件"), 17u);

    // In max, a material without a section takes its renderer.
    sandbox_.set_active_workspace("max");
    // A .vrmat file points to V-Ray and a plain .mat file falls to the native renderer of max. A
    // section chosen by the caller wins over both, as the last line shows for corona.
    EXPECT_EQ(analyze({vrmat}, "材质").at(0).section, "vray");
    EXPECT_EQ(analyze({mat}, "材质").at(0).section, "max-native");
    EXPECT_EQ(analyze({vrmat}, "材质", "corona").at(0).section, "corona");
}

// Damage must be caught twice: in the analysis, which marks the entry as pending, and in the
// import itself, which must refuse the same file when it is called without an analysis before it.
TEST_F(ImportAnalysis, DamagedFilesAreNotImportableAndNeverImported) {
    const std::string png = test::tiny_png();
    const auto good = file("good.png", png);
    // The PNG signature takes 8 bytes and the header chunk 25, so a cut at 40 falls in the chunk
    // after the header. The file still starts like a proper PNG, so a check of the first bytes
    // alone would let it through.
    const auto cut = file("cut.png", png.substr(0, 40));  // cut inside the first chunks
    // An end chunk is 12 bytes: 4 for the length, 4 for the type, no data and 4 for the checksum.
    // Removing them leaves 55 of the 67 bytes, with the picture data itself complete.
    const auto no_end = file("no-end.png", png.substr(0, png.size() - 12));  // the end chunk missing
    const auto text = file("sky.exr", "this is a text file, not an EXR picture");
    const auto empty_png = file("empty.png", "");
    const auto empty_fbx = file("empty.fbx", "");
    const auto not_blend = file("chair.blend", "a text file");
    const auto text_video = file("notes.mp4", "these are notes, not a movie");
    const auto movie = drops() / "movie.mov";
    test::write_movie(movie, 32, 32, 10, [](int i) { return test::MovieColour{static_cast<std::uint8_t>(20 * i), 90, 200}; });
    const std::string movie_bytes = test::ScratchDir::read(movie);
    const auto cut_video = file("cut.mov", movie_bytes.substr(0, movie_bytes.size() / 2));  // its index was at the end
    const auto sound = drops() / "sound.mkv";
    test::write_sound_only_movie(sound);
    // The category is both the one expected from the analysis and the one sent with the import
    // request. An empty cause marks files whose reason is worded by a decoder and just has to be
    // present.
    struct Case {
        fs::path path;
        std::string category;
        std::string cause;  // empty: the decoder's own words, not checked here
    };
    const std::vector<Case> damaged{
        {cut, "贴图", ""},
        {no_end, "贴图", "PNG 数据不完整，文件可能被截断"},
        {text, "HDR", ""},
        {empty_png, "贴图", "文件为空"},
        {empty_fbx, "模型", "文件为空"},
        {not_blend, "模型", "不是 Blender 文件"},
        {text_video, "灵感", "Invalid data found when processing input"},
        {cut_video, "灵感", ""},
        {sound, "灵感", "没有视频流"},
    };
    for (const auto& c : damaged) {
        SCOPED_TRACE(c.path.string());
        // 灵感 has to be passed for the movies. The other files go in without a category, so this
        // also checks that inference by extension still works on damaged content, for example HDR
        // for the .exr file.
        const auto entries = analyze({c.path}, c.category == "灵感" ? std::optional<std::string>("灵感") : std::nullopt);
        ASSERT_EQ(entries.size(), 1u) << lines(entries);
        const auto& entry = entries[0];
        EXPECT_EQ(entry.category, c.category);
        EXPECT_FALSE(entry.supported);
        EXPECT_EQ(entry.import_status, "pending");
        // The issue is the fixed text, the file's stem and the cause in full-width brackets. For
        // no-end.png it reads 文件已损坏或无法识别：no-end（PNG 数据不完整，文件可能被截断）.
        const std::string prefix = "文件已损坏或无法识别：" + c.path.stem().string() + "（";
        EXPECT_TRUE(entry.import_issue.starts_with(prefix)) << entry.import_issue;
        EXPECT_TRUE(entry.import_issue.ends_with("）")) << entry.import_issue;
        // With a known cause the whole text must match. Otherwise it must be longer than the
        // prefix plus the closing bracket, which rules out empty brackets with no reason inside.
        if (!c.cause.empty()) EXPECT_EQ(entry.import_issue, prefix + c.cause + "）");
        else EXPECT_GT(entry.import_issue.size(), prefix.size() + std::string("）").size()) << entry.import_issue;
    }
    // The counterparts of the damaged files, a whole PNG and the uncut movie, must pass the same
    // check, so that a check that refused everything would fail here.
    const auto fine = analyze({good}, std::nullopt);
    ASSERT_EQ(fine.size(), 1u);
    EXPECT_TRUE(fine[0].supported);
    EXPECT_EQ(fine[0].import_status, "ready");
    const auto fine_movie = analyze({movie}, "灵感");
    ASSERT_EQ(fine_movie.size(), 1u);
    EXPECT_TRUE(fine_movie[0].supported) << fine_movie[0].import_issue;
    EXPECT_EQ(fine_movie[0].import_status, "ready");

    // The window's import of the damaged files changes nothing; the good one goes in.
    sandbox_.mark_layout_prepared();
    const auto library = sandbox_.library_root();
    // Lists the paths below the library root. The directory iterator promises no order, so the
    // names are sorted; otherwise two equal trees could compare as different. It covers names, so
    // it shows added or removed files and folders but not changed contents.
    const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(library)) names.push_back(entry.path().string());
        std::ranges::sort(names);
        return names;
    };
    // Taken after the layout is marked as prepared and before the first import, so that any
    // difference later comes from the refused imports, including a folder made for a file that was
    // then rejected.
    const auto before = listing();
    for (const auto& c : damaged) {
        LocalImportRequest request;
        request.path = c.path.string();
        request.category = c.category;
        // Calls the import directly with the category already set, so the refusal cannot rest on
        // the status that the analysis gave the entry.
        const auto imported = import_item_record(request, "blender");
        ASSERT_FALSE(imported) << c.path;
        EXPECT_TRUE(imported.error().starts_with("文件已损坏或无法识别：")) << imported.error();
    }
    EXPECT_EQ(listing(), before);
    LocalImportRequest request;
    request.path = good.string();
    request.category = "贴图";
    EXPECT_TRUE(import_item_record(request, "blender"));
    // The request is reused, so both path and category must be set again. No section is set: the
    // stored record must get 视频 from the file being a movie.
    request.path = movie.string();
    request.category = "灵感";
    const auto imported_movie = import_item_record(request, "blender");
    ASSERT_TRUE(imported_movie) << imported_movie.error();
    EXPECT_EQ(imported_movie->section, "视频");
}

// When the same path comes twice, the entry that knows more about its place is kept. The cases put
// the section first, then the subcategory, and keep the earlier entry when the later one adds
// nothing.
TEST(ImportCandidateMerge, KeepsOneEntryPerPath) {
    const auto entry = [](std::string path, std::string section, std::string subcategory, std::string title) {
        LocalImportCandidate c;
        c.path = std::move(path);
        c.section = std::move(section);
        c.subcategory = std::move(subcategory);
        c.title = std::move(title);
        return c;
    };
    struct Case {
        LocalImportCandidate earlier;
        LocalImportCandidate later;
        std::string kept;  // title of the entry kept at the earlier position
    };
    // The second case shows the ranking: a later entry with a section but no tag replaces an
    // earlier one with the tag Wood but no section. In the third, both have section and tag, so
    // the earlier stays although the values differ. In the fourth, both have a section and the
    // later one's tag decides, which also brings in its section.
    const std::vector<Case> cases{
        {entry("/x/a.mat", "", "", "earlier"), entry("/x/a.mat", "vray", "", "later"), "later"},
        {entry("/x/a.mat", "", "Wood", "earlier"), entry("/x/a.mat", "vray", "", "later"), "later"},
        {entry("/x/a.mat", "vray", "Wood", "earlier"), entry("/x/a.mat", "corona", "Metal", "later"), "earlier"},
        {entry("/x/a.mat", "vray", "", "earlier"), entry("/x/a.mat", "corona", "Metal", "later"), "later"},
        {entry("/x/a.mat", "", "", "earlier"), entry("/x/a.mat", "", "Metal", "later"), "later"},
        {entry("/x/a.mat", "vray", "", "earlier"), entry("/x/a.mat", "", "", "later"), "earlier"},
    };
    for (const auto& c : cases) {
        // The unrelated entry between the two duplicates shows the position: the kept one must
        // come first, where its path first appeared, even when its contents are taken from the
        // later one.
        const auto merged = merge_import_candidates({c.earlier, entry("/x/other.mat", "", "", "other"), c.later});
        ASSERT_EQ(merged.size(), 2u) << c.earlier.title;
        EXPECT_EQ(merged[0].title, c.kept) << vantorel::json::to_compact(c.earlier) << " then " << vantorel::json::to_compact(c.later);
        EXPECT_EQ(merged[1].title, "other");
    }
}

TEST_F(ImportAnalysis, OneFileDroppedAloneAndInItsSectionFolderIsListedOnceFirst) {
    const auto a = file("V-Ray/Wood/a.mat");
    const auto b = file("V-Ray/Metal/b.mat");
    EXPECT_EQ(lines(analyze({a, drops() / "V-Ray"}, "材质")),
              lines(std::vector<Expect>{material(a, "vray", "Wood"), material(b, "vray", "Metal")}));
}

// In the blender workspace a .blend file is replaced by one entry per marked asset, at the place
// where the file was dropped. The scan is a stub, so no Blender is needed.
TEST_F(ImportAnalysis, BlendFilesExpandIntoTheirMarkedAssetsInBlender) {
    // The content begins like a real Blender file, so these files get past the damage check and
    // reach the scan. A text file named .blend would be refused before it.
    const auto blend = file("kit.blend", "BLENDER-v304");
    const auto empty = file("empty.blend", "BLENDER-v304");
    const auto broken = file("broken.blend", "BLENDER-v304");
    const auto mat = file("plain.mat");
    std::vector<std::pair<fs::path, std::string>> scans;
    LocalImportSeams seams;
    // Records each scan with the resource type asked for, then answers by path: an error for
    // broken, three assets for kit, and an empty but successful scan for empty.blend. Steel has no
    // catalog, which must give an empty subcategory.
    seams.scan_blend = [&](const fs::path& path, std::string_view type) -> std::expected<BlenderLibraryScan, std::string> {
        scans.emplace_back(path, std::string(type));
        if (path == broken) return std::unexpected(std::string("Blender 资产扫描失败：退出码 1"));
        BlenderLibraryScan scan;
        if (path == blend) {
            for (const auto& [name, catalog] : std::vector<std::pair<std::string, std::string>>{
                     {"Oak", "Wood"}, {"Steel", ""}, {"Brass", "Metal"}}) {
                BlenderLibraryAsset asset;
                asset.name = name;
                asset.kind = "materials";
                asset.catalog = catalog;
                scan.assets.push_back(asset);
            }
        }
        return scan;
    };
    const ScopedLocalImportSeams scoped(seams);

    // Four paths give six entries: three assets from kit, then one each for plain.mat, empty and
    // broken. The dropped order holds, and the assets keep the scan's order, Oak, Steel, Brass,
    // without sorting.
    const auto entries = analyze({blend, mat, empty, broken}, std::nullopt);
    ASSERT_EQ(entries.size(), 6u) << lines(entries);
    const std::vector<std::pair<std::string, std::string>> titles{{"Oak", "Wood"}, {"Steel", ""}, {"Brass", "Metal"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].title, titles[i].first);
        EXPECT_EQ(entries[i].subcategory, titles[i].second);
        ASSERT_TRUE(entries[i].blender_asset.has_value());
        EXPECT_EQ(entries[i].blender_asset->name, titles[i].first);
        EXPECT_EQ(entries[i].import_status, "ready");
        EXPECT_EQ(entries[i].import_issue, "");
        EXPECT_TRUE(entries[i].supported);
        EXPECT_EQ(entries[i].path, blend.string());
    }
    EXPECT_EQ(entries[3].path, mat.string());
    EXPECT_FALSE(entries[3].blender_asset.has_value());
    EXPECT_EQ(entries[4].path, empty.string());
    EXPECT_FALSE(entries[4].supported);
    // The inferred category is asked for and not written out, so the message and the scan type
    // below are checked against whatever inference gives for a .blend file.
    const std::string inferred = infer_import_category(empty).category;
    EXPECT_EQ(entries[4].import_issue, "未找到已标记的" + inferred + "资产。");
    EXPECT_EQ(entries[5].import_issue, "Blender 资产扫描失败：退出码 1");
    EXPECT_FALSE(entries[5].supported);
    // Three scans for four files: plain.mat is not sent to Blender. The list also keeps the order
    // of the calls, so its first element belongs to kit.blend.
    EXPECT_EQ(scans.size(), 3u);
    EXPECT_EQ(scans.at(0).second, base::resource_kind_for_category(inferred));

    // Only for no category, 几何节点, 材质 or 模型, exactly as given.
    scans.clear();
    for (const std::string category : {"几何节点", "模型"}) EXPECT_EQ(analyze({blend}, category).size(), 3u) << category;
    EXPECT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans.at(0).second, "geometry_node");
    EXPECT_EQ(scans.at(1).second, "model");
    scans.clear();
    // With spaces around it, 材质 does not match exactly, so the file stays one plain entry. The
    // same holds for a category outside the list and, below, for the max workspace. The empty scan
    // list proves that no scan was even tried.
    EXPECT_EQ(analyze({blend}, " 材质 ").size(), 1u);
    EXPECT_EQ(analyze({blend}, "贴图").size(), 1u);
    sandbox_.set_active_workspace("max");
    EXPECT_EQ(analyze({blend}, "材质").size(), 1u);
    EXPECT_TRUE(scans.empty());
}

// Blank and whitespace paths give no entry, while each of the three folders gives one. The
// analysis must also leave both the dropped folders and the library untouched.
TEST_F(ImportAnalysis, BlankPathsAreSkippedAndNothingIsWritten) {
    file("V-Ray/Wood/a.mat");
    file("Textures/x.png");
    file("Loose/y.txt");
    // Maps each path below both roots to its last write time, so comparing two snapshots shows
    // created, removed and rewritten files. The map sorts by path, which makes the iterator's
    // order irrelevant.
    const auto snapshot = [&] {
        std::map<std::string, fs::file_time_type> seen;
        for (const auto& root : {drops(), sandbox_.library_root()})
            for (const auto& entry : fs::recursive_directory_iterator(root))
                seen[entry.path().string()] = entry.last_write_time();
        return seen;
    };
    const auto before = snapshot();
    const auto entries = analyze_local_import_paths(
        {"", "   ", (drops() / "V-Ray").string(), (drops() / "Textures").string(), (drops() / "Loose").string()},
        std::nullopt, std::nullopt);
    EXPECT_EQ(entries.size(), 3u) << lines(entries);
    EXPECT_EQ(snapshot(), before);
}

// Runs the analysis as the page does, with JSON arguments through the command registry, and checks
// the shape of the answer and the error for a missing argument.
TEST_F(ImportAnalysis, CommandsThroughTheDispatcher) {
    const auto a = file("V-Ray/Wood/a.mat");
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); vantorel::library::register_import_commands(registry); vantorel::dcc::register_blender_library_commands(registry); vantorel::extensions::register_plugin_commands(registry); });
    const auto answer = runner.call("analyze_local_import_paths",
                                    {{"paths", {(drops() / "V-Ray").string(), " "}}, {"category", "材质"}});
    const auto expected = nlohmann::json::array({vantorel::json::to_value(candidate(material(a, "vray", "Wood")))});
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto json_answer = nlohmann::json::parse(answer.text);
    EXPECT_EQ(json_answer, expected);
    ASSERT_EQ(json_answer.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json_answer[0].items()) keys.push_back(key);
    // Twelve keys are the fields that candidate() fills and the thirteenth is blenderAsset. It
    // must be present as null when there is no asset, not left out, since the page sees these
    // keys.
    EXPECT_EQ(keys.size(), 13u);
    EXPECT_TRUE(json_answer[0]["blenderAsset"].is_null());

    const auto missing = runner.call("analyze_local_import_paths", nlohmann::json::object());
    EXPECT_EQ(missing, Answer::failure("invalid args `paths` for command `analyze_local_import_paths`: command "
                                       "analyze_local_import_paths missing required key paths"));
    runner.shell()->shutdown();
}

// The page's run id: one `local-import-progress` event per file analysed, the files Blender scans
// last, as their scans answer; quick files at most one per interval.
TEST_F(ImportAnalysis, EachFileAnalysedIsToldToTheRun) {
    const auto a = file("a.blend", "BLENDER-v304");
    const auto b = file("b.blend", "BLENDER-v304");
    const auto c = file("c.blend", "BLENDER-v304");
    const auto broken = file("broken.blend", "a text file");
    const auto photo = file("x.png", test::tiny_png());
    const auto mat = file("plain.mat");
    const auto empty = folder("Empty");
    std::vector<fs::path> scanned;
    // A clock under the test's control: each reading moves the time on by the current step. With
    // 1000 ms per reading no event is held back by the interval; setting the step to 0 later makes
    // time stand still. Both values are shared pointers, so the copy inside the seam sees the
    // change.
    auto instant = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    auto step = std::make_shared<std::chrono::milliseconds>(1000);
    LocalImportSeams seams;
    seams.clock = [instant, step] { return *instant += *step; };
    seams.scan_blend = [&](const fs::path& path, std::string_view) -> std::expected<BlenderLibraryScan, std::string> {
        scanned.push_back(path);
        BlenderLibraryScan scan;
        BlenderLibraryAsset asset;
        asset.name = path.stem().string() + "-asset";
        asset.kind = "objects";
        scan.assets.push_back(asset);
        return scan;
    };
    const ScopedLocalImportSeams scoped(seams);
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); vantorel::library::register_import_commands(registry); vantorel::dcc::register_blender_library_commands(registry); vantorel::extensions::register_plugin_commands(registry); });
    // Runs one analysis and returns the progress messages it sent. It checks each event's fixed
    // fields on the way, so the calls below need to compare just the messages. A null run id
    // leaves the argument out altogether.
    const auto run = [&](const std::vector<fs::path>& paths, const nlohmann::json& run_id) {
        nlohmann::json args = {{"paths", nlohmann::json::array()}};
        for (const auto& path : paths) args["paths"].push_back(path.string());
        if (!run_id.is_null()) args["runId"] = run_id;
        // The shell keeps events from earlier runs, so reading starts at the count from before
        // this call.
        const auto before = runner.shell()->events().size();
        const auto answer = runner.call("analyze_local_import_paths", args);
        EXPECT_TRUE(answer.ok) << answer.text;
        std::vector<std::string> told;
        const auto events = runner.shell()->events();
        for (std::size_t i = before; i < events.size(); ++i) {
            EXPECT_EQ(events[i].name, "local-import-progress");
            const auto payload = nlohmann::json::parse(events[i].payload);
            EXPECT_EQ(payload["id"], run_id);
            EXPECT_EQ(payload["phase"], "analyzing");
            // The percentage is an integer division that rounds down: file 1 of 6 gives 16 and
            // file 4 of 6 gives 66.
            EXPECT_EQ(payload["percent"], payload["current"].get<int>() * 100 / payload["total"].get<int>());
            EXPECT_EQ(payload["message"], fmt::format("正在分析 {} / {}：{}", payload["current"].get<int>(),
                                                      payload["total"].get<int>(), payload["title"].get<std::string>()));
            told.push_back(payload["message"].get<std::string>());
        }
        return told;
    };

    // Seven paths but a total of 6, since the empty folder holds no file. The quick files come
    // first in dropped order, then a, b and c, although a.blend was dropped first of all.
    const std::vector<fs::path> dropped{a, photo, b, broken, mat, c, empty};
    // The damaged .blend is told with the quick files; the folder that yields nothing is no file.
    EXPECT_EQ(run(dropped, "analysis-1"),
              (std::vector<std::string>{"正在分析 1 / 6：x.png", "正在分析 2 / 6：broken.blend",
                                        "正在分析 3 / 6：plain.mat", "正在分析 4 / 6：a.blend",
                                        "正在分析 5 / 6：b.blend", "正在分析 6 / 6：c.blend"}));
    EXPECT_EQ(scanned, (std::vector<fs::path>{a, b, c}));
    // No run id, or a blank one: no event, the same answer.
    const auto with_events = runner.call("analyze_local_import_paths", {{"paths", {a.string(), photo.string()}}, {"runId", "r"}});
    EXPECT_TRUE(run({a, photo}, nullptr).empty());
    EXPECT_TRUE(run({a, photo}, " ").empty());
    EXPECT_EQ(runner.call("analyze_local_import_paths", {{"paths", {a.string(), photo.string()}}}), with_events);

    // Within one interval only the first quick file, every .blend file and the last file are told.
    *step = std::chrono::milliseconds(0);
    EXPECT_EQ(run(dropped, "analysis-2"),
              (std::vector<std::string>{"正在分析 1 / 6：x.png", "正在分析 2 / 6：broken.blend",
                                        "正在分析 4 / 6：a.blend", "正在分析 5 / 6：b.blend",
                                        "正在分析 6 / 6：c.blend"}));
    const auto second = file("y.png", test::tiny_png());
    // No .blend file here, so y.png at 2 of 3 is held back, while plain.mat is told as the last
    // file, which lets the page reach 100 percent.
    EXPECT_EQ(run({photo, second, mat}, "analysis-3"),
              (std::vector<std::string>{"正在分析 1 / 3：x.png", "正在分析 3 / 3：plain.mat"}));
    runner.shell()->shutdown();
}

// On Debian's Blender over copies of the fixture's library file (a material and an object).
class RealBlenderImportAnalysis : public ImportAnalysis {};

// Needs a real Blender and a library file named by an environment variable; without that file the
// test is skipped and not failed. It checks that many files share one Blender start and that a
// repeated analysis needs no further start.
TEST_F(RealBlenderImportAnalysis, TwelveBlendFilesInOneStart) {
    const char* fixture = std::getenv("VANTOREL_BLENDER_LIBRARY_FIXTURE");
    if (fixture == nullptr || !fs::exists(fixture)) GTEST_SKIP() << "the Blender library fixture was not made";
    test::ScratchDir home;
    test::use_blender_program("/usr/bin", home.root());
    // The counter is atomic and held by a shared pointer, so the hook can count from another
    // thread and keeps the counter alive for as long as the hook itself exists.
    auto starts = std::make_shared<std::atomic<int>>(0);
    dcc::BlenderLibraryJobSeams seams;
    seams.started = [starts](int) { ++*starts; };
    dcc::set_blender_library_job_seams_for_test(seams);
    std::vector<fs::path> files;
    for (int i = 0; i < 12; ++i) {
        // The order checked later is the order of this list, not a sorted one: by name, kit-10
        // would come before kit-2.
        files.push_back(drops() / "kits" / ("kit-" + std::to_string(i) + ".blend"));
        fs::create_directories(files.back().parent_path());
        fs::copy_file(fixture, files.back());
    }
    std::vector<std::string> texts;
    for (const auto& f : files) texts.push_back(f.string());
    const auto shell = platform::headless::HeadlessShell::create(1);
    // Calls the function below the command layer, with a run id and a shell that collects the
    // events. The second call repeats the same paths with a new id, so its events can be told
    // apart.
    const auto entries = analyze_local_import_paths_for_run(texts, "模型", std::nullopt, "analysis-1", *shell);
    const auto first_events = shell->events();
    const auto again = analyze_local_import_paths_for_run(texts, "模型", std::nullopt, "analysis-2", *shell);
    const auto all_events = shell->events();
    // The shell is shut down and the global seams and program path are put back before any check
    // runs. A failing ASSERT returns from the test at once, and would otherwise leave them set for
    // the tests that follow.
    shell->shutdown();
    dcc::set_blender_library_job_seams_for_test(std::nullopt);
    test::forget_blender_program();

    EXPECT_EQ(*starts, 1);  // one Blender start for all twelve; the second analysis reads the index
    // Each file is told once, in order, as the one Blender run (then the index) answers it.
    const auto told = [&](std::size_t from, std::size_t count, const std::string& run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(all_events.size(), 24u);
        for (std::size_t k = 0; k < count; ++k) {
            const auto& event = all_events[from + k];
            EXPECT_EQ(event.name, "local-import-progress");
            const auto payload = nlohmann::json::parse(event.payload);
            EXPECT_EQ(payload["id"], run);
            EXPECT_EQ(payload["phase"], "analyzing");
            EXPECT_EQ(payload["current"], k + 1);
            EXPECT_EQ(payload["total"], 12);
            EXPECT_EQ(payload["title"], files[k].filename().string());
            EXPECT_EQ(payload["message"],
                      "正在分析 " + std::to_string(k + 1) + " / 12：" + files[k].filename().string());
        }
    };
    EXPECT_EQ(first_events.size(), 12u);
    told(0, 12, "analysis-1");
    told(12, 12, "analysis-2");
    ASSERT_EQ(entries.size(), 12u) << lines(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].path, files[i].string());
        // Under 模型 each copy gives one entry, the object Crate; the material in the same file must
        // not appear.
        EXPECT_EQ(entries[i].title, "Crate");
        EXPECT_TRUE(entries[i].supported) << entries[i].import_issue;
        ASSERT_TRUE(entries[i].blender_asset.has_value());
        EXPECT_EQ(entries[i].blender_asset->kind, "objects");
    }
    // The second analysis must give the same entries as the first, although no new Blender start
    // supplied them.
    EXPECT_EQ(lines(again), lines(entries));
}

// Queues four answers of the file picker and checks what the command returns for each, in the same
// order: nothing chosen, three files, a failure with a code, and a failure with code 0.
TEST(MaterialPicker, AnswersPathsEmptyOrTheErrorCode) {
    const test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { vantorel::library::register_store_commands(registry); vantorel::library::register_root_commands(registry); vantorel::library::register_import_commands(registry); vantorel::dcc::register_blender_library_commands(registry); vantorel::extensions::register_plugin_commands(registry); });
    const auto& shell = runner.shell();
    shell->push_files_answer(std::vector<std::string>{});
    shell->push_files_answer(std::vector<std::string>{"/m/WOOD.MAT", "/m/b.vrmat", "/m/c.blend"});
    shell->push_files_answer(std::unexpected(platform::PickerFailure{12, "GtkFileChooser failed"}));
    shell->push_files_answer(std::unexpected(platform::PickerFailure{0, "closed"}));
    const auto pick = [&] { return runner.call("select_max_external_material_files", nlohmann::json::object()); };
    EXPECT_EQ(pick(), Answer::success("[]"));
    EXPECT_EQ(pick(), Answer::success(R"(["/m/WOOD.MAT","/m/b.vrmat","/m/c.blend"])"));
    // A non-zero code becomes an error that names the code but not the picker's own text. Code 0
    // is treated like an empty choice and answers an empty list, as the next line shows.
    EXPECT_EQ(pick(), Answer::failure("无法打开材质选择器（错误代码 12）。"));
    EXPECT_EQ(pick(), Answer::success("[]"));

    // Four entries, one per call, since the title and owner are recorded on failed picks too.
    EXPECT_EQ(shell->picker_titles(), std::vector<std::string>(4, "导入材质（可多选）"));
    EXPECT_EQ(shell->picker_owners(), std::vector<std::string>(4, "main"));
    const auto filters = shell->files_picker_filters();
    // These asserts come before the indexing below, which would read past the end if a call had
    // recorded no filter.
    ASSERT_EQ(filters.size(), 4u);
    ASSERT_EQ(filters[0].size(), 1u);
    EXPECT_EQ(filters[0][0].name, "DCC 材质");
    EXPECT_EQ(filters[0][0].patterns,
              (std::vector<std::string>{"*.blend", "*.zip", "*.mat", "*.vrmat", "*.vismat", "*.vrscene", "*.vrscan",
                                        "*.mtlx", "*.ass", "*.mdl", "*.sbsar", "*.osl", "*.oso", "*.adsklib"}));
    // The form a case-sensitive picker is given offers WOOD.MAT.
    EXPECT_EQ(platform::case_insensitive_pattern(filters[0][0].patterns[2]), "*.[mM][aA][tT]");
    shell->shutdown();
}

}  // namespace
}  // namespace vantorel::library
