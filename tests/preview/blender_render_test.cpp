/*
 * Checks how a Blender render is prepared, launched and judged. The job tests pin the JSON text
 * handed to a render, the job file's name and the lookup of the material preview scene; the
 * failure table decides from exit code and output whether a finished run counts as failed. The
 * Python lookup runs against folder trees built in scratch directories. The process tests start a
 * fake Blender through the real runner and end it by exit, stop flag, time limit or failed start.
 * That stop flag is shared between tests, so their fixture clears it on both sides of each one.
 */
#include "preview/blender_render.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "platform/errno_text.hpp"
#include "preview/render_signals.hpp"
#include "support/fake_blender.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using test::FakeBlender;
using test::ScratchDir;

namespace {

// Leaves blender_asset unset, which is what makes datablockKind null in the job text. Tests copy
// the record and change only the fields they are about.
LocalResourceFile model_record() {
    LocalResourceFile record;
    record.resource_id = "chair";
    record.title = "Chair";
    record.category = "模型";
    record.asset_type = "model";
    record.file_path = "/lib/chair.fbx";
    record.blend_path = "/lib/chair.blend";
    record.datablock = "Chair";
    return record;
}

TEST(BlenderRenderJob, CompactSortedAndNullKindWithoutAsset) {
    // Comparing the whole text, not parsed JSON, also fixes the key order and the absence of
    // spaces. The empty scene argument still yields both scene keys, as empty strings.
    const auto text = preview::blender_render_job_text(model_record(), default_render_options(), {}, "/out/p.jpg");
    EXPECT_EQ(text,
              R"({"assetType":"model","blendPath":"/lib/chair.blend","datablock":"Chair","datablockKind":null,)"
              R"("engine":"eevee","filePath":"/lib/chair.fbx","materialPreviewSceneConfigPath":"",)"
              R"("materialPreviewScenePath":"","outputPath":"/out/p.jpg","resolution":1024,"title":"Chair"})");

    // With asset_type blank, the kind has to come from the category, so 材质 becomes "material".
    auto record = model_record();
    record.asset_type = "";
    record.category = "材质";
    record.blender_asset = BlenderLibraryAsset{"Wood", "materials", "", "", {}, "", {}};
    const auto job = nlohmann::json::parse(
        preview::blender_render_job_text(record, default_render_options(), {"/s.blend", "/s.json"}, "/o.jpg"));
    EXPECT_EQ(job["assetType"], "material");  // the record's kind, from its category here
    EXPECT_EQ(job["datablockKind"], "materials");
    EXPECT_EQ(job["materialPreviewScenePath"], "/s.blend");
    EXPECT_EQ(job["materialPreviewSceneConfigPath"], "/s.json");
}

TEST(BlenderRenderJob, EngineAndResolutionOptions) {
    // Names match exactly, with no trimming or case folding: "vray" passes through, while "VRay"
    // and " workbench" fall back to eevee.
    const struct {
        std::string engine;
        std::string expected;
    } engines[] = {{"workbench", "workbench"}, {"Workbench", "eevee"}, {"vray", "vray"}, {"VRay", "eevee"},
                   {"cycles", "eevee"},        {"", "eevee"},         {" workbench", "eevee"}};
    for (const auto& [engine, expected] : engines) EXPECT_EQ(preview::blender_job_engine(engine), expected) << engine;

    // Resolution is clamped to 256..1280: 0 and 100 rise to 256, 700 stays, 5000 drops to 1280.
    const std::pair<std::uint32_t, std::uint32_t> resolutions[] = {
        {0, 256}, {100, 256}, {256, 256}, {700, 700}, {1280, 1280}, {5000, 1280}};
    for (const auto& [option, expected] : resolutions) {
        auto options = default_render_options();
        options.resolution = option;
        const auto job = nlohmann::json::parse(preview::blender_render_job_text(model_record(), options, {}, "/o"));
        // Checked separately because nlohmann compares numbers by value, so 700.0 would also equal
        // 700.
        EXPECT_TRUE(job["resolution"].is_number_integer());
        EXPECT_EQ(job["resolution"], expected) << option;
    }
}

TEST(BlenderRenderJob, FileNameHashesTheTrimmedIdAndTheSeconds) {
    // 12345 is 0x3039, written as eight little-endian bytes: 39 30, then six zeros. The explicit
    // length 8 keeps those zeros; without it the string would end at the first one.
    const std::string bytes = std::string("chair") + std::string("\x39\x30\x00\x00\x00\x00\x00\x00", 8);
    const auto expected = "job-" + base::bytes_sha256_hex(bytes) + ".json";
    EXPECT_EQ(preview::blender_render_job_path("/t", "chair", 12345), fs::path("/t") / expected);
    EXPECT_EQ(preview::blender_render_job_path("/t", " chair\t", 12345), fs::path("/t") / expected);
    EXPECT_NE(preview::blender_render_job_path("/t", "chair", 12346), fs::path("/t") / expected);
}

TEST(BlenderRenderJob, MaterialPreviewSceneNeedsBothFiles) {
    test::LibrarySandbox sandbox("max");  // the scene belongs to the blender workspace whatever is active
    const auto folder = sandbox.workspace_dir("blender") / "profiles" / "material-preview";
    EXPECT_EQ(preview::find_material_preview_scene().scene_path, "");
    // With just the .blend in place both paths stay empty, so a caller gets the complete pair or
    // nothing.
    ScratchDir::write_at(folder / "material-preview-scene.blend", "blend");
    auto scene = preview::find_material_preview_scene();
    EXPECT_EQ(scene.scene_path, "");
    EXPECT_EQ(scene.config_path, "");
    fs::create_directories(folder / "material-preview-scene.json");  // a folder is no file
    EXPECT_EQ(preview::find_material_preview_scene().config_path, "");
    // The empty folder must go first, since the file written next takes the same path.
    fs::remove(folder / "material-preview-scene.json");
    ScratchDir::write_at(folder / "material-preview-scene.json", "{}");
    scene = preview::find_material_preview_scene();
    EXPECT_EQ(scene.scene_path, (folder / "material-preview-scene.blend").string());
    EXPECT_EQ(scene.config_path, (folder / "material-preview-scene.json").string());
}

TEST(BlenderRunFailure, MarkerAndExitCode) {
    // Either sign is enough: a non-zero exit code, or the marker with its colon in either stream,
    // even when the exit code is 0. Ordinary noise on standard error is no failure. An invalid
    // byte before the colon breaks the marker; one after it does not matter.
    const struct {
        std::uint32_t code;
        std::string out, err;
        bool failed;
    } cases[] = {
        {0, "", "", false},
        {0, "Saved", "EGL noise\n", false},
        {0, "", "VANTOREL_RENDER_ERROR: no camera\n", true},
        {3, "", "VANTOREL_RENDER_ERROR: no camera\n", true},
        {0, "VANTOREL_RENDER_ERROR:x", "", true},
        {0, "", "VANTOREL_RENDER_ERROR\xff: bad byte splits it", false},
        {0, "", std::string("VANTOREL_RENDER_ERROR:") + "\xff", true},
        {1, "", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(preview::blender_run_failed({c.code, c.out, c.err}), c.failed) << c.out << "|" << c.err;
}

// A Blender installation folder: <dir>/blender with sub-folders made by the test.
class FindBlenderPython : public testing::Test {
protected:
    // Creates <folder>/python/bin/<name> beside the program path that find() passes, and returns
    // it for comparison. Permissions are set explicitly, so the execute bit depends on the
    // argument alone.
    fs::path python(const std::string& folder, const std::string& name, bool executable = true) {
        const auto file = scratch_ / folder / "python" / "bin" / name;
        ScratchDir::write_at(file, "#!/bin/sh\n");
        fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
        return file;
    }
    std::optional<fs::path> find(const std::string& version) {
        return preview::find_blender_python(BlenderInstallation{version, (scratch_ / "blender").string(), ""});
    }
    ScratchDir scratch_;
};

TEST_F(FindBlenderPython, VersionFolderThenMajorMinorThenSubFolders) {
    ScratchDir::write_at(scratch_ / "blender", "");
    EXPECT_EQ(find("4.2.1"), std::nullopt);
    // Candidates are added from least to most preferred and the earlier ones stay in place, so
    // each new result shows precedence: any sub-folder, then 4.2, then the exact 4.2.1.
    const auto other = python("other", "python3.11");
    EXPECT_EQ(find("4.2.1"), other);
    const auto minor = python("4.2", "python3.11");
    EXPECT_EQ(find("4.2.1"), minor);
    EXPECT_EQ(find(" 4.2 "), minor);
    const auto full = python("4.2.1", "python.exe", false);  // python.exe counts as it stands
    EXPECT_EQ(find("4.2.1"), full);
}

TEST_F(FindBlenderPython, PicksTheHighestPythonAndSkipsLinkedFolders) {
    // Versions compare as numbers: 3.11 beats 3.9, although "3.9" sorts later as text. The three
    // rejected names below all carry higher numbers, so accepting one of them would change the
    // result.
    python("4.2", "python3.9");
    python("4.2", "python3.11");
    python("4.2", "python3.12", false);        // not executable
    python("4.2", "python3.13-config");        // not a version name
    python("4.2", "python3.20m");              // not a version name
    EXPECT_EQ(find("4.2.0"), scratch_ / "4.2" / "python" / "bin" / "python3.11");

    // The target is executable and well named, which leaves the symbolic link as the only reason
    // to reject it.
    ScratchDir elsewhere;
    const auto target = elsewhere / "real" / "python" / "bin" / "python3.10";
    ScratchDir::write_at(target, "");
    fs::permissions(target, fs::perms(0755));
    fs::create_directory_symlink(elsewhere / "real", scratch_ / "linked");
    EXPECT_EQ(find("9.9"), scratch_ / "4.2" / "python" / "bin" / "python3.11") << "from the listing";
    // Now the link is the only sub-folder left that could lead to a Python.
    fs::remove_all(scratch_ / "4.2");
    EXPECT_EQ(find("4.2.0"), std::nullopt) << "a linked folder is skipped";
}

TEST(FindBlenderPythonOnThisMachine, DebianBlenderHasNone) {
    EXPECT_EQ(preview::find_blender_python(BlenderInstallation{"3.4.1", "/usr/bin/blender", ""}), std::nullopt);
    // A bare program name has no parent folder to search from.
    EXPECT_EQ(preview::find_blender_python(BlenderInstallation{"3.4", "blender", ""}), std::nullopt);
}

// Runs of the fake Blender through the process runner.
class BlenderRunProcess : public testing::Test {
protected:
    // A stop left over from an earlier test would otherwise end the next run.
    BlenderRunProcess() { preview::render_stop_flag().store(false); }
    ~BlenderRunProcess() override { preview::render_stop_flag().store(false); }

    std::expected<preview::BlenderRunOutcome, std::string> run(
        std::chrono::milliseconds limit = preview::blender_render_time_limit) {
        return preview::run_blender_render_process(preview::blender_process_launch(test::fake_blender_program(), {"--", "job"}), limit);
    }

    test::LibrarySandbox sandbox_;  // the stop check reads the (missing) queue file of this sandbox
    ScratchDir scratch_;
    // Must stay declared after scratch_, because members are initialised in declaration order and
    // this one uses its path.
    FakeBlender fake_{scratch_ / "record"};
};

TEST_F(BlenderRunProcess, AnswersExitCodeAndBothOutputs) {
    fake_.mode("stdout+stderr+exit=7");
    fake_.standard_output("out\xff");
    // More than a usual 64 KiB Linux pipe holds, so the fake can finish only if the runner reads
    // while it is still running.
    fake_.standard_error(std::string(100'000, 'e'));
    const auto outcome = run();
    // The streamed error() is evaluated only when the assertion fails, which is the only time an
    // error exists.
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exit_code, 7u);
    EXPECT_EQ(outcome->standard_output, "out\xff");  // the bytes as they came
    EXPECT_EQ(outcome->standard_error.size(), 100'000u);
}

TEST_F(BlenderRunProcess, StopEndsTheProcessAlone) {
    fake_.mode("sleep");
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
    std::jthread stopper([&] {
        // Stopping waits for the process id, so the flag hits a process that is already running.
        // If none appears, the flag stays clear and the 60-second limit ends the run.
        if (!fake_.wait_for_pid()) return;
        // Taken before the flag is set, so the measured time covers the runner's whole reaction.
        stopped_at = std::chrono::steady_clock::now();
        preview::render_stop_flag().store(true);
    });
    const auto outcome = run(std::chrono::seconds(60));
    const auto ended_at = std::chrono::steady_clock::now();
    // Joined before the assertions, so the thread is finished with fake_ when the test uses it
    // again.
    stopper.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "渲染已停止");
    EXPECT_LT(ended_at - stopped_at.load(), std::chrono::seconds(1));
    const auto pid = fake_.wait_for_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(FakeBlender::gone(*pid));
}

TEST_F(BlenderRunProcess, TimeLimitEndsAHungRun) {
    fake_.mode("sleep");
    // Long enough for the fake to start and write its process id on a loaded machine.
    const auto outcome = run(std::chrono::seconds(3));
    ASSERT_FALSE(outcome);
    // The message is fixed text: it names 30 minutes even though this run was given three seconds.
    EXPECT_EQ(outcome.error(), "Blender 渲染超过 30 分钟仍未结束，已终止。");
    const auto pid = fake_.wait_for_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(FakeBlender::gone(*pid));
}

TEST_F(BlenderRunProcess, StartFailureCarriesTheSystemText) {
    const auto program = scratch_.write("blender", "not a program");  // no execute permission
    const auto outcome = preview::run_blender_render_process(preview::blender_process_launch(program, {}));
    ASSERT_FALSE(outcome);
    // A file without execute permission fails to start with EACCES, and the system's text for it
    // follows the fixed prefix.
    EXPECT_EQ(outcome.error(), "启动 Blender 渲染失败：" + platform::errno_text(EACCES));
}

}  // namespace
