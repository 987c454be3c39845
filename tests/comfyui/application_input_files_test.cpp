/*
 * Pins how a picked media file becomes an input of a ComfyUI workflow. A source is checked first,
 * then used in place when it already lies directly in the input folder, or copied there under a
 * new sanitized name. Further tests cover the search for loaders whose file is missing, the table
 * behind the file dialog, and the same steps run as commands. The clock and the copy step are
 * passed in through a struct, so names are predictable and copy failures can be staged.
 */
#include "comfyui/application_input_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "comfyui/comfyui_commands.hpp"
#include "fakes/comfyui_trees.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::comfyui;
using nlohmann::json;
namespace fs = std::filesystem;

// A fixed clock value, so the millisecond part of each copied file's name is known in advance.
constexpr std::uint64_t ms = 1700000000123;

std::string read_all(const fs::path& path) {
    // Binary mode keeps the bytes as they are, which matters when a copy is compared with its
    // source.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error code overload does not throw: a folder that cannot be opened gives an empty list,
    // just as an empty folder does.
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before a test compares them.
    std::sort(names.begin(), names.end());
    return names;
}

// A sparse file of the given size.
void make_sparse(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ASSERT macros return from the function they stand in, which is why this helper has to return
    // void.
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so a file of more than 8 GiB takes almost no
    // disk space or time.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

class PrepareInputFile : public ::testing::Test {
protected:
    std::expected<PreparedApplicationInput, std::string> prepare(const std::string& source) {
        // preparation_ is read at the time of the call, so a test can replace its copy function
        // first.
        return prepare_application_input_file(root_, source, preparation_);
    }
    fs::path source(const std::string& name, const std::string& content = "bytes") {
        // The "picked" folder lies beside the ComfyUI folder, outside its input folder, so these
        // files have to be copied.
        const auto path = dir_ / "picked" / name;
        test::write_text(path, content);
        return path;
    }

    // The order of these members matters: root_ is built from dir_ and input_ from root_, and
    // members are initialised in the order of their declaration.
    test::ScratchDir dir_;
    fs::path root_ = dir_ / "ComfyUI";
    fs::path input_ = root_ / "input";
    // The clock always answers the same time, while the copy function is the real one. Tests that
    // need a failing or counted copy assign preparation_.copy.
    InputFilePreparation preparation_{[] { return ms; }, copy_input_file_descriptors};
};

TEST_F(PrepareInputFile, CopiesGetNewSafeNamesAndNeverReplaceAnEntry) {
    const auto photo = source("Photo 1.PNG", "png bytes");
    const auto first = prepare(photo.string());
    ASSERT_TRUE(first) << first.error();
    // The name is "vantorel_", the clock value, "_" and the sanitized name, where the space became
    // an underscore. "png bytes" is 9 bytes long, and true marks a copy.
    EXPECT_EQ(*first, (PreparedApplicationInput{"vantorel_1700000000123_Photo_1.PNG", "image", 9, true}));
    EXPECT_EQ(read_all(input_ / first->filename), "png bytes");
    EXPECT_EQ(vantorel::json::to_compact(*first),
              R"({"filename":"vantorel_1700000000123_Photo_1.PNG","mediaType":"image","bytes":9,"copied":true})");

    // Same millisecond: the next number. A dangling link in the way counts as taken and is not
    // written through.
    fs::create_symlink(dir_ / "elsewhere.PNG", input_ / "vantorel_1700000000123_2_Photo_1.PNG");
    // The path arrives wrapped in quotes and blanks, which have to come off. The plain name is
    // taken by the first copy and number 2 by the dangling link, so number 3 is expected.
    const auto second = prepare("  \"" + photo.string() + "\" ");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->filename, "vantorel_1700000000123_3_Photo_1.PNG");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere.PNG"));

    // "照片.jpg" ends up with three underscores: one separates the name from the clock value and two
    // replace the two characters. The hidden name gains "input_" so that the part after the clock
    // value does not begin with a dot.
    const struct {
        const char* name;
        const char* expected;
        const char* media;
    } names[] = {
        {"照片.jpg", "vantorel_1700000000123___.jpg", "image"},
        {".hidden.png", "vantorel_1700000000123_input_.hidden.png", "image"},
        {"clip.WebM", "vantorel_1700000000123_clip.WebM", "video"},
        {"voice.oga", "vantorel_1700000000123_voice.oga", "audio"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.name);
        const auto prepared = prepare(source(c.name).string());
        ASSERT_TRUE(prepared) << prepared.error();
        EXPECT_EQ(prepared->filename, c.expected);
        EXPECT_EQ(prepared->media_type, c.media);
    }
}

TEST_F(PrepareInputFile, RefusedSourcesAsATable) {
    const auto folder = dir_ / "picked" / "folder.png";
    fs::create_directories(folder);
    const auto target = source("target.png");
    // The link points to a good PNG, so its refusal can only come from its being a link.
    fs::create_symlink(target, dir_ / "picked" / "link.png");
    // A pipe is no file: opening it would wait for a writer.
    ASSERT_EQ(::mkfifo((dir_ / "picked" / "pipe.png").c_str(), 0600), 0);
    // The rows cover a relative path, a missing file, a link, a folder, a pipe and unsupported
    // endings. The folder and the pipe are named .png, so the ending cannot be what gets them
    // refused.
    const struct {
        std::string path;
        std::string answer;  // a message, or its beginning when it ends in "："
    } cases[] = {
        {"picked/a.png", "待放大文件路径必须是绝对路径。"},
        {(dir_ / "missing.png").string(), "无法读取待放大文件："},
        {(dir_ / "picked" / "link.png").string(), "待放大文件是符号链接，已拒绝读取。"},
        {folder.string(), "待放大文件不是有效文件。"},
        {(dir_ / "picked" / "pipe.png").string(), "待放大文件不是有效文件。"},
        {source("movie.flv").string(), std::string(unsupported_input_file_message)},
        {source("noextension").string(), std::string(unsupported_input_file_message)},
        {source("model.safetensors").string(), std::string(unsupported_input_file_message)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto prepared = prepare(c.path);
        ASSERT_FALSE(prepared);
        // A message ending in the full-width colon is followed by the system's own error text,
        // which differs between machines, so only its beginning is compared.
        if (c.answer.ends_with("："))
            EXPECT_TRUE(prepared.error().starts_with(c.answer)) << prepared.error();
        else
            EXPECT_EQ(prepared.error(), c.answer);
    }
    // Every refusal has to come before the input folder is created; not even an empty folder may
    // remain.
    EXPECT_FALSE(fs::exists(input_));
}

TEST_F(PrepareInputFile, TheEightGibCeilingIsInclusive) {
    std::size_t copies = 0;
    preparation_.copy = [&](int, int) -> std::expected<void, std::string> {
        ++copies;
        return {};
    };
    const auto exact = dir_ / "exact.mp4";
    const auto over = dir_ / "over.mp4";
    make_sparse(exact, max_application_input_bytes);
    make_sparse(over, max_application_input_bytes + 1);
    const auto accepted = prepare(exact.string());
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->bytes, 8'589'934'592u);
    EXPECT_EQ(accepted->media_type, "video");
    EXPECT_EQ(prepare(over.string()), std::unexpected(std::string("待放大文件超过 8 GB 安全上限。")));
    // Only the file at the limit reached the copy step; the one that is a byte larger was refused
    // before it.
    EXPECT_EQ(copies, 1u);
}

TEST_F(PrepareInputFile, FilesInTheInputFolderAreUsedInPlace) {
    test::write_text(input_ / "ready.png", "x");
    test::write_text(input_ / "sub" / "deeper.png", "yy");
    const auto in_place = prepare((input_ / "ready.png").string());
    ASSERT_TRUE(in_place) << in_place.error();
    EXPECT_EQ(*in_place, (PreparedApplicationInput{"ready.png", "image", 1, false}));
    // The folder still holds just the two entries made above, so nothing was copied beside the
    // file.
    EXPECT_EQ(names_in(input_), (std::vector<std::string>{"ready.png", "sub"}));

    // A sub-folder is not the input folder.
    const auto nested = prepare((input_ / "sub" / "deeper.png").string());
    ASSERT_TRUE(nested) << nested.error();
    // The workflow gets a plain file name, so a file from a sub-folder is copied up into the input
    // folder and reported as copied.
    EXPECT_EQ(*nested, (PreparedApplicationInput{"vantorel_1700000000123_deeper.png", "image", 2, true}));
}

TEST_F(PrepareInputFile, FolderAndCopyFailuresLeaveNothingBehind) {
    const auto photo = source("a.png");
    preparation_.copy = [](int, int target) -> std::expected<void, std::string> {
        (void)::write(target, "part", 4);  // a partial copy before the failure
        return std::unexpected(std::string("disk full"));
    };
    // The error of the copy function is put behind a fixed beginning that names the failed step.
    EXPECT_EQ(prepare(photo.string()), std::unexpected(std::string("拷贝到 ComfyUI input 失败：disk full")));
    // The target file had been created and partly written, so the failure path must remove it
    // again.
    EXPECT_TRUE(names_in(input_).empty());

    fs::remove_all(input_);
    // A regular file now stands where the input folder belongs, so the folder cannot be created.
    test::write_text(input_, "a file");
    const auto blocked = prepare(photo.string());
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("无法创建 ComfyUI input 目录：")) << blocked.error();
}

TEST(SanitizeInputFileName, CharactersNotBytesBecomeUnderscores) {
    // One character becomes one underscore however many bytes it has: "é" takes two bytes and the
    // emoji four, and each gives a single "_". An invalid byte counts as one character, and an
    // empty name becomes "input".
    const struct {
        std::string name;
        std::string safe;
    } cases[] = {
        {"Photo 1.PNG", "Photo_1.PNG"}, {"照片.jpg", "__.jpg"},   {".hidden.png", "input_.hidden.png"},
        {"", "input"},                  {"a-b_c.d", "a-b_c.d"}, {"\xff.png", "_.png"},
        {"é", "_"},                     {"😀x", "_x"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_input_file_name(c.name), c.safe) << c.name;
}

TEST(ListMissingMediaInputs, EmptyAbsentAndFolderValuesOfFeedingLoaders) {
    test::ScratchDir dir;
    const auto root = dir / "ComfyUI";
    test::write_text(root / "input" / "sub" / "a.png", "x");
    test::write_text(dir / "outside.png", "x");
    fs::create_directories(root / "input" / "folder");
    // The link leads to an existing file within the input folder, so node 6 must not be reported.
    fs::create_symlink(root / "input" / "sub" / "a.png", root / "input" / "linked.png");
    // Node 8 is the output, and its links pull in nodes 1 to 6. Node 7 names a file that does not
    // exist, but it feeds nothing and is left out. In this JSON notation {"1", 0} becomes the
    // array ["1", 0], which is how a workflow writes a link.
    const json workflow = {
        {"1", {{"class_type", "LoadImage"}, {"inputs", {{"image", ""}}}}},
        {"2", {{"class_type", "LoadImage"}, {"_meta", {{"title", "Ref"}}}, {"inputs", {{"image", "sub/a.png"}}}}},
        {"3", {{"class_type", "LoadImage"}, {"inputs", {{"image", "folder"}}}}},
        {"4", {{"class_type", "VHS_LoadVideo"}, {"inputs", {{"video", "clip.mp4"}, {"frame_load_cap", 0}}}}},
        {"5", {{"class_type", "LoadImage"}, {"inputs", {{"image", (dir / "outside.png").string()}}}}},
        {"6", {{"class_type", "LoadImage"}, {"inputs", {{"image", "linked.png"}}}}},
        {"7", {{"class_type", "LoadImage"}, {"inputs", {{"image", "nowhere.png"}}}}},
        {"8", {{"class_type", "SaveImage"},
               {"inputs", {{"a", {"1", 0}}, {"b", {"2", 0}}, {"c", {"3", 0}}, {"d", {"4", 0}}, {"e", {"5", 0}},
                           {"f", {"6", 0}}}}}},
    };
    const auto missing = list_missing_media_inputs(workflow, root);
    ASSERT_TRUE(missing) << missing.error();
    // Node 1 is empty, node 3 names a folder and node 4 a missing video. Nodes 2, 5 and 6 resolve
    // to files: in a sub-folder, by an absolute path outside the installation, and through a link.
    // The number frame_load_cap is no media input and is not listed.
    EXPECT_EQ(*missing, (std::vector<MissingWorkflowInput>{
                            {"1", "image", "输入图片 · 节点 1", "image", ""},
                            {"3", "image", "输入图片 · 节点 3", "image", "folder"},
                            {"4", "video", "输入视频 · 节点 4", "video", "clip.mp4"},
                        }));
    EXPECT_EQ(vantorel::json::to_compact(missing->at(0)),
              R"({"nodeId":"1","inputName":"image","label":"输入图片 · 节点 1","mediaType":"image","currentValue":""})");

    // A canvas workflow is never converted here.
    EXPECT_EQ(list_missing_media_inputs(json{{"nodes", json::array()}, {"links", json::array()}}, root),
              std::unexpected(std::string(
                  "该工作流是 ComfyUI UI 格式，需转换为 API 格式；请在 ComfyUI UI 中打开或导出 API 格式后再运行。")));
}

TEST(InputFileDialog, TheTableAndItsDeliberateDifferences) {
    // The media type may carry blanks and any letter case: " Video " and "AUDIO" both find their
    // row, while "model" has none.
    ASSERT_TRUE(input_file_dialog(" Video "));
    EXPECT_EQ(input_file_dialog(" Video ")->patterns, "*.mp4;*.webm;*.mov;*.mkv;*.avi;*.flv;*.wmv;*.m4v");
    EXPECT_EQ(input_file_dialog("file")->patterns, "*.*");
    EXPECT_EQ(input_file_dialog("AUDIO")->title, "选择音频");
    EXPECT_EQ(input_file_dialog("model"), std::nullopt);
    // Offered but refused, and accepted but not offered.
    EXPECT_EQ(accepted_input_media_type("flv"), std::nullopt);
    EXPECT_EQ(accepted_input_media_type("oga"), "audio");
    // The previous line accepts "oga", yet the dialog does not offer it. The two lists are
    // separate, and a change that aligns one with the other fails here.
    EXPECT_EQ(input_file_dialog("audio")->patterns.find("oga"), std::string_view::npos);
}

// The four commands through the dispatcher.
class InputFileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp builds the installation tree but writes no settings, so each test starts without
        // an imported installation.
        root_ = commands_.box() / "comfy";
        test::make_venv_tree(root_);
    }
    const auto& shell() const { return commands_.runner().shell(); }

    test::ComfyUiCommands commands_;
    fs::path root_;
};

TEST_F(InputFileCommands, PrepareAndDetectLoadTheInstallationFirst) {
    const auto picked = commands_.box() / "picked" / "a b.png";
    test::write_text(picked, "abc");
    const auto workflow = commands_.box() / "wf.json";
    test::write_text(workflow, R"({"1":{"class_type":"LoadImage","inputs":{"image":""}}})");

    // Source file and workflow are both valid here, so the answers can only come from the missing
    // installation.
    EXPECT_EQ(commands_.call("prepare_comfyui_application_input", {{"sourcePath", picked.string()}}).text,
              "尚未导入 ComfyUI。");
    EXPECT_EQ(commands_.call("detect_missing_workflow_inputs", {{"path", workflow.string()}}).text, "尚未导入 ComfyUI。");

    // From here on the settings name the installation. No server is started for this test, so
    // neither command may depend on one answering.
    commands_.write_settings(root_, 8188);
    const auto prepared = commands_.value("prepare_comfyui_application_input", {{"sourcePath", picked.string()}});
    // The command uses the real clock, so the digits are matched by a pattern instead of a fixed
    // number.
    EXPECT_TRUE(std::regex_match(prepared["filename"].get<std::string>(), std::regex(R"(vantorel_\d+_a_b\.png)")))
        << prepared;
    EXPECT_EQ(prepared["copied"], true);
    // The path is resolved with canonical first, so the file is looked up under the real location
    // of the installation.
    EXPECT_EQ(read_all(fs::canonical(root_) / "input" / prepared["filename"].get<std::string>()), "abc");

    const auto missing = commands_.value("detect_missing_workflow_inputs", {{"path", " \"" + workflow.string() + "\""}});
    EXPECT_EQ(missing, json::parse(R"([{"nodeId":"1","inputName":"image","label":"输入图片 · 节点 1",
                                        "mediaType":"image","currentValue":""}])"));
    // The path rule still holds once an installation is present: a relative workflow path is
    // refused with its own message.
    EXPECT_EQ(commands_.call("detect_missing_workflow_inputs", {{"path", "wf.json"}}).text, "工作流路径必须使用绝对路径。");
}

TEST_F(InputFileCommands, ThePickerAnswersOnePathNullOrItsErrorCode) {
    // The answer is queued before the command runs. It holds two paths although the command asks
    // for one, and only the first may come back.
    shell()->push_files_answer(std::vector<std::string>{"/home/u/cat.png", "/home/u/dog.png"});
    EXPECT_EQ(commands_.value("select_comfyui_application_input_file", {{"mediaType", " Image "}}), "/home/u/cat.png");
    shell()->push_files_answer(std::vector<std::string>{});
    // An empty selection means that the user picked nothing, which is answered with null and not
    // with an error.
    EXPECT_EQ(commands_.value("select_comfyui_application_input_file", {{"mediaType", "audio"}}), nullptr);
    shell()->push_files_answer(std::unexpected(platform::PickerFailure{12, "no display"}));
    // The answer shows the numeric code 12, but not the picker's own text "no display".
    EXPECT_EQ(commands_.call("select_comfyui_application_input_file", {{"mediaType", "video"}}).text,
              "无法打开文件选择器（错误代码 12）。");

    // The shell records each picker in call order, including the one that failed.
    EXPECT_EQ(shell()->picker_titles(), (std::vector<std::string>{"选择图片", "选择音频", "选择视频"}));
    const auto filters = shell()->files_picker_filters();
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0], (std::vector<platform::FileFilter>{
                              {"图片", {"*.png", "*.jpg", "*.jpeg", "*.webp", "*.bmp", "*.gif", "*.tif", "*.tiff"}}}));
    ASSERT_EQ(filters[1].size(), 1u);
    EXPECT_EQ(filters[1][0].name, "音频");
    // Multiple selection was off in all three calls, so the two paths queued above test the
    // command and not the option.
    EXPECT_EQ(shell()->files_picker_multiple(), (std::vector<bool>{false, false, false}));

    // An unknown type shows no picker.
    EXPECT_EQ(commands_.call("select_comfyui_application_input_file", {{"mediaType", "model"}}).text,
              "不支持的 ComfyUI 输入文件类型。");
    // The count is still three, so the unknown type was refused before a picker could open.
    EXPECT_EQ(shell()->picker_titles().size(), 3u);
}

}  // namespace
