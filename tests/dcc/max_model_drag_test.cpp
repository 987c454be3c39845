// The 3ds Max model drag and the model extraction cache: the MAXScript literals and drop script,
// the request files, the background extraction with its trace lines and cancellation by a newer
// drag, and the cache's hits, new entries, trimming and refusals.
#include "dcc/max_model_drag.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/folder_layout.hpp"
#include "base/zip_entries.hpp"
#include "dcc/cache_zip_unpack.hpp"
#include "dcc/dcc_states.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/extraction_cache.hpp"
#include "dcc/maxscript_literal.hpp"
#include "dcc/register_commands.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/scene_archive_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/zero_bomb_zip.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;
using test::ZipEntry;
using namespace std::chrono_literals;
using platform::Answer;
using platform::headless::FileDragScript;

const std::string archive_message = "请选择 ZIP、7Z、RAR、TAR、GZ、BZ2 或 XZ 格式的模型压缩包。";
const std::string cancelled_message = "解压已被新的拖拽取消。";

std::string answer(const std::expected<fs::path, std::string>& result) {
    return result ? "path:" + result->string() : "message:" + result.error();
}

std::string golden(const std::string& name) {
    return ScratchDir::read(fs::path(VANTOREL_TEST_FIXTURES) / "dcc" / name);
}

TEST(MaxscriptStringLiteral, EscapesFiveCharactersAndBlanksOtherControls) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"a\tb\nc\rd\"e\\f", R"("a\tb\nc\rd\"e\\f")"},
        {"x\x01y\x7Fz\xC2\x85w", R"("x y z w")"},
        {"\xC2\x80\xC2\x9F\xC2\xA0", "\"  \xC2\xA0\""},  // U+00A0 is no control character
        {"D:\\模型\\椅子 01.zip", R"("D:\\模型\\椅子 01.zip")"},
        {"中文标题", "\"中文标题\""},
    };
    for (const auto& c : cases) EXPECT_EQ(dcc::maxscript_string_literal(c.text), c.literal) << c.text;
}

TEST(MaxModelDropScript, HoldsTheFourValuesAsLiteralsInOneBlock) {
    const std::string script = dcc::max_model_drop_script("/lib/椅子 \"1\".zip", "/t/a.scene", "/t/a.error", "椅\\子");
    EXPECT_EQ(script, golden("max_model_drop_script.ms"));
    EXPECT_TRUE(script.starts_with("(\n"));
    EXPECT_TRUE(script.ends_with(")\n"));
    EXPECT_NE(script.find("global VantorelMaxDropArchivePath = \"/lib/椅子 \\\"1\\\".zip\"\n"), std::string::npos);
    EXPECT_NE(script.find("global VantorelMaxDropTitle = \"椅\\\\子\"\n"), std::string::npos);
}

TEST(MaxModelDropScript, StemFromTitleOrArchiveNameCutTo48Characters) {
    const fs::path archive = "/lib/沙发 A.zip";
    EXPECT_EQ(dcc::max_model_drag_stem("  椅子  ", archive, 42), "椅子-42");
    EXPECT_EQ(dcc::max_model_drag_stem(" \t ", archive, 7), "沙发 A.zip-7");
    EXPECT_EQ(dcc::max_model_drag_stem("a/b:c", archive, 1), "a_b_c-1");
    EXPECT_EQ(dcc::max_model_drag_stem("", fs::path("/"), 1), "max-model-1");
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "模";
    std::string forty_eight;
    for (int i = 0; i < 48; ++i) forty_eight += "模";
    EXPECT_EQ(dcc::max_model_drag_stem(sixty, archive, 5), forty_eight + "-5");
}

// ---------------------------------------------------------------------------------------------

class MaxModelCache : public ::testing::Test {
protected:
    void TearDown() override { dcc::set_model_zip_entry_hook(nullptr); }

    fs::path cache_root() const { return base::workspace_temp_dir() / "max-open"; }
    fs::path zip(const std::vector<ZipEntry>& entries, const std::string& name) const {
        const fs::path path = dir_ / name;
        test::write_zip(path, entries);
        return path;
    }
    fs::path model(const std::string& name) const {
        return zip({{"asset.max", "scene " + name}, {"maps/wood.png", "png"}}, name);
    }
    std::vector<json> trace() const {
        std::vector<json> lines;
        const auto folder = dcc::drag_diagnostics_dir();
        if (!folder) return lines;
        std::ifstream in(*folder / std::string(dcc::drag_trace_file_name));
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        return lines;
    }
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(cache_root())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::LibrarySandbox sandbox_{"max"};
    ScratchDir dir_;
};

TEST_F(MaxModelCache, AnUnchangedArchiveIsAHitThatOnlyRefreshesTheMarkerAndATouchedOneANewEntry) {
    const fs::path archive = model("chair.zip");
    const fs::path entry = dcc::max_open_cache_dir(archive);
    EXPECT_EQ(answer(dcc::extract_model_archive_checked(archive)), "path:" + (entry / "asset.max").string());
    EXPECT_EQ(ScratchDir::read(entry / "maps/wood.png"), "png");
    const std::string marker = ScratchDir::read(entry / ".last-used");

    // A hit: nothing is unpacked again (a file changed in the entry stays), only the marker moves.
    ScratchDir::write_at(entry / "asset.max", "changed in the cache");
    int entries_seen = 0;
    dcc::set_model_zip_entry_hook([&](std::uint64_t) { ++entries_seen; });
    std::this_thread::sleep_for(2ms);  // the marker's nanosecond clock must move on
    EXPECT_EQ(answer(dcc::extract_model_archive_checked(archive)), "path:" + (entry / "asset.max").string());
    EXPECT_EQ(entries_seen, 0);
    EXPECT_EQ(ScratchDir::read(entry / "asset.max"), "changed in the cache");
    EXPECT_GT(std::stoull(ScratchDir::read(entry / ".last-used")), std::stoull(marker));

    fs::last_write_time(archive, fs::last_write_time(archive) + 5s);
    const fs::path touched = dcc::max_open_cache_dir(archive);
    ASSERT_NE(touched, entry);
    EXPECT_EQ(answer(dcc::extract_model_archive_checked(archive)), "path:" + (touched / "asset.max").string());
    EXPECT_EQ(entries_seen, 2);
    EXPECT_EQ(ScratchDir::read(touched / "asset.max"), "scene chair.zip");
}

TEST_F(MaxModelCache, SevenArchivesInTurnLeaveTheFiveMostRecentlyUsed) {
    std::vector<fs::path> entries;
    for (int i = 0; i < 7; ++i) {
        const fs::path archive = model("m" + std::to_string(i) + ".zip");
        ASSERT_TRUE(dcc::extract_model_archive_checked(archive));
        entries.push_back(dcc::max_open_cache_dir(archive));
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(cache_entries().size(), 5u);
    EXPECT_FALSE(fs::exists(entries[0]));
    EXPECT_FALSE(fs::exists(entries[1]));
    for (int i = 2; i < 7; ++i) EXPECT_TRUE(fs::exists(entries[i])) << i;
}

TEST_F(MaxModelCache, ScenesAreFoundAtTheTopOrBelowAndRefusalsRemoveTheEntry) {
    const fs::path nested = zip({{"Chair/", "", std::nullopt, true}, {"Chair/maps/a.png", "p"}, {"Chair/chair.MAX", "s"}},
                                "nested.zip");
    EXPECT_EQ(answer(dcc::extract_model_archive_checked(nested)),
              "path:" + (dcc::max_open_cache_dir(nested) / "Chair/chair.MAX").string());

    struct Case {
        std::string label;
        fs::path archive;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back({"no scene", zip({{"readme.txt", "r"}, {"a.png", "p"}}, "noscene.zip"),
                     "模型 ZIP 中没有找到 .max 场景文件。"});
    cases.push_back({"climbs out", zip({{"ok.max", "m"}, {"../x.max", "e"}}, "unsafe.zip"), "模型 ZIP 包含不安全路径。"});
    cases.push_back({"absolute", zip({{"/tmp/x.max", "e"}}, "absolute.zip"), "模型 ZIP 包含不安全路径。"});
    cases.push_back({"damaged", dir_.write("damaged.zip", "this is no zip archive"), "模型 ZIP 文件损坏：Not a zip archive"});

    // Declared sizes passing 8 GiB stop the extraction before the third entry is written.
    const fs::path declared = zip({{"a.max", "aaaa", std::nullopt, false, true},
                                   {"b.bin", "bbbb", std::nullopt, false, true},
                                   {"c.bin", "cccc", std::nullopt, false, true}},
                                  "declared.zip");
    test::patch_declared_size(declared, "a.max", 4'000'000'000u);
    test::patch_declared_size(declared, "b.bin", 4'000'000'000u);
    test::patch_declared_size(declared, "c.bin", 1'000'000'000u);
    cases.push_back({"declared", declared, dcc::model_zip_too_large_message});

    // An entry giving more bytes than its headers declare is stopped as soon as it passes them.
    const fs::path understated = zip({{"asset.max", std::string(300'000, 'x'), std::nullopt, false, true}},
                                     "understated.zip");
    test::patch_declared_size(understated, "asset.max", 10);
    cases.push_back({"understated", understated, dcc::model_zip_too_large_message});

    for (const auto& c : cases) {
        EXPECT_EQ(answer(dcc::extract_model_archive_checked(c.archive)), "message:" + c.expected) << c.label;
        EXPECT_FALSE(fs::exists(dcc::max_open_cache_dir(c.archive))) << c.label;
    }
    EXPECT_FALSE(fs::exists(cache_root() / "x.max"));
    EXPECT_FALSE(fs::exists(dir_ / "x.max"));
}

// The bytes of the files below a folder.
std::uint64_t bytes_below(const fs::path& folder) {
    std::uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

TEST_F(MaxModelCache, ArchivesThatUnpackFarBeyondTheirSizeOrIntoTooManyFilesAreRefused) {
    const fs::path bomb = dir_ / "zeros.zip";
    test::write_zero_bomb_zip(bomb, "asset.max");
    std::vector<ZipEntry> many;
    for (std::uint64_t i = 0; i <= base::zip_entry_limit; ++i) many.push_back({std::to_string(i) + ".png", ""});
    many.push_back({"asset.max", "scene"});
    const fs::path crowded = zip(many, "crowded.zip");
    std::string damaged_bytes = ScratchDir::read(zip({{"asset.max", std::string(4096, 'A')}}, "damaged-entry.zip"));
    damaged_bytes[damaged_bytes.find(std::string(64, 'A')) + 100] = 'B';
    const fs::path damaged = dir_.write("damaged-entry.zip", damaged_bytes);

    EXPECT_EQ(answer(dcc::extract_model_archive_checked(bomb)),
              std::string("message:") + dcc::model_zip_out_of_proportion_message);
    EXPECT_EQ(answer(dcc::extract_model_archive_for_drag(crowded, dcc::drag_generation().load())),
              std::string("message:") + dcc::model_zip_too_many_entries_message);
    const auto broken = answer(dcc::extract_model_archive_checked(damaged));
    EXPECT_TRUE(broken.starts_with("message:模型 ZIP 文件损坏：")) << broken;
    for (const auto& archive : {bomb, crowded, damaged}) EXPECT_FALSE(fs::exists(dcc::max_open_cache_dir(archive)));

    // What the unpacking wrote before it stopped stays within the bound.
    const std::uint64_t limit = base::unpacked_size_limit(fs::file_size(bomb), dcc::model_zip_limit);
    EXPECT_LT(limit, test::zero_bomb_bytes);
    const dcc::CacheZipMessages messages{"damaged:", "too large", "unsafe", "many", "out of proportion", "failed:"};
    const ScratchDir into;
    EXPECT_EQ(dcc::unpack_zip_into_cache_entry(bomb, into / "entry", dcc::model_zip_limit, messages),
              std::unexpected(std::string("out of proportion")));
    const auto written = bytes_below(into / "entry");
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, limit);
}

// A folder on the way that is a link is never written through, even one the archive's own
// folder entries would reuse.
TEST_F(MaxModelCache, UnpackingNeverWritesThroughALink) {
    const ScratchDir outside;
    const ScratchDir into;
    fs::create_directories(into / "entry");
    fs::create_directory_symlink(outside.root(), into / "entry" / "maps");
    const fs::path archive = zip({{"maps/wood.png", "png"}, {"asset.max", "scene"}}, "linked.zip");
    const dcc::CacheZipMessages messages{"damaged:", "too large", "unsafe", "many", "out of proportion", "failed:"};
    EXPECT_EQ(dcc::unpack_zip_into_cache_entry(archive, into / "entry", dcc::model_zip_limit, messages),
              std::unexpected(std::string("unsafe")));
    EXPECT_TRUE(fs::is_empty(outside.root()));
}

TEST_F(MaxModelCache, OtherFormatsGoThroughTheInstalledExtractor) {
    const fs::path bsdtar = "/usr/bin/bsdtar";
    if (!fs::exists(bsdtar)) GTEST_SKIP() << "bsdtar is needed to make the archives";
    dir_.write("with/Sofa/sofa.max", "scene");
    dir_.write("without/readme.txt", "r");
    for (const char* name : {"with", "without"}) {
        const std::string command = bsdtar.string() + " -cf '" + (dir_ / (std::string(name) + ".tar")).string() +
                                    "' -C '" + (dir_ / name).string() + "' .";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    const fs::path with = dir_ / "with.tar";
    EXPECT_EQ(answer(dcc::extract_model_archive_checked(with)),
              "path:" + (dcc::max_open_cache_dir(with) / "Sofa/sofa.max").string());
    EXPECT_TRUE(fs::exists(dcc::max_open_cache_dir(with) / ".last-used"));

    const fs::path without = dir_ / "without.tar";
    EXPECT_EQ(answer(dcc::extract_model_archive_checked(without)), "message:模型压缩包中没有找到 .max 场景文件。");
    EXPECT_FALSE(fs::exists(dcc::max_open_cache_dir(without)));
}

TEST_F(MaxModelCache, OnlyExistingArchiveFilesAreTaken) {
    const fs::path folder = dir_ / "folder.zip";
    fs::create_directories(folder);
    for (const fs::path& path : {dir_.write("notes.txt", "t"), dir_.write("scene.max", "m"), folder, dir_ / "gone.zip"}) {
        EXPECT_EQ(answer(dcc::extract_model_archive_checked(path)), "message:" + archive_message) << path;
        EXPECT_EQ(answer(dcc::extract_model_archive_for_drag(path, dcc::drag_generation().load())),
                  "message:" + archive_message)
            << path;
    }
    EXPECT_FALSE(fs::exists(cache_root()));
}

// ---------------------------------------------------------------------------------------------
// The drag's request files and its background extraction.

TEST_F(MaxModelCache, TheRequestWritesOnlyTheScriptAndTheExtractionTheReadyFile) {
    const fs::path archive = model("sofa.zip");
    EXPECT_EQ(dcc::prepare_max_model_drag(" " + (dir_ / "missing.zip").string(), "t").error(), archive_message);
    EXPECT_EQ(dcc::prepare_max_model_drag(dir_.write("x.txt", "t").string(), "t").error(), archive_message);
    EXPECT_FALSE(fs::exists(base::workspace_temp_dir() / "outbound-drag"));

    const auto request = dcc::prepare_max_model_drag("  " + archive.string() + "\t", "  ");
    ASSERT_TRUE(request) << request.error();
    const fs::path folder = base::workspace_temp_dir() / "outbound-drag" / "max";
    EXPECT_EQ(request->script.parent_path(), folder);
    const std::string stem = request->script.stem().string();
    EXPECT_TRUE(stem.starts_with("sofa.zip-")) << stem;
    EXPECT_EQ(request->ready, folder / (stem + ".scene"));
    EXPECT_EQ(request->error, folder / (stem + ".error"));
    EXPECT_FALSE(fs::exists(request->ready));
    EXPECT_FALSE(fs::exists(request->error));
    const std::string script = ScratchDir::read(request->script);
    EXPECT_NE(script.find("global VantorelMaxDropArchivePath = \"" + archive.string() + "\"\n"), std::string::npos);
    EXPECT_NE(script.find("global VantorelMaxDropReadyFile = \"" + request->ready.string() + "\"\n"), std::string::npos);
    EXPECT_NE(script.find("global VantorelMaxDropErrorFile = \"" + request->error.string() + "\"\n"), std::string::npos);
    EXPECT_NE(script.find("global VantorelMaxDropTitle = \"Vantorel 模型\"\n"), std::string::npos);

    const std::uint64_t generation = ++dcc::drag_generation();
    dcc::run_model_drag_extraction("  " + archive.string() + " ", request->ready, request->error, "tr-9", generation,
                                   std::chrono::steady_clock::now());
    const fs::path scene = dcc::max_open_cache_dir(archive) / "asset.max";
    EXPECT_EQ(ScratchDir::read(request->ready), scene.string());
    EXPECT_FALSE(fs::exists(request->error));
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "extract_ready");
    EXPECT_EQ(lines[0]["traceId"], "tr-9");
    EXPECT_EQ(lines[0]["scenePath"], scene.string());
    EXPECT_TRUE(lines[0]["extractDurationMs"].is_number());
}

TEST_F(MaxModelCache, AFailedExtractionWritesTheErrorFileAndTracesTheError) {
    const fs::path bad = zip({{"readme.txt", "r"}}, "bad.zip");
    const auto request = dcc::prepare_max_model_drag(bad.string(), "坏模型");
    ASSERT_TRUE(request);
    const std::uint64_t generation = ++dcc::drag_generation();
    dcc::run_model_drag_extraction(bad.string(), request->ready, request->error, std::nullopt, generation,
                                   std::chrono::steady_clock::now());
    EXPECT_EQ(ScratchDir::read(request->error), "模型 ZIP 中没有找到 .max 场景文件。");
    EXPECT_FALSE(fs::exists(request->ready));
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "extract_error");
    EXPECT_EQ(lines[0]["traceId"], nullptr);
    EXPECT_EQ(lines[0]["error"], "模型 ZIP 中没有找到 .max 场景文件。");
}

TEST_F(MaxModelCache, AFailureEscapingTheExtractionIsWrittenAndPoisonsTheCacheForLaterUsers) {
    const fs::path archive = model("crash.zip");
    const fs::path later = model("later.zip");
    const auto request = dcc::prepare_max_model_drag(archive.string(), "崩溃");
    ASSERT_TRUE(request);
    // In a child process only: the process-wide lock stays usable for the other cases.
    EXPECT_EXIT(
        {
            dcc::set_model_zip_entry_hook([](std::uint64_t) { throw std::runtime_error("磁盘控制器故障"); });
            dcc::run_model_drag_extraction(archive.string(), request->ready, request->error, "tr",
                                           ++dcc::drag_generation(), std::chrono::steady_clock::now());
            dcc::set_model_zip_entry_hook(nullptr);
            if (ScratchDir::read(request->error) != "磁盘控制器故障") std::_Exit(1);
            const auto lines = trace();
            if (lines.size() != 1 || lines[0]["event"] != "extract_error" || lines[0]["error"] != "磁盘控制器故障")
                std::_Exit(2);
            const auto next = dcc::extract_model_archive_checked(later);
            std::_Exit(!next && next.error() == "模型解压缓存正在被其他任务使用，请稍后重试。" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MaxModelCache, ANewerDragCancelsTheOlderExtractionWhichLeavesNoEntry) {
    std::vector<ZipEntry> entries{{"asset.max", "scene"}};
    for (int i = 0; i < 20; ++i) entries.push_back({"maps/t" + std::to_string(i) + ".png", std::string(10'000, 'p')});
    const fs::path first_archive = zip(entries, "large.zip");
    const fs::path second_archive = model("second.zip");
    const auto first = dcc::prepare_max_model_drag(first_archive.string(), "一");
    const auto second = dcc::prepare_max_model_drag(second_archive.string(), "二");
    ASSERT_TRUE(first && second);

    // The first extraction is held after its first entry until the second drag has started.
    std::promise<void> reached;
    std::promise<void> go;
    auto go_future = go.get_future().share();
    std::atomic<bool> held{false};
    dcc::set_model_zip_entry_hook([&](std::uint64_t index) {
        if (index == 1 && !held.exchange(true)) {
            reached.set_value();
            (void)go_future.wait_for(20s);
        }
    });
    const std::uint64_t first_generation = ++dcc::drag_generation();
    auto first_run = std::async(std::launch::async, [&] {
        dcc::run_model_drag_extraction(first_archive.string(), first->ready, first->error, "one", first_generation,
                                       std::chrono::steady_clock::now());
    });
    ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
    const std::uint64_t second_generation = ++dcc::drag_generation();
    auto second_run = std::async(std::launch::async, [&] {
        dcc::run_model_drag_extraction(second_archive.string(), second->ready, second->error, "two",
                                       second_generation, std::chrono::steady_clock::now());
    });
    go.set_value();
    ASSERT_EQ(first_run.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second_run.wait_for(20s), std::future_status::ready);

    EXPECT_EQ(ScratchDir::read(first->error), cancelled_message);
    EXPECT_FALSE(fs::exists(first->ready));
    EXPECT_FALSE(fs::exists(dcc::max_open_cache_dir(first_archive)));
    EXPECT_EQ(ScratchDir::read(second->ready), (dcc::max_open_cache_dir(second_archive) / "asset.max").string());
    std::map<std::string, std::string> events;
    for (const auto& line : trace()) events[line["traceId"]] = line["event"];
    EXPECT_EQ(events, (std::map<std::string, std::string>{{"one", "extract_cancelled"}, {"two", "extract_ready"}}));

    // An extraction whose drag was overtaken before it began gives up without touching the cache.
    EXPECT_EQ(answer(dcc::extract_model_archive_for_drag(second_archive, first_generation)),
              "message:" + cancelled_message);
    EXPECT_TRUE(fs::exists(dcc::max_open_cache_dir(second_archive)));
}

// ---------------------------------------------------------------------------------------------
// The command through the dispatcher, with a headless shell playing the pointer and the drag.

class MaxModelDragCommand : public MaxModelCache {
protected:
    void SetUp() override { runner_.shell()->set_pointer_timeline({{0ms, {700, 500}, true}}); }

    // The trace once the extraction's line is there (at most 20 s).
    std::vector<json> trace_with_extraction() const {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            auto lines = trace();
            // The unpacking runs beside the drag: its line may come before the drag's own lines.
            for (const auto& line : lines)
                if (line["event"].get<std::string>().starts_with("extract_")) return lines;
            if (std::chrono::steady_clock::now() > until) return lines;
            std::this_thread::sleep_for(5ms);
        }
    }

    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(MaxModelDragCommand, DragsTheDropScriptWhileTheArchiveIsUnpacked) {
    const fs::path archive = model("desk.zip");
    runner_.shell()->queue_file_drag_end({FileDragScript::Kind::drop, {10, 20}, {}});
    const std::uint64_t before = dcc::drag_generation().load();
    const json args{{"resourcePath", " " + archive.string()}, {"title", "书桌"}, {"traceId", "tr-m"}};
    EXPECT_EQ(runner_.call("start_max_resource_drag", args), Answer::success("null"));
    EXPECT_EQ(dcc::drag_generation().load(), before + 1);

    const auto lines = trace_with_extraction();
    std::vector<std::string> events;
    for (const auto& line : lines) events.push_back(line["event"]);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "invoke_received");
    EXPECT_EQ(lines[0]["resourcePath"], " " + archive.string());
    EXPECT_EQ(events[1], "request_written");
    EXPECT_TRUE(lines[1]["requestDurationMs"].is_number());
    const fs::path script = lines[1]["dragPath"].get<std::string>();
    EXPECT_EQ(script.parent_path(), base::workspace_temp_dir() / "outbound-drag" / "max");
    EXPECT_TRUE(script.filename().string().starts_with("书桌-"));
    // The drag's own lines and the end of the unpacking come in either order after the request.
    EXPECT_EQ(std::count(events.begin() + 2, events.end(), "extract_ready"), 1);
    ASSERT_EQ(runner_.shell()->file_drags().size(), 1u);
    EXPECT_EQ(runner_.shell()->file_drags()[0].paths, std::vector<fs::path>{script});
    fs::path ready = script;
    ready.replace_extension(".scene");
    EXPECT_EQ(ScratchDir::read(ready), (dcc::max_open_cache_dir(archive) / "asset.max").string());
}

TEST_F(MaxModelDragCommand, AButtonLetGoOfBeforeTheDragUnpacksNothing) {
    runner_.shell()->set_pointer_timeline({{0ms, {700, 500}, false}});
    const fs::path archive = model("released.zip");
    const json args{{"resourcePath", archive.string()}, {"title", "椅子"}, {"traceId", "tr-up"}};
    EXPECT_EQ(runner_.call("start_max_resource_drag", args),
              Answer::failure("拖拽未完成：请按住鼠标左键把资源拖出预览图后再松手。"));
    EXPECT_TRUE(runner_.shell()->file_drags().empty());
    // No extraction was started: its cache entry and its trace line never appear.
    EXPECT_FALSE(fs::exists(dcc::max_open_cache_dir(archive)));
    for (const auto& line : trace()) EXPECT_FALSE(line["event"].get<std::string>().starts_with("extract_")) << line;
}

TEST_F(MaxModelDragCommand, ANonArchiveIsRefusedAfterTheFirstLineWithoutAScript) {
    const json args{{"resourcePath", dir_.write("scene.max", "m").string()}, {"title", "t"}};
    EXPECT_EQ(runner_.call("start_max_resource_drag", args), Answer::failure(archive_message));
    const auto lines = trace();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "invoke_received");
    EXPECT_FALSE(fs::exists(base::workspace_temp_dir() / "outbound-drag" / "max"));
    EXPECT_TRUE(runner_.shell()->file_drags().empty());
}

}  // namespace
}  // namespace vantorel
