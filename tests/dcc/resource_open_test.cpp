// Opening library models in a newly started 3ds Max (the fake 3dsmax.exe, which decodes the open
// script it is given) and Blender (the fake Blender, which records its arguments), through the
// dispatcher: the answer, the start without waiting, and the refusals.
#include "dcc/resource_open.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dcc/blender_installations.hpp"
#include "dcc/extraction_cache.hpp"
#include "dcc/max_installations.hpp"
#include "dcc/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/library_sandbox.hpp"
#include "support/scene_archive_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/signal_recorded.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::Answer;
using test::ScratchDir;
using namespace std::chrono_literals;

// Refusals are compared as whole answers, so these texts must equal the command's messages
// character by character.
const std::string open_archive_message = "请选择 ZIP、7Z、RAR、TAR、GZ、BZ2 或 XZ 格式的模型压缩包。";
const std::string missing_message = "模型文件不存在或已被移动。";

// Waits for a file another process writes whole.
bool appears(const fs::path& file) {
    return test::eventually([&] { return fs::exists(file); });
}

// Waits for a file or folder to disappear.
bool gone(const fs::path& path) {
    // Also serves for /proc entries, which vanish when a process has been collected.
    return test::eventually([&] { return !fs::exists(path); });
}

TEST(MaxOpenScript, MatchesTheGoldenTextWithBothValuesAsLiterals) {
    // The quotes, the tab and the non-ASCII name make the golden text show how such characters are
    // written inside a literal. The scene path repeats the root, so both values need it.
    const std::string root = "/cache/0123456789abcdef0123/椅子 \"A\"\t";
    EXPECT_EQ(dcc::max_open_script(root + "/asset.max", root),
              ScratchDir::read(fs::path(VANTOREL_TEST_FIXTURES) / "dcc" / "max_open_script.ms"));
}

TEST(MaxOpenScript, IsWrittenBesideTheSceneAndAnsweredByItsCanonicalPath) {
    ScratchDir dir;
    const fs::path scene = dir.write("model/sub/asset.max", "scene");
    // The scene is named through this link, but the answer must name the real folder. The expected
    // path is built from the scratch folder, which must therefore be free of links itself.
    fs::create_symlink(dir / "model", dir / "link");
    const auto script = dcc::write_max_open_script(dir / "link" / "sub" / "asset.max");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(*script, dir / "model" / "sub" / "vantorel-open-resource.ms");
    // An older script in the same place must be replaced, or 3ds Max would be handed the scene of
    // an earlier call.
    ScratchDir::write_at(*script, "an earlier script");
    ASSERT_TRUE(dcc::write_max_open_script(scene));
    EXPECT_TRUE(ScratchDir::read(*script).starts_with("(\n    try (setCommandPanelTaskMode #create) catch ()\n"));

    // A name without a folder leaves no directory to resolve, which is refused before anything is
    // written.
    EXPECT_EQ(dcc::write_max_open_script("asset.max").error(), "无法读取模型解压目录。");
    // Here the parent exists but is a regular file, so the failure comes at writing. Just the
    // prefix is compared, because the system words the rest.
    const auto blocked = dcc::write_max_open_script(dir.write("file", "x") / "asset.max");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("无法写入 Max 打开脚本：")) << blocked.error();
}

// ---------------------------------------------------------------------------------------------

class Fake3dsMaxOpen : public ::testing::Test {
protected:
    void SetUp() override {
        // The installations are searched under these two folders, so the variables and the two
        // fakes must be in place before the rescan below. Without that rescan the cached list
        // could still hold what an earlier test found.
        env().set("ProgramFiles", (dir_ / "Program Files").string());
        env().set("LOCALAPPDATA", (dir_ / "Local").string());
        env().set("FAKE_MAX_OPEN", opened_.string());
        env().set("FAKE_MAX_RECORD", record_.string());
        // Keeps the fake running for a minute, long enough to tell a command that waits for it
        // from one that does not.
        env().set("FAKE_MAX_SCENARIO", "alive=60000");
        max_2023_ = test::install_fake_3dsmax(dir_ / "Program Files" / "Autodesk" / "3ds Max 2023");
        max_2024_ = test::install_fake_3dsmax(dir_ / "Program Files" / "Autodesk" / "3ds Max 2024");
        (void)dcc::cached_max_installations(true);
        // Quotes and non-ASCII characters in the name take the path through extraction, script and
        // message in their hardest form.
        archive_ = dir_ / "lib" / "椅子 \"A\".zip";
        fs::create_directories(archive_.parent_path());
        test::write_zip(archive_, {{"Chair/", "", std::nullopt, true}, {"Chair/asset.max", "scene"},
                                   {"Chair/maps/wood.png", "png"}});
    }
    // Ends the fake that the command started (the command's thread reaps it).
    void TearDown() override {
        // No record means that no fake was started, as in the refusal test, so there is nothing to
        // end.
        if (!fs::exists(record_)) return;
        // It may have ended already, and its id gone to another process.
        const auto pid = json::parse(ScratchDir::read(record_))["pid"].get<pid_t>();
        (void)test::signal_recorded(pid, dir_.root().string(), SIGTERM);
    }

    test::ScopedEnv& env() { return sandbox_.config().env(); }
    Answer open(json args) const { return runner_.call("open_resource_in_max", std::move(args)); }
    // Asks the program for the cache folder of this archive and does not repeat its naming here.
    // The rest follows the entry Chair/asset.max in the zip.
    fs::path scene() const { return dcc::max_open_cache_dir(archive_) / "Chair" / "asset.max"; }

    test::LibrarySandbox sandbox_{"max"};
    ScratchDir dir_;
    // These two paths are built from dir_, which must stay declared before them.
    fs::path opened_ = dir_ / "opened.json";
    fs::path record_ = dir_ / "record.json";
    fs::path max_2023_;
    fs::path max_2024_;
    fs::path archive_;
    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(Fake3dsMaxOpen, APaddedArchiveOpensInTheNewestInstallationWhichIsNotWaitedFor) {
    // The blanks before and the tab after the path must be trimmed, or the archive would not be
    // found.
    const Answer answer = open({{"resourcePath", "  " + archive_.string() + "\t"}});
    const json expected{{"message", "已使用 3ds Max 2024 打开：" + scene().string()}, {"scenePath", scene().string()}};
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(json::parse(answer.text), expected);
    EXPECT_EQ(answer.text, expected.dump());  // message first, then scenePath

    // The fake lives on (a minute) after the answer; it got the canonical script path.
    ASSERT_TRUE(appears(opened_));
    // There is no wait of its own for this file, so the fake must have it in place before
    // opened.json appears.
    const json record = json::parse(ScratchDir::read(record_));
    const fs::path script = fs::canonical(scene().parent_path() / "vantorel-open-resource.ms");
    // The script is handed over as one argument of its own, so spaces and quotes in its path need
    // no shell quoting.
    EXPECT_EQ(record["arguments"], json({"-U", "MAXScript", script.string()}));
    const json opened = json::parse(ScratchDir::read(opened_));
    // These values are what the fake decoded from the script, so they show that the literals read
    // back as the original paths. The asset root is the folder of the scene, not the top of the
    // extracted archive.
    EXPECT_EQ(opened["scenePath"], scene().string());
    EXPECT_EQ(opened["assetRoot"], scene().parent_path().string());
    EXPECT_EQ(fs::canonical(record["arguments"][2].get<std::string>()).string(), script.string());
    const auto pid = record["pid"].get<pid_t>();
    // Signal 0 sends nothing and just asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0) << "3ds Max was waited for";

    // Once it ends, the command's reaping thread collects it: no zombie stays behind.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // An ended child keeps its /proc entry until its parent collects it, so the entry's
    // disappearance shows that the reaping took place.
    EXPECT_TRUE(gone(fs::path("/proc") / std::to_string(pid)));
}

TEST_F(Fake3dsMaxOpen, AChosenOrBlankExecutableAndAQuoteInTheScenePathThatStaysOneLiteral) {
    // A scene path that would end the literal and run code when pasted stays one value.
    const fs::path tricky = dir_ / "lib" / "a\"); deleteFile \"x.zip";
    // The archive and the folder inside it both carry the quote and the code, so the scene path
    // holds them wherever the cache folder gets its name from.
    test::write_zip(tricky, {{"a\"); deleteFile \"x\\asset.max", "s"}});
    // 2024 is the newest version, so an answer naming 2023 shows that the choice was honoured.
    const Answer chosen = open({{"resourcePath", tricky.string()}, {"executable", max_2023_.string()}});
    ASSERT_TRUE(chosen.ok) << chosen.text;
    const auto tricky_scene = json::parse(chosen.text)["scenePath"].get<std::string>();
    EXPECT_EQ(json::parse(chosen.text)["message"], "已使用 3ds Max 2023 打开：" + tricky_scene);
    ASSERT_TRUE(appears(opened_));
    // The path from the answer is compared with the one the fake decoded; a literal cut short at
    // the quote would make them differ.
    EXPECT_EQ(json::parse(ScratchDir::read(opened_))["scenePath"], tricky_scene);
    // Ends the first fake while its record still exists, since the process id is read from there.
    // Both files are then removed so that the next wait cannot be met by the first run.
    TearDown();
    fs::remove(opened_);
    fs::remove(record_);

    // A blank executable counts as none, so the newest installation is used again.
    const Answer blank = open({{"resourcePath", archive_.string()}, {"executable", "   "}});
    ASSERT_TRUE(blank.ok) << blank.text;
    EXPECT_EQ(json::parse(blank.text)["message"], "已使用 3ds Max 2024 打开：" + scene().string());
    ASSERT_TRUE(appears(opened_));
}

TEST_F(Fake3dsMaxOpen, RefusalsStartNothing) {
    fs::create_directories(dir_ / "folder.zip");
    struct Case {
        json args;
        std::string expected;
    };
    // The existing folder named folder.zip gets the message about formats, while a missing zip and
    // a blank path get the one about a missing file. The last case names an executable that is not
    // among the detected ones.
    const Case cases[] = {
        {{{"resourcePath", dir_.write("scene.max", "m").string()}}, open_archive_message},
        {{{"resourcePath", (dir_ / "folder.zip").string()}}, open_archive_message},
        {{{"resourcePath", (dir_ / "gone.zip").string()}}, missing_message},
        {{{"resourcePath", "   "}}, missing_message},
        {{{"resourcePath", archive_.string()}, {"executable", (dir_ / "3ds Max 2030" / "3dsmax.exe").string()}},
         "所选 3ds Max 版本已不可用，请重新选择。"},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.args), Answer::failure(c.expected)) << c.args.dump();

    // Removing the programs is not enough, because the list is cached; the rescan makes the
    // command see that none is left.
    fs::remove_all(dir_ / "Program Files");
    (void)dcc::cached_max_installations(true);
    EXPECT_EQ(open({{"resourcePath", archive_.string()}}), Answer::failure("没有检测到可启动的 3ds Max。"));
    // A started fake would leave this record, so its absence covers the refusals above as well.
    EXPECT_FALSE(fs::exists(record_));
}

// ---------------------------------------------------------------------------------------------

class BlenderOpen : public ::testing::Test {
protected:
    void SetUp() override {
        program_ = dir_ / "Blender 3.4" / "blender";
        // The fake is copied into a folder of its own, and the search is then pointed at that
        // folder alone, so that a Blender installed on the machine is not the one found.
        fs::create_directories(program_.parent_path());
        fs::copy_file(VANTOREL_FAKE_BLENDER, program_);
        use_blender_in(program_.parent_path().string());
        env().set("FAKE_BLENDER_RECORD", record_.string());
        // A scenario inherited from the environment would change how the fake behaves.
        env().unset("FAKE_BLENDER_SCENARIO");
    }
    void TearDown() override {
        // The search places outlive the fixture, and so does the cached list, which would go on
        // naming a program in a deleted folder. Both are reset, the places first, since the rescan
        // reads them.
        dcc::set_blender_search_places(std::nullopt);
        (void)dcc::cached_blender_installations(true);
    }
    // Replaces the search places and rescans at once, because a change of places alone would leave
    // the old cached list in use.
    void use_blender_in(const std::string& search_path) {
        dcc::BlenderSearchPlaces places;
        places.program_search_path = search_path;
        dcc::set_blender_search_places(places);
        (void)dcc::cached_blender_installations(true);
    }

    test::ScopedEnv& env() { return sandbox_.config().env(); }
    Answer open(json args) const { return runner_.call("open_resource_in_blender", std::move(args)); }

    test::LibrarySandbox sandbox_{"blender"};
    ScratchDir dir_;
    fs::path program_;
    fs::path record_ = dir_ / "record";
    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(BlenderOpen, AnUpperCaseBlendFileIsStartedWithItsTrimmedPathAlone) {
    const fs::path model = dir_.write("lib/椅子.BLEND", "BLENDER-v304");
    const auto installs = dcc::cached_blender_installations(false);
    // The message below is built from installs[0], so exactly one entry is required first.
    ASSERT_EQ(installs.size(), 1u);
    const Answer answer = open({{"resourcePath", " " + model.string() + "\n"}, {"executable", "  "}});
    ASSERT_TRUE(answer.ok) << answer.text;
    // Comparing the text and not the parsed value also fixes the order of the keys, message before
    // scenePath.
    EXPECT_EQ(answer.text, json({{"message", "已使用 Blender " + installs[0].version + " 打开：" + model.string()},
                                 {"scenePath", model.string()}})
                               .dump());
    ASSERT_TRUE(appears(record_ / "args.json"));
    // The list holds the path and nothing else: no option is added, and the blank and line break
    // around the path are gone.
    EXPECT_EQ(json::parse(ScratchDir::read(record_ / "args.json")), json({model.string()}));

    // The record of the first start must go, or the next wait would end before the second start
    // has written anything.
    fs::remove_all(record_);
    EXPECT_TRUE(open({{"resourcePath", model.string()}, {"executable", program_.string()}}).ok);
    ASSERT_TRUE(appears(record_ / "args.json"));
}

TEST_F(BlenderOpen, RefusalsAndTheChoiceMessagesPassThrough) {
    const fs::path model = dir_.write("lib/a.blend", "BLENDER-v304");
    fs::create_directories(dir_ / "folder.blend");
    struct Case {
        json args;
        std::string expected;
    };
    // A folder named folder.blend counts as a missing model here, unlike the folder.zip of the 3ds
    // Max test. The extension has to be .blend as a whole, so .blend1 is refused like .fbx.
    const Case cases[] = {
        {{{"resourcePath", (dir_ / "folder.blend").string()}}, missing_message},
        {{{"resourcePath", (dir_ / "gone.blend").string()}}, missing_message},
        {{{"resourcePath", dir_.write("lib/a.fbx", "f").string()}}, "只有 .blend 模型可以直接使用 Blender 打开。"},
        {{{"resourcePath", dir_.write("lib/a.blend1", "f").string()}}, "只有 .blend 模型可以直接使用 Blender 打开。"},
        {{{"resourcePath", model.string()}, {"executable", (dir_ / "other" / "blender").string()}},
         "所选 Blender 版本已不可用，请重新选择。"},
    };
    for (const auto& c : cases) EXPECT_EQ(open(c.args), Answer::failure(c.expected)) << c.args.dump();

    // The folder does not exist, so the rescan leaves an empty list and the command has nothing to
    // start.
    use_blender_in((dir_ / "nowhere").string());
    EXPECT_EQ(open({{"resourcePath", model.string()}}),
              Answer::failure("没有检测到可启动的 Blender，请先在设置中检测 Blender。"));
    // None of the refusals above may have started the fake, which would have left its record here.
    EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace vantorel
