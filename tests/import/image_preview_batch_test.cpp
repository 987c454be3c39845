// The image preview batch of the render queue: native previews, the background job through the
// fake Blender (tests/fakes/fake_blender_render, also standing in for the installation's Python
// interpreter), its failures, storing in the records, and the end of the batch in the runner's
// working copy; runs started on the headless shell with the real work; then real jobs with the
// Blender on PATH.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_library/register_commands.hpp"
#include "dcc/blender_release_install.hpp"
#include "extensions/plugins/register_commands.hpp"
#include "import/register_commands.hpp"
#include "library/library_db_support.hpp"
#include "library/root/register_commands.hpp"
#include "library/store/library_access.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/blender_render.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/image_preview_job.hpp"
#include "preview/preview_cache_use.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_queue_commands.hpp"
#include "preview/render_queue_start.hpp"
#include "preview/render_record_update.hpp"
#include "preview/render_signals.hpp"
#include "records/import_records.hpp"
#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/fake_blender.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/picture_checks.hpp"
#include "support/real_blender.hpp"
#include "support/render_queue_items.hpp"
#include "support/render_run_wait.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using test::FakeBlender;
using test::LibrarySandbox;
using test::make_record;
using test::ScratchDir;
using test::write_records;

// The two times differ so that a test can tell the clocks apart: this one goes into the job file's
// name, kQueueNow into an item's updated_at.
constexpr std::uint64_t kBatchNow = 1'800'000'000;
constexpr std::uint64_t kQueueNow = 1'700'000'000;
// Error text of the faked native generator, expected word for word inside the messages of failed
// items.
const std::string kNative = "原生坏了";

void write_jpeg(const fs::path& file, std::uint32_t width, std::uint32_t height) {
    // A flat grey picture with three bytes per pixel. Widening the width first lets the whole
    // product be computed in std::size_t.
    preview::RgbImage picture{{width, height}, std::vector<std::uint8_t>(std::size_t{width} * height * 3, 120)};
    ASSERT_TRUE(preview::write_preview_jpeg(file, picture));
}

// An image that cannot be opened gives an empty size, so the caller's comparison fails instead of
// the helper crashing.
preview::PixelSize image_size(const fs::path& file) {
    auto images = preview::image_library();
    if (!images) return {};
    auto reader = (*images)->open_file(file);
    if (!reader) return {};
    return {static_cast<std::uint32_t>((*reader)->format().width), static_cast<std::uint32_t>((*reader)->format().height)};
}

// A blender workspace with a shared library, the record access of the library installed, the
// queue clock fixed and the fake Blender recording into the scratch folder.
class ImagePreviewBatch : public ::testing::Test {
protected:
    // The stop and pause flags are shared by the whole process. A value left by an earlier test
    // would end the next batch too soon, so they are cleared here and again in the destructor.
    ImagePreviewBatch() {
        preview::install_render_record_access();
        preview::render_stop_flag().store(false);
        preview::render_pause_flag().store(false);
        sandbox_.make_shared();
        // The picture the fake Blender hands out as its result; it must exist before a job runs,
        // and tests later compare the cached preview with it byte for byte.
        write_jpeg(scratch_ / "made.jpg", 64, 32);
        fake_.image(scratch_ / "made.jpg");
    }
    ~ImagePreviewBatch() override {
        preview::render_stop_flag().store(false);
        preview::render_pause_flag().store(false);
    }

    // A resource of the kind whose file (written with `bytes`) lies in the workspace's folder.
    LocalResourceFile add(const std::string& id, const std::string& name, const std::string& kind = "texture",
                          const std::string& bytes = "image bytes") {
        const auto file = ScratchDir::write_at(active_ / "textures" / name, bytes);
        // Kinds other than "hdr" get the texture category, even the "model" of ItemChecks; the
        // kind itself is stored as given.
        auto record = make_record(id, kind == "hdr" ? "HDRI" : "贴图", kind);
        record.file_path = file.string();
        // The render paths are filled in so that tests can show an image preview leaves them alone
        // and changes just preview_path and thumbnail_path.
        const auto rendered = preview::render_preview_paths(id, "jpg");
        record.render_thumbnail_path = rendered.thumbnail.string();
        record.render_preview_path = rendered.preview.string();
        write_records(active_, {record});
        return record;
    }
    LocalResourceFile stored(const std::string& id, const fs::path& library) const {
        // Both the read and the record are taken for granted: call it for an id that was written
        // to that library before.
        return *library::read_resource_record(library, id);
    }
    LocalResourceFile stored(const std::string& id) const { return stored(id, active_); }

    // The runner's working copy with the ids "rendering", also written as the queue file.
    ResourceRenderQueueStore start(const std::vector<std::string>& ids) {
        std::vector<ResourceRenderQueueItem> items;
        for (const auto& id : ids) items.push_back(test::queue_item(id, "rendering", "texture"));
        auto store = test::queue_of(items, true);
        // An owner that a finished batch has to clear to 0 and a continuing one has to keep; the
        // tests of the batch's end check for both.
        store.owner_pid = 4242;
        save_queue(store);
        return store;
    }
    void save_queue(const ResourceRenderQueueStore& store) const {
        // A fatal failure leaves this helper but not the calling test, which is why some callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), queue_path(), store));
    }
    fs::path queue_path() const { return *preview::render_queue_path_for_workspace("blender"); }

    // A run with the fake as its installation. The time limit ends a fake that hangs, and the
    // fixed clock makes the job file's path predictable.
    preview::ImagePreviewRun fake_run() const {
        return {.installation = BlenderInstallation{"3.4.1", test::fake_blender_program().string(), ""},
                .time_limit = std::chrono::seconds(60),
                .now_seconds = [] { return kBatchNow; }};
    }
    std::expected<bool, std::string> batch(ResourceRenderQueueStore& store, const std::vector<std::string>& ids,
                                           const preview::ImagePreviewRun& run) {
        return preview::run_blender_image_preview_batch(store, ids, run);
    }
    // One item through the batch; its status and message.
    std::pair<std::string, std::string> one(const std::string& id, const preview::ImagePreviewRun& run) {
        // Every call starts over with a fresh copy and queue file holding this one item, so a test
        // may call it repeatedly for the same id.
        auto store = start({id});
        const auto done = batch(store, {id}, run);
        EXPECT_TRUE(done) << done.error();
        EXPECT_EQ(store.items.size(), 1u);
        // The size check above does not end the function, so an empty list has to be caught before
        // it is indexed.
        if (store.items.empty()) return {};
        EXPECT_EQ(store.items[0].updated_at, kQueueNow);
        return {store.items[0].status, store.items[0].message};
    }
    // Makes the native road fail at once, whatever the file holds, so that images move on to the
    // Blender road. Without it the outcome would depend on the placeholder bytes written by `add`.
    static preview::PreviewGeneratorFakes failing_native() {
        return {.generate = [](const fs::path&, std::string_view, bool) -> std::expected<preview::PreviewPathTexts, std::string> {
                    return std::unexpected(kNative);
                },
                .decode = {}};
    }
    fs::path job_folder() const { return active_ / "temp" / "render-previews"; }
    // The fake writes its arguments when it starts, so no such file means no start. A test that
    // runs several batches has to remove the record folder in between, or it sees the earlier
    // start.
    bool blender_started() const { return fs::exists(fake_.record_dir() / "args"); }

    LibrarySandbox sandbox_{"blender"};
    // Members are built in the order declared: the workspace needs the sandbox, and the fake needs
    // the scratch folder. Moving one above what it uses would read an object not yet built.
    fs::path active_ = sandbox_.make_workspace("blender");
    ScratchDir scratch_;
    FakeBlender fake_{scratch_ / "record"};
    preview::ScopedRenderQueueClock clock_{kQueueNow};
};

TEST_F(ImagePreviewBatch, NativePreviewCompletesWithoutBlender) {
    const auto record = add("wood", "wood.jpg");
    // Replaces the placeholder bytes with a real picture, since the native generator has to decode
    // it here.
    write_jpeg(record.file_path, 40, 20);
    // The fake is ready to succeed, so a mistaken start would go through and be seen by its
    // recorded arguments rather than hidden behind a failure.
    fake_.mode("write");
    EXPECT_EQ(one("wood", fake_run()), std::make_pair(std::string("completed"), std::string("预览已生成")));
    EXPECT_FALSE(blender_started());

    const auto now = stored("wood");
    // The pair is named after the file's stem: wood.jpg gives wood.preview.jpg and
    // wood.preview-thumb.jpg in the same folder.
    EXPECT_EQ(now.thumbnail_path, (active_ / "textures" / "wood.preview-thumb.jpg").string());
    EXPECT_EQ(now.preview_path, (active_ / "textures" / "wood.preview.jpg").string());
    EXPECT_TRUE(fs::exists(now.preview_path));
    EXPECT_EQ(now.render_thumbnail_path, record.render_thumbnail_path);
    EXPECT_EQ(now.render_preview_path, record.render_preview_path);
}

TEST_F(ImagePreviewBatch, LargeExrWithoutBlenderNamesBothCauses) {
    const auto record = add("sky", "sky.exr", "hdr", "");
    // 300 times 1,048,576 is 314,572,800 bytes, enough for the native generator to refuse the EXR
    // by its size; the file takes hardly any disk space.
    fs::resize_file(record.file_path, 300ull << 20);  // sparse
    auto run = fake_run();
    // With no installation the second road fails too, and the message has to join both reasons,
    // the native one first.
    run.installation.reset();
    EXPECT_EQ(one("sky", run),
              std::make_pair(std::string("failed"),
                             std::string("原生预览失败：EXR 文件较大，需要使用 Blender 图像组件安全生成预览；"
                                         "未检测到 Blender，无法启用大图兼容预览")));
    EXPECT_EQ(stored("sky").preview_path, record.preview_path);
}

TEST_F(ImagePreviewBatch, BlenderRoadWritesTheCachePairAndCopiesItBeside) {
    const auto record = add("wood", "wood.png");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    fake_.mode("write");
    // The script on disk may be from an earlier run, so the batch has to overwrite it before
    // starting a job; the comparison below fails if the old text is kept.
    ScratchDir::write_at(job_folder() / "vantorel_image_preview.py", "stale script");
    EXPECT_EQ(one("wood", fake_run()), std::make_pair(std::string("completed"), std::string("预览已生成")));

    const auto script = job_folder() / "vantorel_image_preview.py";
    const auto job = preview::image_preview_job_path(job_folder(), "wood", kBatchNow);
    EXPECT_EQ(ScratchDir::read(script), preview::blender_image_preview_script());
    // Blender stops reading its own options at `--` and leaves the rest to the script, so the
    // job's path must come after it. The switches before it keep user settings and scripts
    // embedded in files out of the job.
    EXPECT_EQ(fake_.recorded_arguments(),
              (std::vector<std::string>{"--background", "--factory-startup", "--disable-autoexec", "--python",
                                        script.string(), "--", job.string()}));
    EXPECT_FALSE(fs::exists(job));
    const auto cache = preview::texture_preview_cache_paths(record.file_path);
    // The job file is already deleted, so its text is checked through the copy the fake took. The
    // output path points into the cache and not beside the source: the side pair is made in a
    // later step.
    EXPECT_EQ(fake_.recorded("job.json"), R"({"highDynamicRange":false,"maxEdge":1280,"outputPath":")" +
                                              cache.preview.string() + R"(","quality":78,"sourcePath":")" +
                                              record.file_path + R"("})");

    // The cache pair holds the job's preview and its thumbnail; the side pair is a copy of it.
    EXPECT_EQ(ScratchDir::read(cache.preview), ScratchDir::read(scratch_ / "made.jpg"));
    // The expected thumbnail is made from the cached preview with the same function, so the
    // comparison does not depend on encoder details.
    ASSERT_TRUE(preview::write_render_thumbnail(cache.preview, scratch_ / "thumb.jpg"));
    EXPECT_EQ(ScratchDir::read(cache.thumbnail), ScratchDir::read(scratch_ / "thumb.jpg"));
    const auto side = *preview::sidecar_preview_paths(record.file_path, "jpg");
    EXPECT_EQ(ScratchDir::read(side.preview), ScratchDir::read(cache.preview));
    EXPECT_EQ(ScratchDir::read(side.thumbnail), ScratchDir::read(cache.thumbnail));
    EXPECT_EQ(stored("wood").preview_path, side.preview.string());
    EXPECT_EQ(stored("wood").thumbnail_path, side.thumbnail.string());
    EXPECT_EQ(stored("wood").render_preview_path, record.render_preview_path);
}

TEST_F(ImagePreviewBatch, CurrentCachePreviewIsPlacedWithoutAJob) {
    const auto record = add("wood", "wood.png");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    fake_.mode("write");
    // The first pass fills the cache; the rest of the test removes or ages parts of it and runs
    // the same item again.
    ASSERT_EQ(one("wood", fake_run()).first, "completed");
    const auto cache = preview::texture_preview_cache_paths(record.file_path);
    const auto side = *preview::sidecar_preview_paths(record.file_path, "jpg");
    const auto thumbnail = ScratchDir::read(cache.thumbnail);

    // The side pair is gone and the cache thumbnail is stale: both come back from the cache preview.
    fs::remove(side.thumbnail);
    fs::remove(side.preview);
    // Clears the first pass's traces, so that the check for a start below speaks of the second
    // pass alone.
    fs::remove_all(fake_.record_dir());
    ScratchDir::write_at(cache.thumbnail, "stale");
    // An hour older than its preview counts as stale. The preview itself is untouched and still
    // matches the unchanged source, so the thumbnail can be rebuilt without a job.
    fs::last_write_time(cache.thumbnail, fs::last_write_time(cache.preview) - std::chrono::hours(1));
    EXPECT_EQ(one("wood", fake_run()).first, "completed");
    EXPECT_FALSE(blender_started());
    EXPECT_EQ(ScratchDir::read(cache.thumbnail), thumbnail);
    EXPECT_EQ(ScratchDir::read(side.thumbnail), thumbnail);
    EXPECT_EQ(ScratchDir::read(side.preview), ScratchDir::read(cache.preview));
    EXPECT_EQ(stored("wood").preview_path, side.preview.string());
}

TEST_F(ImagePreviewBatch, FailedCopyBesideLeavesTheCachePair) {
    const auto record = add("wood", "wood.png");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    std::vector<bool> enforced;
    // Records each request to enforce the cache's limits and whether it was forced. One unforced
    // request is expected, as the record now points into the cache.
    preview::ScopedPreviewCacheEnforcementHook hook([&](bool force) { enforced.push_back(force); });
    const auto side = *preview::sidecar_preview_paths(record.file_path, "jpg");
    // A file cannot replace a folder, so the copy beside the source fails while the cache pair is
    // already complete. The item still has to end completed, with its record pointing at the
    // cache.
    fs::create_directories(side.preview);  // a folder stands where the side preview belongs
    fake_.mode("write");
    EXPECT_EQ(one("wood", fake_run()).first, "completed");
    const auto cache = preview::texture_preview_cache_paths(record.file_path);
    EXPECT_EQ(stored("wood").preview_path, cache.preview.string());
    EXPECT_EQ(stored("wood").thumbnail_path, cache.thumbnail.string());
    EXPECT_EQ(enforced, std::vector<bool>{false});
}

TEST_F(ImagePreviewBatch, InstallationPythonRunsScriptAndJob) {
    const auto record = add("sky", "sky.hdr", "hdr");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    const auto install = scratch_ / "blender-3.4";
    // The executable is an empty file, so a completed item proves that the installation's own
    // Python did the work.
    const auto executable = ScratchDir::write_at(install / "blender", "");
    // The interpreter lies below the installation in a folder named after its version, here 3.4;
    // the fake takes its place and needs the execute permission.
    const auto python = install / "3.4" / "python" / "bin" / "python3.10";
    fs::create_directories(python.parent_path());
    fs::copy_file(test::fake_blender_program(), python);
    fs::permissions(python, fs::perms(0755));
    fake_.mode("write");

    auto run = fake_run();
    run.installation = BlenderInstallation{"3.4.1", executable.string(), ""};
    EXPECT_EQ(one("sky", run), std::make_pair(std::string("completed"), std::string("预览已生成")));
    const auto job = preview::image_preview_job_path(job_folder(), "sky", kBatchNow);
    // Python gets just the script and the job, without Blender's switches and without the `--`.
    EXPECT_EQ(fake_.recorded_arguments(),
              (std::vector<std::string>{(job_folder() / "vantorel_image_preview.py").string(), job.string()}));
    // The kind "hdr" sets the job's flag and sends the output to a cache folder of its own, unlike
    // the texture job in the test above.
    EXPECT_TRUE(fake_.recorded("job.json").starts_with(R"({"highDynamicRange":true,)"));
    EXPECT_EQ(fake_.recorded("job.json").find("hdr-previews") != std::string::npos, true);
    EXPECT_FALSE(fs::exists(job));
}

TEST_F(ImagePreviewBatch, BackgroundFailuresReachTheItem) {
    add("wood", "wood.png");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    // Seven lines against a limit of five: the message keeps the last five, e3 to e6 and the
    // marker line, joined by blanks.
    const std::string seven = "e1\ne2\ne3\ne4\ne5\ne6\nVANTOREL_IMAGE_PREVIEW_ERROR: no pixels\n";
    const struct {
        // The fields are the case's name, the fake's mode, its two outputs, a replacement for the
        // executable and the end of the expected message. An error marker fails the job even with
        // exit code 0 and on either output. The exit status is reported when there is no output to
        // quote, and a quiet success still fails if no preview was written.
        std::string name, mode, out, err, executable, expected;
    } cases[] = {
        {"marker, exit 0", "stderr", "", "warn\nVANTOREL_IMAGE_PREVIEW_ERROR: bad\n", "",
         "warn VANTOREL_IMAGE_PREVIEW_ERROR: bad"},
        {"seven lines", "stderr+exit=1", "", seven, "", "e3 e4 e5 e6 VANTOREL_IMAGE_PREVIEW_ERROR: no pixels"},
        {"marker on stdout", "stdout", "o1\nVANTOREL_IMAGE_PREVIEW_ERROR: x\n", "", "",
         "o1 VANTOREL_IMAGE_PREVIEW_ERROR: x"},
        {"silent exit 3", "exit=3", "", "", "", "后台图像预览失败，退出状态：exit code: 3"},
        {"no preview written", "", "", "", "", "Blender 图像组件未生成预览图"},
        {"blank executable", "write", "", "", " ", "Blender 图像组件不可用"},
        {"missing executable", "write", "", "", (scratch_ / "none").string(), "Blender 图像组件不可用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(fake_.record_dir());
        fake_.mode(c.mode);
        fake_.standard_output(c.out);
        fake_.standard_error(c.err);
        auto run = fake_run();
        // An empty text keeps the fake as the executable, so the blank case needs a single space.
        if (!c.executable.empty()) run.installation->executable = c.executable;
        EXPECT_EQ(one("wood", run),
                  std::make_pair(std::string("failed"), "原生预览失败：" + kNative + "；后台兼容预览失败：" + c.expected));
        // The job file has to be gone after a failure too, whether the process ran or could not be
        // started.
        EXPECT_EQ(ScratchDir::names_in(job_folder()).count(
                      preview::image_preview_job_path(job_folder(), "wood", kBatchNow).filename().string()),
                  0u);
        // A failed item must not touch the record: its preview path is still empty after each
        // case.
        EXPECT_EQ(stored("wood").preview_path, "");
    }
}

TEST_F(ImagePreviewBatch, StopDuringTheJobEndsItAndTheBatch) {
    add("wood", "wood.png");
    add("oak", "oak.png");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    fake_.mode("sleep");
    std::jthread stopper([&] {
        // Waits for the fake's process id, so the stop arrives while the job is running. Set
        // earlier, the flag would test a stop between items instead.
        if (fake_.wait_for_pid()) preview::render_stop_flag().store(true);
    });
    auto store = start({"wood", "oak"});
    const auto done = batch(store, {"wood", "oak"}, fake_run());
    // Joined before the checks, so the other thread has finished with the fixture when the results
    // are read.
    stopper.join();
    ASSERT_TRUE(done) << done.error();
    // True tells the caller that the run has ended. The item whose job was cut off fails with the
    // stop as its reason, while the untouched one goes back to pending without a message.
    EXPECT_TRUE(*done);
    EXPECT_EQ(test::item_view(store),
              (std::vector<std::string>{"wood:failed:wood:原生预览失败：" + kNative + "；后台兼容预览失败：渲染已停止",
                                        "oak:pending:oak:"}));
    EXPECT_FALSE(store.running);
    EXPECT_FALSE(fs::exists(preview::image_preview_job_path(job_folder(), "wood", kBatchNow)));
}

TEST_F(ImagePreviewBatch, VideoTakesTheNativeOutcomeAsItIs) {
    add("clip", "clip.mp4");
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    fake_.mode("write");
    // The message is the native error alone, without the prefix that images get when both roads
    // fail: a video has no second road.
    EXPECT_EQ(one("clip", fake_run()), std::make_pair(std::string("failed"), kNative));
    EXPECT_FALSE(blender_started());
}

TEST_F(ImagePreviewBatch, ItemChecks) {
    // `start` queues the id as a texture, so the refusal has to come from the resource itself and
    // not from the kind in the queue item.
    add("chair", "chair.fbx", "model");
    auto gone = add("gone", "gone.png");
    fs::remove(gone.file_path);
    auto padded = add("padded", "padded.jpg");
    write_jpeg(padded.file_path, 40, 20);
    // Written back to the library with the blanks still in it, so the batch has to trim the path
    // before it looks for the file.
    padded.file_path = "  " + padded.file_path + " ";  // the trimmed path is the file
    write_records(active_, {padded});
    // This id has no record at all; the item fails with a message and the batch itself still
    // succeeds, as `one` expects.
    EXPECT_EQ(one("nobody", fake_run()), std::make_pair(std::string("failed"), std::string("渲染资源已不存在")));
    EXPECT_EQ(one("chair", fake_run()),
              std::make_pair(std::string("failed"), std::string("这个资源类型不能使用快速预览生成")));
    EXPECT_EQ(one("gone", fake_run()), std::make_pair(std::string("failed"), std::string("预览资源文件不存在或已被移动")));
    EXPECT_EQ(one("padded", fake_run()).first, "completed");
    EXPECT_FALSE(blender_started());
}

TEST_F(ImagePreviewBatch, LinkedRecordGetsOnlyTheCachePair) {
    auto record = add("linked", "linked.png");
    // The mode has to be recognised despite the blanks around it. If it were taken for a managed
    // file, a side pair would appear in the linked folder.
    record.import_mode = " link ";
    write_records(active_, {record});
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    fake_.mode("write");
    std::vector<bool> enforced;
    preview::ScopedPreviewCacheEnforcementHook hook([&](bool force) { enforced.push_back(force); });
    EXPECT_EQ(one("linked", fake_run()).first, "completed");
    EXPECT_EQ(enforced, std::vector<bool>{false});
    const auto cache = preview::texture_preview_cache_paths(record.file_path);
    EXPECT_EQ(stored("linked").preview_path, cache.preview.string());
    EXPECT_EQ(stored("linked").thumbnail_path, cache.thumbnail.string());
    // The source's folder holds what it held before: no preview and no thumbnail beside the linked
    // file.
    EXPECT_EQ(ScratchDir::names_in(active_ / "textures"), (std::set<std::string>{"linked.png"}));
}

TEST_F(ImagePreviewBatch, RenamedDuringTheJobKeepsItsPreviews) {
    // The render cache pair is named by the id, so it still belongs to the renamed resource.
    auto record = add("wood", "wood.png");
    record.preview_path = record.render_preview_path;
    record.thumbnail_path = record.render_thumbnail_path;
    write_records(active_, {record});
    preview::ScopedPreviewGeneratorFakes native(
        {.generate = [&](const fs::path&, std::string_view, bool) -> std::expected<preview::PreviewPathTexts, std::string> {
             // Changes the stored record while its preview is being made, as a rename in the
             // library would. The batch has to compare the path again before it stores its result.
             auto renamed = record;
             renamed.file_path = (active_ / "textures" / "walnut.png").string();
             write_records(active_, {renamed});
             // A successful result that must not be stored, because it belongs to the old path.
             // The checks below look for the earlier render pair instead.
             return preview::PreviewPathTexts{"/new/thumb.jpg", "/new/preview.jpg"};
         },
         .decode = {}});
    EXPECT_EQ(one("wood", fake_run()),
              std::make_pair(std::string("failed"), std::string("生成预览期间资源位置发生变化，请重新渲染")));
    EXPECT_EQ(stored("wood").preview_path, record.render_preview_path);
    EXPECT_EQ(stored("wood").thumbnail_path, record.render_thumbnail_path);
}

TEST_F(ImagePreviewBatch, ResourceInBothLibrariesIsUpdatedInTheActiveOne) {
    const auto record = add("wood", "wood.jpg");
    write_jpeg(record.file_path, 40, 20);
    // The same record now lies in both libraries. The active one must win, and the shared copy
    // must keep its old preview path.
    write_records(sandbox_.shared_dir(), {record});
    EXPECT_EQ(one("wood", fake_run()).first, "completed");
    EXPECT_NE(stored("wood").preview_path, "");
    EXPECT_EQ(stored("wood", sandbox_.shared_dir()).preview_path, record.preview_path);
}

// The child's exit code carries the verdict: 0 if the item failed with the message for a busy
// cache, 1 otherwise. A failed expectation inside the child would not count in the parent.
TEST_F(ImagePreviewBatch, PoisonedLibraryLock) {
    const auto record = add("wood", "wood.jpg");
    write_jpeg(record.file_path, 40, 20);
    // The lock stays poisoned for the rest of a process, so this runs in a child process.
    EXPECT_EXIT(
        {
            library::resource_library_lock().poison_for_test();
            const auto outcome = one("wood", fake_run());
            const bool refused = outcome.first == "failed" && outcome.second == "本地资源缓存正在更新";
            std::_Exit(refused ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Five items whose native previews succeed; `during_third` runs while the third is made.
class ImagePreviewBatchEnd : public ImagePreviewBatch {
protected:
    ImagePreviewBatchEnd() {
        for (const auto* id : {"a", "b", "c", "d", "e"}) add(id, std::string(id) + ".png");
    }
    // Runs the batch with a counter in the native generator. Items are made in the order of ids_,
    // so the third call belongs to "c", and `during_third` runs before c's result is returned. A
    // request made there must let c finish and take effect before d.
    std::expected<bool, std::string> run_five(ResourceRenderQueueStore& store, const std::function<void()>& during_third) {
        int made = 0;
        preview::ScopedPreviewGeneratorFakes native(
            {.generate = [&](const fs::path& file, std::string_view, bool)
                 -> std::expected<preview::PreviewPathTexts, std::string> {
                 if (++made == 3) during_third();
                 // Returns the paths a real generator would use without writing any files; the
                 // tests of the batch's end look at statuses and records alone.
                 return preview::preview_path_texts(*preview::sidecar_preview_paths(file, "jpg"));
             },
             .decode = {}});
        return batch(store, ids_, fake_run());
    }
    const std::vector<std::string> ids_{"a", "b", "c", "d", "e"};
};

TEST_F(ImagePreviewBatchEnd, PauseDuringTheThirdItem) {
    auto store = start(ids_);
    // Set so the test can show that a pause ends the run without switching idle mode off.
    store.idle_mode = true;
    const auto done = run_five(store, [] { preview::render_pause_flag().store(true); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_EQ(test::item_view(store),
              (std::vector<std::string>{"a:completed:a:预览已生成", "b:completed:b:预览已生成", "c:completed:c:预览已生成",
                                        "d:pending:d:", "e:pending:e:"}));
    EXPECT_FALSE(store.running);
    EXPECT_TRUE(store.paused);
    // The request has been carried out: `paused` holds the result, and a request left standing
    // would pause the next run at once. The same goes for the shared flag checked below.
    EXPECT_FALSE(store.pause_requested);
    EXPECT_EQ(store.owner_pid, 0u);
    EXPECT_TRUE(store.idle_mode);
    EXPECT_FALSE(preview::render_pause_flag().load());
    // Results made before the pause are already in the records, while the items after it have
    // none.
    EXPECT_EQ(stored("c").preview_path, (active_ / "textures" / "c.preview.jpg").string());
    EXPECT_EQ(stored("d").preview_path, "");
}

TEST_F(ImagePreviewBatchEnd, PauseRequestedInTheQueueFile) {
    auto store = start(ids_);
    const auto done = run_five(store, [&] {
        // Leaves the working copy alone and puts the request into the file, as another process
        // would. The batch has to read the file again between items to notice it.
        auto file = store;
        file.pause_requested = true;
        save_queue(file);
    });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_EQ(test::item_view(store)[3], "d:pending:d:");
    EXPECT_TRUE(store.paused);
    // The request must not survive in the working copy, or it would return to the file with the
    // next save.
    EXPECT_FALSE(store.pause_requested);
}

TEST_F(ImagePreviewBatchEnd, StopDuringTheThirdItem) {
    auto store = start(ids_);
    const auto done = run_five(store, [] { preview::render_stop_flag().store(true); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    // Ends like a pause, with c finished and d back to pending, but `paused` stays false.
    EXPECT_EQ(test::item_view(store)[2], "c:completed:c:预览已生成");
    EXPECT_EQ(test::item_view(store)[3], "d:pending:d:");
    EXPECT_FALSE(store.running);
    EXPECT_FALSE(store.paused);
    EXPECT_FALSE(store.stop_requested);
    EXPECT_EQ(store.owner_pid, 0u);
}

TEST_F(ImagePreviewBatchEnd, NoRequestLeavesTheRunGoing) {
    auto store = start(ids_);
    const auto done = run_five(store, [] {});
    ASSERT_TRUE(done) << done.error();
    // False means nobody asked for an end: the run and its owner stay as they are for the caller,
    // even though this batch has no items left.
    EXPECT_FALSE(*done);
    EXPECT_TRUE(store.running);
    EXPECT_EQ(store.owner_pid, 4242u);
    EXPECT_EQ(test::item_view(store)[4], "e:completed:e:预览已生成");
}

TEST_F(ImagePreviewBatchEnd, IdRemovedFromTheQueueFileIsSkipped) {
    auto store = start(ids_);
    const auto done = run_five(store, [&] {
        auto file = store;
        // Index 1 is "b", whose preview is already made when the third item is reached. The
        // removal still wins: b vanishes from the working copy, and the others complete.
        file.items.erase(file.items.begin() + 1);
        save_queue(file);
    });
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(*done);
    EXPECT_EQ(test::item_view(store),
              (std::vector<std::string>{"a:completed:a:预览已生成", "c:completed:c:预览已生成", "d:completed:d:预览已生成",
                                        "e:completed:e:预览已生成"}));
}

TEST_F(ImagePreviewBatchEnd, DamagedQueueFileFailsTheBatch) {
    auto store = start(ids_);
    // The damage comes while the third item is being made, so the next read of the file fails. The
    // error has to name the file.
    const auto done = run_five(store, [&] { ScratchDir::write_at(queue_path(), "{damaged"); });
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find(queue_path().filename().string()), std::string::npos) << done.error();
    // The previews of a and b were already made, yet their statuses must not reach the caller's
    // copy when the batch fails.
    EXPECT_EQ(test::item_view(store)[0], "a:rendering:a:");  // the copy is left as it was
}

// ---------------------------------------------------------------------------------------------
// The real Blender

void write_float_image(const fs::path& file, std::string_view format, int width, int height) {
    // One row is enough, because the writer repeats it for the whole height. Red rises from 0
    // towards 4, for example 3.998 at the last of 2000 pixels, so the picture holds values above 1
    // as real HDR images do.
    std::vector<float> row(static_cast<std::size_t>(width) * 3);
    for (int x = 0; x < width; ++x) {
        row[x * 3] = 4.0f * static_cast<float>(x) / static_cast<float>(width);
        row[x * 3 + 1] = 0.5f;
        row[x * 3 + 2] = 0.1f;
    }
    auto images = preview::image_library();
    ASSERT_TRUE(images) << images.error();
    auto written = (*images)->write_float_file(file, format, width, height, 3, row.data(),
                                               {.stored_type = "half", .repeat_first_row = true});
    ASSERT_TRUE(written) << written.error();
}

class RealBlenderImagePreview : public ImagePreviewBatch {
protected:
    void SetUp() override {
        blender_ = test::blender_on_path();
        // Leaves SetUp and skips the test, so the test body may dereference blender_ without a
        // check.
        if (!blender_) GTEST_SKIP() << "no blender on PATH";
        // Keeps the caches and data that a real Blender and its libraries write inside the sandbox
        // instead of the user's home folder.
        sandbox_.config().env().set("XDG_CACHE_HOME", (sandbox_.config().root() / "cache").string());
        sandbox_.config().env().set("XDG_DATA_HOME", (sandbox_.config().root() / "data").string());
    }
    std::optional<fs::path> blender_;
};

TEST_F(RealBlenderImagePreview, ExrAndHdrThroughTheScript) {
    const auto exr = add("exr", "sky.exr", "hdr");
    // Wider than the longest edge a job allows, so it has to shrink: 2000 by 500 becomes 1280 by
    // 320. The 300 by 200 picture below fits and keeps its size.
    write_float_image(exr.file_path, "openexr", 2000, 500);
    const auto hdr = add("hdr", "studio.hdr", "hdr");
    write_float_image(hdr.file_path, "hdr", 300, 200);
    // Without this the native generator might read both files, and the real script would never
    // run.
    preview::ScopedPreviewGeneratorFakes native(failing_native());
    preview::ImagePreviewRun run{.installation = BlenderInstallation{"3.4.1", blender_->string(), ""},
                                 .time_limit = std::chrono::minutes(3),
                                 .now_seconds = {}};

    auto store = start({"exr", "hdr"});
    auto done = batch(store, {"exr", "hdr"}, run);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::item_view(store),
              (std::vector<std::string>{"exr:completed:exr:预览已生成", "hdr:completed:hdr:预览已生成"}));

    const struct {
        const LocalResourceFile& record;
        preview::PixelSize size;
    } expected[] = {{exr, {1280, 320}}, {hdr, {300, 200}}};
    // Both files must have the same chain behind them: a preview in the HDR cache, a thumbnail
    // made from it, byte-equal copies beside the source and a record that points at those copies.
    for (const auto& [record, size] : expected) {
        SCOPED_TRACE(record.resource_id);
        const auto cache = preview::hdr_preview_paths(record.file_path);
        EXPECT_EQ(image_size(cache.preview), size);
        ASSERT_TRUE(preview::write_render_thumbnail(cache.preview, scratch_ / "thumb.jpg"));
        EXPECT_EQ(ScratchDir::read(cache.thumbnail), ScratchDir::read(scratch_ / "thumb.jpg"));
        const auto side = *preview::sidecar_preview_paths(record.file_path, "jpg");
        EXPECT_EQ(ScratchDir::read(side.preview), ScratchDir::read(cache.preview));
        EXPECT_EQ(ScratchDir::read(side.thumbnail), ScratchDir::read(cache.thumbnail));
        EXPECT_EQ(stored(record.resource_id).preview_path, side.preview.string());
        EXPECT_EQ(stored(record.resource_id).thumbnail_path, side.thumbnail.string());
    }

    // Unchanged files: the pairs stand, and no job starts (the fake Blender would record one).
    run.installation->executable = test::fake_blender_program().string();
    // The native generator still fails here, so completed items can only come from the cached
    // previews.
    store = start({"exr", "hdr"});
    done = batch(store, {"exr", "hdr"}, run);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(test::item_view(store)[0], "exr:completed:exr:预览已生成");
    EXPECT_EQ(test::item_view(store)[1], "hdr:completed:hdr:预览已生成");
    EXPECT_FALSE(blender_started());
}

// A run started on the headless shell with the real work: the texture's native preview is made,
// stored in its record and the queue ends done, with the run's record cleared.
TEST_F(ImagePreviewBatch, StartedRunCompletesATextureQueue) {
    const auto record = add("wood", "wood.jpg");
    write_jpeg(record.file_path, 40, 20);
    // The queue is saved as pending and not as running, because the start itself has to claim it.
    ASSERT_NO_FATAL_FAILURE(save_queue(test::queue_of({test::queue_item("wood", "pending", "texture")})));
    auto shell = platform::headless::HeadlessShell::create(1);
    auto claimed = preview::start_render_queue_run(*shell, "blender", {});
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    // The work goes on in the background after the start returns, so the queue file and the record
    // are final only after this wait.
    ASSERT_TRUE(test::wait_for_render_run_end());
    shell->shutdown();

    const auto done = *preview::load_workspace_render_queue("blender");
    EXPECT_EQ(test::item_view(done), std::vector<std::string>{"wood:completed:wood:预览已生成"});
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.owner_pid, 0u);
    EXPECT_TRUE(fs::exists(stored("wood").preview_path));
}


// The fake Blender detected as the only installation (an unpacked 3.4 build), and the library's
// root-migration gate in place, as the program has them.
class StartedRenderRun : public ImagePreviewBatch {
protected:
    StartedRenderRun() {
        // The folder looks like an unpacked release: the program with a version folder beside it.
        // The detection reads the installation from this layout.
        const auto program = programs_.root() / "blender-3.4.1-linux-x64" / "blender";
        fs::create_directories(program.parent_path() / "3.4");
        fs::copy_file(test::fake_blender_program(), program);
        dcc::BlenderSearchPlaces places;
        places.unpack_roots = {programs_.root()};
        // The places must be set before the refresh that follows, or the cache would be filled
        // from the former ones.
        dcc::set_blender_search_places(places);
        (void)dcc::cached_blender_installations(true);
    }
    ~StartedRenderRun() override {
        // The shell goes first, so no background work is left that could still use the gate or the
        // search places. Both are shared by the process and have to be put back for later tests.
        shell_->shutdown();
        dcc::set_library_access_gate(nullptr);
        dcc::set_blender_search_places(std::nullopt);
        (void)dcc::cached_blender_installations(true);  // forgets the fake
    }

    ScratchDir programs_;
    test::CommandRunner library_commands_{[](vantorel::commands::CommandRegistry& registry) { library::register_store_commands(registry); library::register_root_commands(registry); library::register_import_commands(registry); dcc::register_blender_library_commands(registry); extensions::register_plugin_commands(registry); }};  // installs the access gate
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
};

// A blender queue of a model (the fake Blender) and a texture (the native preview): the start is
// refused while a root migration runs, then the run renders the model alone and the texture in an
// image batch, both end "completed" and both records point at their new previews.
TEST_F(StartedRenderRun, ModelAndTextureEndCompletedWithTheirRecords) {
    // The file's content does not matter, since the fake Blender never opens it as a model.
    const auto chair_file = ScratchDir::write_at(active_ / "models" / "chair.blend", "blend bytes");
    auto chair = make_record("chair");
    chair.file_path = chair_file.string();
    write_records(active_, {chair});
    const auto wood = add("wood", "wood.jpg");
    write_jpeg(wood.file_path, 40, 20);
    fake_.mode("write");
    ASSERT_NO_FATAL_FAILURE(save_queue(test::queue_of(
        {test::queue_item("chair", "pending", "model"), test::queue_item("wood", "pending", "texture")})));
    // Kept as text to show that a refused start leaves the queue file unchanged to the byte.
    const std::string queued = ScratchDir::read(queue_path());

    {
        // Holding this lock stands for a running migration. The block's end releases it, so the
        // second start below can go through.
        auto migration = library::library_migration_lock().try_lock();
        ASSERT_TRUE(migration.has_value());
        EXPECT_EQ(preview::start_render_queue_run(*shell_, "blender", {}).error(), "资料目录正在迁移，请完成后重试。");
        EXPECT_EQ(ScratchDir::read(queue_path()), queued);
        EXPECT_FALSE(test::render_run_recorded());
    }

    auto claimed = preview::start_render_queue_run(*shell_, "blender", {});
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    // The options were left empty, so the version was filled in from the detected installation:
    // 3.4.1 is recorded as 3.4.
    EXPECT_EQ(claimed->options.blender_version, "3.4");
    ASSERT_TRUE(test::wait_for_render_run_end());

    const auto done = *preview::load_workspace_render_queue("blender");
    // The two messages show which road an item took: the model was rendered, the texture went
    // through the image batch.
    EXPECT_EQ(test::item_view(done), (std::vector<std::string>{"chair:completed:chair:模型预览已替换",
                                                               "wood:completed:wood:预览已生成"}));
    EXPECT_FALSE(done.running || done.paused || done.idle_mode);
    EXPECT_EQ(done.owner_pid, 0u);

    EXPECT_TRUE(blender_started());
    // The model's picture is stored beside its file and replaces the render path in the record,
    // whereas the texture below changes preview_path.
    EXPECT_EQ(stored("chair").render_preview_path, (active_ / "models" / "chair.preview.jpg").string());
    EXPECT_TRUE(fs::exists(stored("chair").render_preview_path));
    EXPECT_EQ(stored("wood").preview_path, (active_ / "textures" / "wood.preview.jpg").string());
    EXPECT_TRUE(fs::exists(stored("wood").preview_path));
}

}  // namespace

namespace {

// Debian's Blender as the only installation: a marked model asset (the "Crate" object of the
// library fixture, kept outside every scene, no camera, no light) imported through the window's
// commands, enqueued and rendered by a started run.
class RealBlenderRenderRun : public ImagePreviewBatch {
protected:
    void SetUp() override {
        const char* fixture = std::getenv("VANTOREL_BLENDER_LIBRARY_FIXTURE");
        if (fixture == nullptr || !fs::exists(fixture)) GTEST_SKIP() << "the Blender library fixture was not made";
        // The variable names one file, but the tests use the folder around it.
        fixture_ = fs::path(fixture).parent_path();
        sandbox_.config().env().set("XDG_CACHE_HOME", (sandbox_.config().root() / "cache").string());
        sandbox_.config().env().set("XDG_DATA_HOME", (sandbox_.config().root() / "data").string());
        sandbox_.mark_layout_prepared();
        dcc::BlenderSearchPlaces places;
        // Limits the search to the system's Blender, so other installations on the machine cannot
        // change the result.
        places.program_search_path = "/usr/bin";
        dcc::set_blender_search_places(places);
        (void)dcc::cached_blender_installations(true);
    }
    // GoogleTest calls this after a skipped SetUp as well, so it may use just what the members'
    // own construction provides.
    void TearDown() override {
        shell_->shutdown();
        dcc::set_library_access_gate(nullptr);
        dcc::set_blender_search_places(std::nullopt);
        (void)dcc::cached_blender_installations(true);
    }

    // The analysis of the file for 模型 and the import of its first marked asset; the record.
    LocalResourceFile import_first_asset(const fs::path& blend) {
        // The import follows the same two steps as the window: the analysis lists candidates, and
        // the chosen one is handed back as an item. Path, title and asset details are taken from
        // the first candidate, so the test does not guess what the analysis found.
        const auto analysed = library_commands_.call("analyze_local_import_paths",
                                                     {{"paths", {blend.string()}}, {"category", "模型"}});
        EXPECT_TRUE(analysed.ok) << analysed.text;
        const auto candidates = nlohmann::json::parse(analysed.text);
        EXPECT_FALSE(candidates.empty());
        // The expectation above does not stop the function, and the first candidate of an empty
        // list must not be read.
        if (candidates.empty()) return {};
        const auto& first = candidates[0];
        EXPECT_TRUE(first["supported"].get<bool>()) << first.dump();
        const nlohmann::json item = {{"blenderAsset", first["blenderAsset"]}, {"path", first["path"]},
                                     {"title", first["title"]}, {"category", "模型"}, {"subcategory", ""},
                                     {"assetType", first["assetType"]}, {"importMode", "copy"}, {"datablock", first["title"]}};
        const auto imported = library_commands_.call("import_local_items",
                                                     {{"items", nlohmann::json::array({item})}, {"runId", ""}, {"context", nullptr}});
        EXPECT_TRUE(imported.ok) << imported.text;
        const auto result = vantorel::json::from_text<vantorel::LocalImportResult>(imported.text);
        EXPECT_TRUE(result && result->resources.size() == 1) << imported.text;
        // An empty record stands for a failed import; callers check resource_id before they go on.
        return result && !result->resources.empty() ? result->resources[0] : LocalResourceFile{};
    }
    // Enqueues the ids, starts a run and waits for its end, then reads the queue back from its
    // file, so the caller sees the final statuses.
    ResourceRenderQueueStore render(const std::vector<std::string>& ids) {
        auto queued = preview::enqueue_resource_renders("blender", ids);
        EXPECT_TRUE(queued) << (queued ? "" : queued.error());
        ResourceRenderOptions options = default_render_options();
        // Workbench shades with its own studio lighting, so an asset without any light is still
        // visible in the picture.
        options.engine = "workbench";
        options.resolution = 256;
        auto claimed = preview::start_render_queue_run(*shell_, "blender", options);
        EXPECT_TRUE(claimed) << (claimed ? "" : claimed.error());
        EXPECT_TRUE(test::wait_for_render_run_end());
        return *preview::load_workspace_render_queue("blender");
    }

    fs::path fixture_;
    test::CommandRunner library_commands_{[](vantorel::commands::CommandRegistry& registry) { library::register_store_commands(registry); library::register_root_commands(registry); library::register_import_commands(registry); dcc::register_blender_library_commands(registry); extensions::register_plugin_commands(registry); }};
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
};

TEST_F(RealBlenderRenderRun, AnImportedMarkedAssetWithoutCameraEndsDoneWithAReadablePreview) {
    const fs::path blend = sandbox_.config().root() / "drops" / "assets.blend";
    fs::create_directories(blend.parent_path());
    // Copies the whole folder, so files lying beside the library come along and the shared fixture
    // is not touched by the import. The import then expects assets.blend at the top of that copy.
    fs::copy(fixture_, blend.parent_path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const auto record = import_first_asset(blend);
    ASSERT_FALSE(record.resource_id.empty());
    EXPECT_EQ(record.title, "Crate");

    const auto done = render({record.resource_id});
    ASSERT_EQ(done.items.size(), 1u);
    EXPECT_EQ(done.items[0].status, "completed") << done.items[0].message;
    const auto stored_record = *library::read_resource_record(active_, record.resource_id);
    ASSERT_FALSE(stored_record.render_preview_path.empty());
    // A blank picture would also end as completed. Its grey values would hardly vary, so a
    // variance above the threshold shows that something was really drawn.
    EXPECT_GT(test::jpeg_grey_variance(stored_record.render_preview_path), test::readable_picture_variance);
}

TEST_F(RealBlenderRenderRun, AnAssetThatShowsNothingFailsWithTheReason) {
    // A marked empty, written by Blender outside every scene.
    const fs::path blend = sandbox_.config().root() / "drops" / "marker.blend";
    fs::create_directories(blend.parent_path());
    // An object created without data is an empty, which has nothing to render. It is written
    // straight to the file without a scene, and the fake user keeps it from being dropped for
    // having no users.
    const std::string script =
        "import bpy\n"
        "bpy.ops.wm.read_factory_settings(use_empty=True)\n"
        "marker = bpy.data.objects.new('Marker', None)\n"
        "marker.asset_mark()\n"
        "bpy.data.libraries.write(r'" + blend.string() + "', {marker}, fake_user=True)\n";
    const auto made = preview::run_blender_render_process(
        preview::blender_process_launch("/usr/bin/blender", {"--background", "--factory-startup", "--python-expr", script}),
        std::chrono::minutes(2));
    // The order matters: the exit code may be read only if the process result exists. A fatal
    // check is used because the import below needs the file.
    ASSERT_TRUE(made && made->exit_code == 0 && fs::exists(blend));
    const auto record = import_first_asset(blend);
    ASSERT_FALSE(record.resource_id.empty());

    const auto done = render({record.resource_id});
    ASSERT_EQ(done.items.size(), 1u);
    // The run itself ends normally; the single item carries the failure and its reason, and the
    // record must not receive a render path.
    EXPECT_EQ(done.items[0].status, "failed");
    EXPECT_EQ(done.items[0].message, "模型文件中没有可见的物体。");
    EXPECT_EQ(library::read_resource_record(active_, record.resource_id)->render_preview_path, "");
}

}  // namespace
