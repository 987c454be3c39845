#include <algorithm>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_registry.hpp"
#include "extensions/cli_tool_tasks.hpp"
#include "extensions/extension_catalog.hpp"
#include "extensions/extension_processes.hpp"
#include "extensions/install_receipts.hpp"
#include "platform/child_pipe.hpp"
#include "platform/process_launch.hpp"
#include "platform/unicode_text.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/process_ended.hpp"
#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::extensions;
using platform::Answer;
using JsonDoc = nlohmann::json;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) { return test::ScratchDir::read(path); }
void write_text(const fs::path& path, const std::string& text) { test::ScratchDir::write_at(path, text); }
using test::eventually;
using test::process_ended;

const Answer ok = Answer::success("null");

const std::map<std::string, std::string> program_of{
    {"yt-dlp", "yt-dlp"}, {"gallery-dl", "gallery-dl"}, {"whisper-cpp", "whisper-cli"}, {"typst", "typst"}};

// The compiled-in catalogue with a Linux build for whisper.cpp, whose project publishes none: the
// speech-to-text task is tested as it runs once one exists (the other tools use their real column).
std::string catalog_with_linux_whisper() {
    auto document = JsonDoc::parse(embedded_extension_catalog());
    for (auto& entry : document["extensions"])
        if (entry["id"] == "whisper-cpp") {
            JsonDoc download = entry["downloads"][0];
            download["id"] = "whisper-cpp-linux";
            entry["linux"] = {{"kind", "archive"}, {"launch", "whisper-cli"}, {"downloads", JsonDoc::array({download})}};
        }
    return document.dump();
}

struct CliToolTasks : ::testing::Test {
    test::ConfigSandbox config;
    fs::path box = config.root() / "tools";
    fs::path reports = config.root() / "reports";
    fs::path cache = config.root() / "cache";
    fs::path work = config.root() / "work";
    ScopedExtensionCatalogForTest catalog{catalog_with_linux_whisper()};
    test::CommandRunner runner{[](commands::CommandRegistry& registry) { register_cli_tool_commands(registry); }};

    CliToolTasks() {
        fs::create_directories(reports);
        fs::create_directories(work);
        config.env().set("FAKE_CLI_DIR", reports.string());
        config.env().set("XDG_CACHE_HOME", cache.string());
    }
    ~CliToolTasks() override {
        for (const auto& [id, program] : program_of) (void)stop_cli_tool_task(id);
        // Let every completion of this test finish before the next test starts.
        EXPECT_TRUE(eventually([] { return (*cli_tool_task_processes().lock_ignoring_poison()).empty(); }));
        (*cli_tool_stop_requests().lock_ignoring_poison()).clear();
    }

    fs::path install(const std::string& id) {
        const fs::path root = box / id;
        fs::create_directories(root);
        const fs::path program = root / program_of.at(id);
        fs::copy_file(VANTOREL_FAKE_CLI_TOOL, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms::owner_all);
        ExtensionInstallReceipt receipt;
        receipt.extension_id = id;
        receipt.variant = "local-package";
        receipt.installed_by_manager = true;
        receipt.install_root = box.string();
        receipt.normalized_root = root.string();
        receipt.installed_at = 1;
        EXPECT_TRUE(write_extension_install_receipt(receipt));
        return root;
    }
    void script(const std::string& id, const std::string& text) { write_text(reports / (program_of.at(id) + ".script"), text); }

    Answer run(JsonDoc request) { return runner.call("run_cli_tool_task", JsonDoc{{"request", std::move(request)}}); }

    std::vector<JsonDoc> events(const std::string& name, const std::string& tool) const {
        std::vector<JsonDoc> found;
        for (const auto& event : runner.shell()->events()) {
            if (event.name != name) continue;
            auto payload = JsonDoc::parse(event.payload);
            if (payload["toolId"] == tool) found.push_back(payload);
        }
        return found;
    }
    // The finished payload of the tool's next task end (the n-th, counting from 1).
    JsonDoc finished(const std::string& tool, std::size_t nth = 1) {
        EXPECT_TRUE(eventually([&] { return events("cli-tool-finished", tool).size() >= nth; })) << tool;
        auto all = events("cli-tool-finished", tool);
        return all.size() >= nth ? all[nth - 1] : JsonDoc();
    }
    // The working folder and the arguments the tool was started with.
    std::vector<std::string> recorded(const std::string& id) {
        std::ifstream in(reports / (program_of.at(id) + ".args"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    JsonDoc run_to_end(const JsonDoc& request, std::size_t nth = 1) {
        const std::string id(platform::trim_unicode(request["toolId"].get<std::string>()));
        fs::remove(reports / (program_of.at(id) + ".args"));
        EXPECT_EQ(run(request), ok) << request.dump();
        return finished(id, nth);
    }
};

// ---------------------------------------------------------------------------------------------
// Pure rules.

TEST(CliToolParsing, OutputLineParsers) {
    const std::string download = "[download]  12.5% of 10MiB at 1.50MiB/s ETA 00:03";
    EXPECT_EQ(parse_progress_percent(download), 12.5);
    EXPECT_EQ(parse_download_speed(download), "1.50MiB/s");
    EXPECT_EQ(parse_progress_percent("no percent here"), std::nullopt);
    EXPECT_EQ(parse_progress_percent("x %"), std::nullopt);
    EXPECT_EQ(parse_progress_percent("1.2.3%"), std::nullopt);
    EXPECT_EQ(parse_progress_percent("a100% then 5%"), 100.0);
    EXPECT_EQ(parse_download_speed("nothing"), "");
    EXPECT_EQ(parse_download_speed("ends at "), "");
    EXPECT_EQ(parse_bracket_timestamp("[00:00:00.000 --> 00:00:02.000]  text"), "00:00:00.000 --> 00:00:02.000");
    EXPECT_EQ(parse_bracket_timestamp("[1:2] short"), "");
    EXPECT_EQ(parse_bracket_timestamp("[download] no colon"), "");
    EXPECT_EQ(parse_bracket_timestamp("[00:00:01 unclosed"), "");

    EXPECT_EQ(cut_progress_line(std::string(300, 'a')), std::string(300, 'a'));
    EXPECT_EQ(cut_progress_line(std::string(301, 'a')), std::string(300, 'a') + "…");
    std::string wide;
    for (int i = 0; i < 301; ++i) wide += "字";
    EXPECT_EQ(cut_progress_line(wide), wide.substr(0, 900) + "…");
}

TEST(CliToolParsing, NamesChecksAndDefaults) {
    EXPECT_EQ(cli_task_display_name(" yt-dlp "), "视频下载");
    EXPECT_EQ(cli_task_display_name("typst"), "文档导出");
    EXPECT_EQ(cli_task_display_name("gallery-dl"), "图片批量下载");
    EXPECT_EQ(cli_task_display_name("whisper-cpp"), "语音转文字");
    EXPECT_EQ(cli_task_display_name("Typst"), "扩展任务");

    const std::vector<std::pair<std::string, std::string>> urls{
        {"", "请先填入链接。"},
        {"  ", "请先填入链接。"},
        {"HTTP://x", "链接需要以 http:// 或 https:// 开头。"},
        {"ftp://x", "链接需要以 http:// 或 https:// 开头。"},
        {"https://a b", "链接里不能有空格。"},
        {"https://a\u3000b", "链接里不能有空格。"},
    };
    for (const auto& [url, message] : urls) EXPECT_EQ(validate_source_url(url), std::unexpected(message)) << url;
    EXPECT_EQ(validate_source_url(" https://x/y "), std::string("https://x/y"));

    EXPECT_EQ(media_stem_or_default("/a/lecture.mp3"), "lecture");
    EXPECT_EQ(media_extension_or_default("/a/lecture"), "wav");
    EXPECT_EQ(media_stem_or_default("/a/"), "transcript");
    EXPECT_EQ(media_extension_or_default("/a/x.MP3"), "MP3");
}

TEST(CliToolParsing, ExtractorModuleCarriesItsNamesAndForum) {
    const std::string module = gallery_dl_extractor_module();
    for (const std::string piece :
         {"\"\"\"Extract original images from public Bre-vik forum threads.\"\"\"", "class ThreadImageParser(HTMLParser)",
          "class VantorelBrevikThreadExtractor(Extractor)", "category = \"brevik\"", "subcategory = \"thread\"",
          "directory_fmt = (\"{category}\", \"{thread_id}\")", "filename_fmt = \"{filename}.{extension}\"",
          "archive_fmt = \"{thread_id}_{imageurl}\"", "此帖原图需要登录网站后查看。", "没有找到可直接下载的帖子原图。",
          R"X(r"https?://(?:www\.)?bre-vik\.com/")X", R"X(r"(?:thread-(\d+)-\d+-\d+\.html(?:\?[^#]*)?")X",
          R"X(r"|forum\.php\?(?:[^#]*&)?tid=(\d+)[^#]*)")X", "example = \"https://bre-vik.com/thread-"})
        EXPECT_NE(module.find(piece), std::string::npos) << piece;
    EXPECT_EQ(module.find("@HOST"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Starting.

TEST_F(CliToolTasks, ArgumentListsAsTheToolsReceiveThem) {
    for (const auto& [id, program] : program_of) install(id);
    const fs::path out = work / "out";
    const std::string extractors = (cache / "Vantorel" / "gallery-dl-extractors").string();
    const std::vector<std::string> best{"-f", "bv*+ba/b", "--merge-output-format", "mp4"};
    auto yt = [&](std::vector<std::string> quality) {
        std::vector<std::string> args{"--newline", "--no-mtime", "-P", out.string(), "-o", "%(title)s [%(id)s].%(ext)s"};
        args.insert(args.end(), quality.begin(), quality.end());
        args.push_back("https://v.example/watch?v=1");
        return args;
    };
    auto gallery = [&](std::vector<std::string> tail) {
        std::vector<std::string> args{"--extractors", extractors, "https://g.example/a", "-d", out.string(),
                                      "--Print", "after:FILE {filename}"};
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    const fs::path typ = work / "a.TYP";
    write_text(typ, "= doc");
    struct Case {
        JsonDoc request;
        std::vector<std::string> args;
    };
    const std::string yt_url = "https://v.example/watch?v=1";
    const std::vector<Case> cases{
        {{{"toolId", " yt-dlp "}, {"url", yt_url}, {"outputDir", out.string()}, {"quality", "1080 "}},
         yt({"-f", "bv*[height<=1080]+ba/b[height<=1080]/b", "--merge-output-format", "mp4"})},
        {{{"toolId", "yt-dlp"}, {"url", yt_url}, {"outputDir", out.string()}, {"quality", "720"}},
         yt({"-f", "bv*[height<=720]+ba/b[height<=720]/b", "--merge-output-format", "mp4"})},
        {{{"toolId", "yt-dlp"}, {"url", yt_url}, {"outputDir", out.string()}, {"quality", "1080p"}}, yt(best)},
        {{{"toolId", "yt-dlp"}, {"url", yt_url}, {"outputDir", out.string()}, {"quality", "audio"}},
         yt({"-x", "--audio-format", "mp3"})},
        {{{"toolId", "gallery-dl"}, {"url", "https://g.example/a"}, {"outputDir", out.string()}, {"limit", nullptr}}, gallery({})},
        {{{"toolId", "gallery-dl"}, {"url", "https://g.example/a"}, {"outputDir", out.string()}, {"limit", 0}}, gallery({})},
        {{{"toolId", "gallery-dl"}, {"url", "https://g.example/a"}, {"outputDir", out.string()}, {"limit", 25}},
         gallery({"--range", "1-25"})},
        {{{"toolId", "gallery-dl"}, {"url", "https://g.example/a"}, {"outputDir", out.string()}, {"onlyNew", true}},
         gallery({"--download-archive", (out / ".gallery-dl-archive.sqlite3").string()})},
        {{{"toolId", "typst"}, {"typPath", typ.string()}}, {"compile", typ.string(), (work / "a.pdf").string()}},
    };
    std::map<std::string, std::size_t> runs;
    for (const auto& c : cases) {
        const std::string id(platform::trim_unicode(c.request["toolId"].get<std::string>()));
        const JsonDoc end = run_to_end(c.request, ++runs[id]);
        EXPECT_EQ(end["success"], true) << c.request.dump();
        auto lines = recorded(id);
        ASSERT_FALSE(lines.empty()) << c.request.dump();
        EXPECT_EQ(lines.front(), (box / id).string()) << "the working folder is the program's folder";
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.args) << c.request.dump();
    }
    EXPECT_TRUE(fs::is_directory(out));
    // The extractor folder is the user's own.
    struct stat info{};
    ASSERT_EQ(::lstat(extractors.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(read_text(fs::path(extractors) / "vantorel_brevik.py"), gallery_dl_extractor_module());
}

TEST_F(CliToolTasks, WhisperStagesTheModelCopiesTheMediaAndPlacesTranscripts) {
    install("whisper-cpp");
    const fs::path media = work / "lecture.mp3";
    const fs::path model = work / "models" / "ggml-base.bin";
    write_text(media, "sound");
    write_text(model, "weights");
    write_text(work / "lecture.txt", "the user's own notes");
    script("whisper-cpp", "out [00:00:00.000 --> 00:00:02.000]  hello\nwrite {of}.txt\nwrite {of}.srt\n");
    const JsonDoc request{{"toolId", "whisper-cpp"}, {"mediaPath", media.string()}, {"modelPath", model.string()},
                       {"outputFormat", "both"}, {"language", ""}};
    const JsonDoc end = run_to_end(request);
    const fs::path root = cache / "Vantorel" / "whisper-cache";
    const auto lines = recorded("whisper-cpp");
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[1], "-m");
    EXPECT_EQ(lines[2], (root / "models" / "ggml-base.bin").string());
    std::smatch copy;
    ASSERT_TRUE(std::regex_match(lines[4], copy, std::regex((root / "input").string() + R"(/(\d+)-lecture\.mp3)")));
    EXPECT_EQ((std::vector<std::string>{lines[5], lines[6], lines[7], lines[8], lines[9], lines[10]}),
              (std::vector<std::string>{"-l", "auto", "-of", (root / "output").string() + "/" + copy[1].str() + "-lecture",
                                        "-otxt", "-osrt"}));
    // The user's lecture.txt stays; the transcript takes the next free name.
    EXPECT_EQ(read_text(work / "lecture.txt"), "the user's own notes");
    EXPECT_EQ(read_text(work / "lecture (2).txt"), "made");
    EXPECT_EQ(read_text(work / "lecture.srt"), "made");
    EXPECT_EQ(end["message"], "语音转文字已完成，生成 2 个文件：" + (work / "lecture (2).txt").string() + "、" +
                                  (work / "lecture.srt").string());
    EXPECT_EQ(end["success"], true);
    EXPECT_FALSE(fs::exists(lines[4])) << "the media copy is deleted";
    EXPECT_TRUE(eventually([&] {
        for (const auto& p : events("cli-tool-progress", "whisper-cpp"))
            if (p["speed"] == "00:00:00.000 --> 00:00:02.000") return true;
        return false;
    }));

    // A second run reuses the staged model while the sizes match; "txt" lists one file.
    const fs::path staged = root / "models" / "ggml-base.bin";
    write_text(staged, "WEIGHTS");  // same size, other bytes: kept
    JsonDoc txt = request;
    txt["outputFormat"] = "txt";
    txt["language"] = " zh ";
    const JsonDoc second = run_to_end(txt, 2);
    EXPECT_EQ(read_text(staged), "WEIGHTS");
    EXPECT_EQ(recorded("whisper-cpp")[6], "zh");
    EXPECT_EQ(second["message"], "语音转文字已完成，生成 1 个文件：" + (work / "lecture (3).txt").string());
    write_text(model, "bigger weights");
    run_to_end(txt, 3);
    EXPECT_EQ(read_text(staged), "bigger weights");

    // A media file without an extension is copied as "wav".
    const fs::path bare = work / "voice";
    write_text(bare, "sound");
    txt["mediaPath"] = bare.string();
    run_to_end(txt, 4);
    EXPECT_TRUE(std::regex_match(recorded("whisper-cpp")[4], std::regex(R"(.*/input/\d+-voice\.wav)")));
}

TEST_F(CliToolTasks, WhisperCacheFallsToTheTemporaryRootForNonAsciiPaths) {
    const fs::path odd = config.root() / "缓存";
    const fs::path temp = config.root() / "tmp";
    fs::create_directories(temp);
    config.env().set("XDG_CACHE_HOME", odd.string());
    config.env().set("TMPDIR", temp.string());
    auto prepared = prepare_whisper_cache();
    ASSERT_TRUE(prepared) << prepared.error();
    const fs::path root = temp / ("Vantorel-whisper-cache-" + std::to_string(::getuid()));
    EXPECT_EQ(prepared->models, root / "models");
    EXPECT_EQ(prepared->output, root / "output");
    EXPECT_FALSE(fs::exists(odd));

    // A root that is a link (someone else's folder) is not used; with none left, the message.
    fs::remove_all(root);
    fs::create_directories(config.root() / "elsewhere");
    fs::create_directory_symlink(config.root() / "elsewhere", root);
    EXPECT_EQ(prepare_whisper_cache(), std::unexpected(std::string("无法准备临时目录，请把文件移动到英文路径后重试。")));
}

TEST_F(CliToolTasks, ExtractorModuleIsRewrittenOnlyWhenItDiffers) {
    auto folder = write_gallery_dl_extractor();
    ASSERT_TRUE(folder) << folder.error();
    const fs::path module = *folder / "vantorel_brevik.py";
    const auto old_time = fs::last_write_time(module) - std::chrono::hours(1);
    fs::last_write_time(module, old_time);
    ASSERT_TRUE(write_gallery_dl_extractor());
    EXPECT_EQ(fs::last_write_time(module), old_time);
    write_text(module, "planted");
    ASSERT_TRUE(write_gallery_dl_extractor());
    EXPECT_EQ(read_text(module), gallery_dl_extractor_module());
}

TEST_F(CliToolTasks, RefusalsBeforeTheStartStartNothing) {
    install("yt-dlp");
    install("typst");
    install("whisper-cpp");
    fs::remove(box / "whisper-cpp" / "whisper-cli");
    const fs::path file = work / "plain";
    write_text(file, "x");
    write_text(work / "a.txt", "x");
    const std::string yt_url = "https://v.example/1";
    const std::vector<std::pair<JsonDoc, std::string>> cases{
        {{{"toolId", "  "}}, "扩展信息异常，请重新打开该页面。"},
        {{{"toolId", "gallery-dl"}}, "该扩展尚未安装。"},
        {{{"toolId", "whisper-cpp"}}, "未找到程序文件，请重新安装该扩展。"},
        {{{"toolId", "nothing-such"}}, "扩展目录中没有该条目。"},
        {{{"toolId", "yt-dlp"}, {"url", ""}}, "请先填入链接。"},
        {{{"toolId", "yt-dlp"}, {"url", "HTTP://x"}}, "链接需要以 http:// 或 https:// 开头。"},
        {{{"toolId", "yt-dlp"}, {"url", "https://a b"}}, "链接里不能有空格。"},
        {{{"toolId", "yt-dlp"}, {"url", yt_url}, {"outputDir", " "}}, "请先选择保存目录。"},
        {{{"toolId", "typst"}}, "请先选择Typst 文件。"},
        {{{"toolId", "typst"}, {"typPath", (work / "missing.typ").string()}}, "找不到Typst 文件：" + (work / "missing.typ").string()},
        {{{"toolId", "typst"}, {"typPath", (work / "a.txt").string()}}, "请选择 .typ 文件。"},
    };
    for (const auto& [request, message] : cases) EXPECT_EQ(run(request), Answer::failure(message)) << request.dump();
    const auto under_file = run({{"toolId", "yt-dlp"}, {"url", yt_url}, {"outputDir", (file / "sub").string()}});
    EXPECT_FALSE(under_file.ok);
    EXPECT_TRUE(under_file.text.starts_with("无法创建保存目录：")) << under_file.text;
    EXPECT_TRUE(recorded("yt-dlp").empty());
    EXPECT_TRUE(recorded("typst").empty());
    EXPECT_TRUE((*cli_tool_task_processes().lock())->empty());
}

TEST_F(CliToolTasks, WhisperFormatAndUnsupportedTools) {
    install("whisper-cpp");
    const fs::path media = work / "a.wav";
    write_text(media, "x");
    write_text(work / "m.bin", "x");
    EXPECT_EQ(run({{"toolId", "whisper-cpp"}, {"mediaPath", media.string()}}), Answer::failure("请先选择模型文件。"));
    EXPECT_EQ(run({{"toolId", "whisper-cpp"}, {"mediaPath", media.string()}, {"modelPath", (work / "m.bin").string()}}),
              Answer::failure("请选择输出格式。"));
    // An installed catalogue tool that is not a command-line task.
    const fs::path root = box / "blockbench";
    fs::create_directories(root);
    fs::copy_file(VANTOREL_FAKE_CLI_TOOL, root / "Blockbench.AppImage");
    ExtensionInstallReceipt receipt;
    receipt.extension_id = "blockbench";
    receipt.variant = "local-package";
    receipt.install_root = box.string();
    receipt.normalized_root = root.string();
    ASSERT_TRUE(write_extension_install_receipt(receipt));
    EXPECT_EQ(run({{"toolId", " blockbench "}}), Answer::failure("暂不支持该扩展：blockbench"));
    EXPECT_FALSE(fs::exists(reports / "Blockbench.AppImage.args"));
}

// ---------------------------------------------------------------------------------------------
// Output, completion and stopping.

TEST_F(CliToolTasks, OutputLinesBecomeProgressEvents) {
    install("yt-dlp");
    install("gallery-dl");
    script("yt-dlp",
           "out [download]  12.5% of 10MiB at 1.50MiB/s\nerr plain line\nblank\noutcrlf crlf line\ninvalid\n"
           "long 300\nlong 301\nflood 10485760\nout last\n");
    const JsonDoc end = run_to_end({{"toolId", "yt-dlp"}, {"url", "https://v/1"}, {"outputDir", (work / "o").string()}});
    EXPECT_EQ(end, (JsonDoc{{"toolId", "yt-dlp"}, {"success", true}, {"cancelled", false}, {"message", "视频下载已完成"}}));
    // The finished event may come before the last lines: wait for the last one.
    ASSERT_TRUE(eventually([&] {
        for (const auto& p : events("cli-tool-progress", "yt-dlp"))
            if (p["line"] == "last") return true;
        return false;
    }));
    auto progress = events("cli-tool-progress", "yt-dlp");
    std::map<std::string, JsonDoc> by_line;
    std::size_t flood_lines = 0;
    for (const auto& p : progress) {
        const std::string line = p["line"];
        if (line == std::string(1023, 'x').substr(0, 300) + "…") ++flood_lines;
        else by_line[line] = p;
    }
    EXPECT_EQ(flood_lines, 2u * 64u * 160u);  // each pipe delivered its 10 MiB whole
    const JsonDoc& download = by_line["[download]  12.5% of 10MiB at 1.50MiB/s"];
    EXPECT_EQ(download["percent"], 12.5);
    EXPECT_EQ(download["speed"], "1.50MiB/s");
    EXPECT_EQ(download["count"], 0);
    EXPECT_TRUE(by_line["plain line"]["percent"].is_null());
    EXPECT_EQ(by_line["plain line"]["speed"], "");
    EXPECT_TRUE(by_line.contains("crlf line"));
    EXPECT_TRUE(by_line.contains("bad \xEF\xBF\xBD\xEF\xBF\xBD end"));
    EXPECT_TRUE(by_line.contains(std::string(300, 'a')));
    EXPECT_TRUE(by_line.contains(std::string(300, 'a') + "…"));
    for (const auto& [line, p] : by_line) EXPECT_FALSE(platform::trim_unicode(line).empty());
    EXPECT_EQ(by_line.size(), 7u);

    // gallery-dl counts "FILE " lines from either pipe.
    script("gallery-dl", "out FILE a.jpg\nerr FILE b.jpg\nout other\nout FILE c.jpg\n");
    run_to_end({{"toolId", "gallery-dl"}, {"url", "https://g/1"}, {"outputDir", (work / "g").string()}});
    ASSERT_TRUE(eventually([&] { return events("cli-tool-progress", "gallery-dl").size() == 4; }));
    std::vector<int> counts;
    int highest = 0;
    for (const auto& p : events("cli-tool-progress", "gallery-dl")) {
        highest = std::max(highest, p["count"].get<int>());
        EXPECT_TRUE(p["percent"].is_null());
    }
    EXPECT_EQ(highest, 3);
}

TEST_F(CliToolTasks, RealYtDlpProgressLinesCarryTheirPercentagesAndStopEndsTheTree) {
    install("yt-dlp");
    // yt-dlp's own lines with --newline, padding included; then it keeps downloading.
    script("yt-dlp",
           "out [youtube] Extracting URL: https://v/1\n"
           "out [info] abc: Downloading 1 format(s): 22\n"
           "out [download] Destination: Title [abc].mp4\n"
           "out [download]   0.0% of   10.00MiB at  Unknown B/s ETA Unknown\n"
           "out [download]  42.0% of   10.00MiB at    1.50MiB/s ETA 00:04\n"
           "out [download]  61.5% of ~  10.00MiB at    2.25MiB/s ETA 00:02 (frag 6/10)\n"
           "out [download] 100% of   10.00MiB in 00:00:04 at 2.40MiB/s\n"
           "grandchild\nsleep\n");
    ASSERT_EQ(run({{"toolId", "yt-dlp"}, {"url", "https://v/1"}, {"outputDir", (work / "o").string()}}), ok);
    ASSERT_TRUE(eventually([&] { return events("cli-tool-progress", "yt-dlp").size() == 7; }));
    std::vector<std::pair<JsonDoc, std::string>> parsed;
    for (const auto& p : events("cli-tool-progress", "yt-dlp")) parsed.emplace_back(p["percent"], p["speed"]);
    const std::vector<std::pair<JsonDoc, std::string>> expected{
        {nullptr, ""}, {nullptr, ""}, {nullptr, ""}, {0.0, "Unknown"}, {42.0, "1.50MiB/s"}, {61.5, "2.25MiB/s"},
        {100.0, "2.40MiB/s"}};
    EXPECT_EQ(parsed, expected);

    ASSERT_TRUE(eventually([&] { return fs::exists(reports / "yt-dlp.grandchild"); }));
    const pid_t grandchild = std::stoi(read_text(reports / "yt-dlp.grandchild"));
    const pid_t tool = (*cli_tool_task_processes().lock())->at("yt-dlp").pid();
    EXPECT_EQ(runner.call("stop_cli_tool_task", JsonDoc{{"toolId", "yt-dlp"}}), ok);
    EXPECT_EQ(finished("yt-dlp")["message"], "已停止视频下载");
    EXPECT_TRUE(eventually([&] { return process_ended(tool) && process_ended(grandchild); }));
}

TEST_F(CliToolTasks, ATaskOfAToolWithoutALinuxBuildStartsNothing) {
    ScopedExtensionCatalogForTest real{std::string(embedded_extension_catalog())};
    install("whisper-cpp");
    const fs::path media = work / "a.wav";
    write_text(media, "x");
    write_text(work / "m.bin", "x");
    EXPECT_EQ(run({{"toolId", "whisper-cpp"}, {"mediaPath", media.string()}, {"modelPath", (work / "m.bin").string()},
                   {"outputFormat", "txt"}}),
              Answer::failure("该工具暂不提供 Linux 版本。"));
    EXPECT_TRUE(recorded("whisper-cpp").empty());
    EXPECT_FALSE(fs::exists(cache / "Vantorel" / "whisper-cache"));
}

TEST_F(CliToolTasks, CompletionMessages) {
    install("yt-dlp");
    script("yt-dlp", "exit 1\n");
    const JsonDoc request{{"toolId", "yt-dlp"}, {"url", "https://v/1"}, {"outputDir", (work / "o").string()}};
    const JsonDoc failed = run_to_end(request);
    EXPECT_EQ(failed, (JsonDoc{{"toolId", "yt-dlp"}, {"success", false}, {"cancelled", false},
                            {"message", "视频下载未完成，请查看上面的输出（退出码 1）"}}));
    EXPECT_TRUE((*cli_tool_task_processes().lock())->empty()) << "the record is removed before the event";
    EXPECT_EQ(events("cli-tool-finished", "yt-dlp").size(), 1u);
}

TEST_F(CliToolTasks, OneTaskPerToolAndStopEndsTheTree) {
    install("yt-dlp");
    install("typst");
    script("yt-dlp", "grandchild\nsleep\n");
    const JsonDoc request{{"toolId", "yt-dlp"}, {"url", "https://v/1"}, {"outputDir", (work / "o").string()}};
    ASSERT_EQ(run(request), ok);
    ASSERT_TRUE(eventually([&] { return fs::exists(reports / "yt-dlp.grandchild"); }));
    const pid_t grandchild = std::stoi(read_text(reports / "yt-dlp.grandchild"));
    pid_t tool = 0;
    {
        auto tasks = cli_tool_task_processes().lock();
        ASSERT_EQ((*tasks)->count("yt-dlp"), 1u);
        tool = (*tasks)->at("yt-dlp").pid();
    }
    EXPECT_EQ(run(request), Answer::failure("视频下载正在运行，请先停止。"));
    // Another tool may run meanwhile.
    write_text(work / "d.typ", "x");
    EXPECT_EQ(run_to_end({{"toolId", "typst"}, {"typPath", (work / "d.typ").string()}})["success"], true);

    EXPECT_EQ(runner.call("stop_cli_tool_task", JsonDoc{{"toolId", " yt-dlp "}}), ok);
    const JsonDoc stopped = finished("yt-dlp");
    EXPECT_EQ(stopped["message"], "已停止视频下载");
    EXPECT_EQ(stopped["cancelled"], true);
    EXPECT_EQ(stopped["success"], false);
    EXPECT_TRUE(eventually([&] { return process_ended(tool) && process_ended(grandchild); }));
    EXPECT_TRUE((*cli_tool_stop_requests().lock())->empty()) << "the completion takes its stop request";

    // A tool that is not running: null, and no stop request.
    EXPECT_EQ(runner.call("stop_cli_tool_task", JsonDoc{{"toolId", "yt-dlp"}}), ok);
    EXPECT_TRUE((*cli_tool_stop_requests().lock())->empty());
}

// The output readers and the completion wait of a task are threads of the runtime: when the
// program ends while the task runs, its process tree is ended and the runtime joins all three, so
// none is left running while the program's statics go.
TEST_F(CliToolTasks, EndingTheProgramWhileATaskRunsLeavesNoProcessAndNoThread) {
    install("yt-dlp");
    script("yt-dlp", "grandchild\nsleep\n");
    ASSERT_EQ(run({{"toolId", "yt-dlp"}, {"url", "https://v/1"}, {"outputDir", (work / "o").string()}}), ok);
    ASSERT_TRUE(eventually([&] { return fs::exists(reports / "yt-dlp.grandchild"); }));
    const pid_t grandchild = std::stoi(read_text(reports / "yt-dlp.grandchild"));
    auto& runtime = runner.shell()->runtime();
    const auto names = runtime.running_threads();
    EXPECT_EQ(std::count(names.begin(), names.end(), "CLI tool output reader"), 2);
    EXPECT_EQ(std::count(names.begin(), names.end(), "CLI tool completion"), 1);

    // What the exit does: every recorded task tree ended, then the runtime's threads stopped.
    pid_t tool = 0;
    {
        auto tasks = cli_tool_task_processes().lock();
        tool = (*tasks)->at("yt-dlp").pid();
        for (const auto& [id, process] : **tasks) platform::kill_process_tree(process);
    }
    runtime.stop_threads();
    EXPECT_TRUE(runtime.running_threads().empty());
    EXPECT_TRUE(process_ended(tool));
    EXPECT_TRUE(eventually([&] { return process_ended(grandchild); }));
}

TEST_F(CliToolTasks, AnOldCompletionLeavesTheNewTasksRecord) {
    install("yt-dlp");
    script("yt-dlp", "sleep\n");
    const JsonDoc request{{"toolId", "yt-dlp"}, {"url", "https://v/1"}, {"outputDir", (work / "o").string()}};
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(run(request), ok) << round;
        ASSERT_EQ(runner.call("stop_cli_tool_task", JsonDoc{{"toolId", "yt-dlp"}}), ok);
        // Stop requests are kept per tool: the first two stopped tasks end before the next stop,
        // so that only the third one's completion can still be on its way when the last starts.
        if (round < 3) {
            ASSERT_EQ(finished("yt-dlp", static_cast<std::size_t>(round))["cancelled"], true) << round;
        }
    }
    ASSERT_EQ(run(request), ok);
    // Every stopped task finishes; the running one stays recorded and refuses a second start.
    ASSERT_EQ(finished("yt-dlp", 3)["cancelled"], true);
    EXPECT_EQ((*cli_tool_task_processes().lock())->count("yt-dlp"), 1u);
    EXPECT_EQ(run(request), Answer::failure("视频下载正在运行，请先停止。"));
}

TEST_F(CliToolTasks, APoisonedTaskLockIsReported) {
    EXPECT_EXIT(
        {
            install("typst");
            cli_tool_task_processes().poison_for_test();
            const bool run_refused = run({{"toolId", "typst"}}) == Answer::failure("无法读取任务状态，请重试。");
            const bool stop_refused =
                runner.call("stop_cli_tool_task", JsonDoc{{"toolId", "typst"}}) == Answer::failure("无法读取任务状态，请重试。");
            _exit(run_refused && stop_refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Pickers.

TEST_F(CliToolTasks, Pickers) {
    auto& shell = *runner.shell();
    shell.push_folder_answer(std::optional<std::string>("/data/out"));
    EXPECT_EQ(runner.call("select_cli_output_directory", JsonDoc::object()), Answer::success(R"("/data/out")"));
    shell.push_folder_answer(std::optional<std::string>());
    EXPECT_EQ(runner.call("select_cli_output_directory", JsonDoc::object()), Answer::success("null"));

    shell.push_files_answer(std::vector<std::string>{"/d/a.typ"});
    EXPECT_EQ(runner.call("select_cli_input_file", JsonDoc{{"kind", " typst "}}), Answer::success(R"("/d/a.typ")"));
    shell.push_files_answer(std::vector<std::string>{});
    EXPECT_EQ(runner.call("select_cli_input_file", JsonDoc{{"kind", "whisper"}}), Answer::success("null"));
    shell.push_files_answer(std::unexpected(platform::PickerFailure{5, "denied"}));
    EXPECT_EQ(runner.call("select_cli_input_file", JsonDoc{{"kind", "typst"}}),
              Answer::failure("无法打开文件选择器（错误代码 5）。"));

    const auto titles = shell.picker_titles();
    EXPECT_EQ(titles, (std::vector<std::string>{"选择保存目录", "选择保存目录", "选择 Typst 文件", "选择音频或视频", "选择 Typst 文件"}));
    const auto filters = shell.files_picker_filters();
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0], (std::vector<platform::FileFilter>{{"Typst 文件", {"*.typ"}}, {"所有文件", {"*"}}}));
    EXPECT_EQ(filters[1].size(), 2u);
    EXPECT_EQ(filters[1][0].name, "音频与视频");
    EXPECT_EQ(filters[1][0].patterns.size(), 14u);
    EXPECT_EQ(shell.files_picker_multiple(), (std::vector<bool>{false, false, false}));
}

// ---------------------------------------------------------------------------------------------
// The pipe reader that other process runners use.

TEST(DrainChildPipe, ReadsToTheEndAndCloses) {
    auto started = platform::start_process(platform::ProcessLaunch{
        "/bin/sh", {"-c", "head -c 300000 /dev/zero; echo tail"}, platform::ChildOutput::Capture, std::nullopt});
    ASSERT_TRUE(started);
    const std::string bytes = platform::drain_child_pipe(std::move(started->stdout_pipe));
    EXPECT_EQ(bytes.size(), 300005u);
    EXPECT_TRUE(bytes.ends_with("tail\n"));
    EXPECT_EQ(platform::drain_child_pipe(platform::UniqueFd()), "");
    (void)platform::wait_for_exit(started->process);
}

}  // namespace
