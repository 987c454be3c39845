// Rendering one queue item with Blender: the checks before the run, the run of the fake Blender
// (tests/fakes/fake_blender_render) with its recorded arguments and job, the outcomes, a stop and
// the time limit; then real renders with the Blender on PATH.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "dcc/blender_installations.hpp"
#include "library/library_db_support.hpp"
#include "library/store/resource_rows.hpp"
#include "platform/errno_text.hpp"
#include "platform/headless/headless_shell.hpp"
#include "preview/blender_render.hpp"
#include "preview/files/preview_images.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_queue_commands.hpp"
#include "preview/render_queue_start.hpp"
#include "preview/render_record_update.hpp"
#include "preview/render_signals.hpp"
#include "support/fake_blender.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/picture_checks.hpp"
#include "support/real_blender.hpp"
#include "support/render_queue_items.hpp"
#include "support/render_run_wait.hpp"
#include "support/scratch_dir.hpp"
#include "support/signal_recorded.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantorel;
using test::FakeBlender;
using test::LibrarySandbox;
using test::make_record;
using test::ScratchDir;
using test::write_records;

constexpr std::uint64_t kNow = 1'800'000'000;

bool is_jpeg(const fs::path& file) { return ScratchDir::read(file).starts_with("\xff\xd8\xff"); }

// A blender workspace whose library holds the model "chair" (a file chair.blend in models/), the
// record access of the library installed, and the fake Blender recording into the scratch folder.
class BlenderItemRender : public ::testing::Test {
protected:
    BlenderItemRender() {
        preview::install_render_record_access();
        preview::render_stop_flag().store(false);
        sandbox_.make_shared();
        source_ = ScratchDir::write_at(active_ / "models" / "chair.blend", "blend bytes");
        record_ = make_record("chair");
        record_.file_path = source_.string();
        write_records(active_, {record_});
        const auto image = scratch_ / "rendered.jpg";
        preview::RgbImage picture{{64, 48}, std::vector<std::uint8_t>(64 * 48 * 3, 200)};
        EXPECT_TRUE(preview::write_preview_jpeg(image, picture));
        fake_.image(image);
    }
    ~BlenderItemRender() override { preview::render_stop_flag().store(false); }

    preview::BlenderRenderRun run() const {
        return {.workspace = "blender",
                .options = default_render_options(),
                .installation = BlenderInstallation{"3.4.1", test::fake_blender_program().string(), ""},
                .time_limit = std::chrono::seconds(60),
                .now_seconds = [] { return kNow; }};
    }
    static ResourceRenderQueueItem item(const std::string& id = "chair") {
        ResourceRenderQueueItem item;
        item.resource_id = id;
        item.asset_type = "model";
        return item;
    }
    fs::path render_folder() const { return active_ / "temp" / "render-previews"; }
    fs::path job_path() const { return preview::blender_render_job_path(render_folder(), "chair", kNow); }
    LocalResourceFile stored() const { return *library::read_resource_record(active_, "chair"); }
    void store(const LocalResourceFile& record) { write_records(active_, {record}); }
    std::string fail_with(const preview::BlenderRenderRun& how) {
        const auto rendered = preview::render_item_in_blender(item(), how);
        EXPECT_FALSE(rendered);
        return rendered ? std::string() : rendered.error();
    }

    LibrarySandbox sandbox_{"blender"};
    fs::path active_ = sandbox_.make_workspace("blender");
    fs::path source_;
    LocalResourceFile record_;
    ScratchDir scratch_;
    FakeBlender fake_{scratch_ / "record"};
};

TEST_F(BlenderItemRender, RendersStoresAndCleansUp) {
    fake_.mode("write");
    ScratchDir::write_at(render_folder() / "vantorel_render_preview.py", "stale script");
    const auto rendered = preview::render_item_in_blender(item(), run());
    ASSERT_TRUE(rendered) << rendered.error();

    const auto preview = active_ / "models" / "chair.preview.jpg";
    const auto thumbnail = active_ / "models" / "chair.preview-thumb.jpg";
    EXPECT_TRUE(is_jpeg(preview));
    EXPECT_TRUE(is_jpeg(thumbnail));
    EXPECT_EQ(stored().render_preview_path, preview.string());
    EXPECT_EQ(stored().render_thumbnail_path, thumbnail.string());

    const auto script = render_folder() / "vantorel_render_preview.py";
    EXPECT_EQ(ScratchDir::read(script), preview::blender_render_script());
    EXPECT_EQ(fake_.recorded_arguments(),
              (std::vector<std::string>{"--background", "--factory-startup", "--disable-autoexec", "--python",
                                        script.string(), "--", job_path().string()}));
    EXPECT_FALSE(fs::exists(job_path()));
    EXPECT_EQ(ScratchDir::names_in(render_folder()), (std::set<std::string>{"vantorel_render_preview.py"}));

    const auto job_text = fake_.recorded("job.json");
    EXPECT_EQ(job_text, preview::blender_render_job_text(record_, default_render_options(), {}, preview));
    const auto job = nlohmann::json::parse(job_text);
    EXPECT_TRUE(job["datablockKind"].is_null());
    EXPECT_EQ(job["outputPath"], preview.string());
}

TEST_F(BlenderItemRender, LinkedResourceGoesToTheRenderCache) {
    record_.import_mode = " link ";
    store(record_);
    auto how = run();
    how.options.preview_format = "png";  // the Blender preview is a JPEG whatever the option says
    fake_.mode("write");
    ASSERT_TRUE(preview::render_item_in_blender(item(), how));

    const auto key = base::bytes_sha256_hex("chair");
    EXPECT_TRUE(is_jpeg(render_folder() / (key + "-preview.jpg")));
    EXPECT_TRUE(is_jpeg(render_folder() / (key + "-thumb.jpg")));
    EXPECT_EQ(stored().render_preview_path, (render_folder() / (key + "-preview.jpg")).string());
    EXPECT_EQ(ScratchDir::names_in(active_ / "models"), (std::set<std::string>{"chair.blend"}));
}

TEST_F(BlenderItemRender, ChecksInOrder) {
    // Each step breaks one more condition; the message is always that of the earliest one.
    auto how = run();
    EXPECT_EQ(preview::render_item_in_blender(item("nobody"), how).error(), "渲染资源已不存在");

    auto queued = item();
    queued.source_path = source_.string();
    queued.source_size = 999;
    EXPECT_EQ(preview::render_item_in_blender(queued, how).error(),
              "资源在等待渲染期间发生变化，请重新加入渲染队列");

    how.workspace = "max";
    EXPECT_EQ(fail_with(how), "3ds Max 材质必须通过常驻批处理渲染；当前任务未进入批处理。");
    how.workspace = "blender";

    record_.asset_type = "hdr";
    store(record_);
    how.installation.reset();
    EXPECT_EQ(fail_with(how), "这个资源类型暂不支持 Blender 生成预览");
    record_.asset_type = "geometry_node";
    store(record_);
    EXPECT_EQ(fail_with(how), "未检测到可用于渲染的 Blender");

    how = run();
    how.installation->executable = (scratch_ / "missing-blender").string();
    fs::remove(source_);
    EXPECT_EQ(fail_with(how), "渲染资源文件不存在或已被移动");
    ScratchDir::write_at(source_, "blend bytes");
    EXPECT_EQ(fail_with(how), "所选 Blender 可执行文件不可用");

    how.installation->executable = scratch_.write("blender", "not a program").string();  // no execute bit
    EXPECT_EQ(fail_with(how), "启动 Blender 渲染失败：" + platform::errno_text(EACCES));
    EXPECT_FALSE(fs::exists(job_path()));
    EXPECT_EQ(stored().render_preview_path, "");
}

TEST_F(BlenderItemRender, OutcomesOfTheRun) {
    const std::string noise = "EGL error\n\n";
    const struct {
        std::string mode, out, err, message;
    } cases[] = {
        // A marker on standard output with exit 0 fails the item with the script's reason alone.
        {"stdout+stderr", "VANTOREL_RENDER_ERROR: 模型文件中没有可见的物体。\n", noise + "last words\n",
         "模型文件中没有可见的物体。"},
        {"stdout", "Saved\nVANTOREL_RENDER_ERROR: no camera\n", "", "no camera"},
        // A marker on standard error fails the item whatever the exit code, even with a file; the
        // last marker line of standard error is the reason.
        {"write+stdout+stderr", "VANTOREL_RENDER_ERROR: other\n",
         noise + "VANTOREL_RENDER_ERROR: first\r\nVANTOREL_RENDER_ERROR: engine \n", "engine"},
        // A marker without a reason: Blender's last lines explain the run.
        {"stderr", "", "Traceback\nVANTOREL_RENDER_ERROR:  \n", "Traceback VANTOREL_RENDER_ERROR:"},
        {"", "", "", "Blender 未生成预览图"},
        {"exit=3", "", "", "Blender 渲染失败，退出码：exit code: 3"},
        {"write+exit=1", "", " \n", "Blender 渲染失败，退出码：exit code: 1"},
    };
    for (const auto& c : cases) {
        fake_.mode(c.mode);
        fake_.standard_output(c.out);
        fake_.standard_error(c.err);
        EXPECT_EQ(fail_with(run()), c.message) << c.mode;
        EXPECT_FALSE(fs::exists(job_path())) << c.mode;
        EXPECT_EQ(stored().render_preview_path, "") << c.mode;
        fs::remove(active_ / "models" / "chair.preview.jpg");
    }
}

TEST_F(BlenderItemRender, AnEarlierPreviewIsNotThisRunsOutput) {
    const auto preview = ScratchDir::write_at(active_ / "models" / "chair.preview.jpg", "earlier render");
    fake_.mode("");
    EXPECT_EQ(fail_with(run()), "Blender 未生成预览图");
    EXPECT_EQ(ScratchDir::read(preview), "earlier render");
    EXPECT_FALSE(fs::exists(active_ / "models" / "chair.preview-thumb.jpg"));
}

TEST_F(BlenderItemRender, StopAndTimeLimitEndTheRun) {
    fake_.mode("sleep");
    std::jthread stopper([&] {
        if (fake_.wait_for_pid()) preview::render_stop_flag().store(true);
    });
    EXPECT_EQ(fail_with(run()), "渲染已停止");
    stopper.join();
    auto pid = fake_.wait_for_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(FakeBlender::gone(*pid));
    EXPECT_FALSE(fs::exists(job_path()));

    preview::render_stop_flag().store(false);
    fs::remove(fake_.record_dir() / "pid");
    auto how = run();
    how.time_limit = std::chrono::milliseconds(1000);
    EXPECT_EQ(fail_with(how), "Blender 渲染超过 30 分钟仍未结束，已终止。");
    // On a loaded machine the limit can end the fake before it has recorded its pid; when it
    // has, the process must be gone.
    if (pid = fake_.wait_for_pid(); pid) {
        EXPECT_TRUE(FakeBlender::gone(*pid));
    }
    EXPECT_FALSE(fs::exists(job_path()));
}

// ---------------------------------------------------------------------------------------------
// The real Blender

// The fixture .blend files, made once per run by a script run in Blender.
class RealBlenderRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        blender_ = test::blender_on_path();
        if (!blender_) return;
        fixtures_ = new ScratchDir();
        test::ConfigSandbox isolated;  // Blender reads and writes no user configuration
        isolated.env().set("XDG_CACHE_HOME", (isolated.root() / "cache").string());
        isolated.env().set("XDG_DATA_HOME", (isolated.root() / "data").string());
        const auto script = fs::path(VANTOREL_TEST_FIXTURES) / "blender" / "make_render_fixtures.py";
        const auto made = preview::run_blender_render_process(
            preview::blender_process_launch(*blender_, {"--background", "--factory-startup", "--disable-autoexec",
                                                       "--python", script.string(), "--", fixtures_->root().string()}),
            std::chrono::minutes(3));
        made_ = made && made->exit_code == 0 && fs::exists(fixtures_->root() / "nodes.blend");
        if (!made_ && made) std::cerr << made->standard_output << made->standard_error;
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    void SetUp() override {
        if (!blender_) GTEST_SKIP() << "no blender on PATH";
        ASSERT_TRUE(made_) << "the fixture script failed";
        preview::install_render_record_access();
        preview::render_stop_flag().store(false);
        sandbox_.config().env().set("XDG_CACHE_HOME", (sandbox_.config().root() / "cache").string());
        sandbox_.config().env().set("XDG_DATA_HOME", (sandbox_.config().root() / "data").string());
        sandbox_.make_shared();
    }

    // Copies the fixture into the workspace's library folder and records it.
    LocalResourceFile add(const std::string& id, const std::string& fixture, const std::string& kind,
                          const std::string& datablock = "") {
        const auto file = active_ / "assets" / (id + ".blend");
        fs::create_directories(file.parent_path());
        fs::copy_file(fixtures_->root() / fixture, file);
        auto record = make_record(id, kind == "model" ? "模型" : "材质", kind);
        record.file_path = file.string();
        record.blend_path = file.string();
        record.datablock = datablock;
        write_records(active_, {record});
        return record;
    }
    preview::BlenderRenderRun run(const std::string& engine) const {
        auto options = default_render_options();
        options.engine = engine;
        options.resolution = 256;
        return {.workspace = "blender",
                .options = options,
                .installation = BlenderInstallation{"3.4.1", blender_->string(), ""},
                .time_limit = std::chrono::minutes(5),
                .now_seconds = {}};
    }
    std::expected<void, std::string> render(const std::string& id, const std::string& engine) {
        ResourceRenderQueueItem item;
        item.resource_id = id;
        return preview::render_item_in_blender(item, run(engine));
    }
    LocalResourceFile stored(const std::string& id) const { return *library::read_resource_record(active_, id); }
    // A model file of another format, recorded by its file path alone.
    void add_model_file(const std::string& id, const std::string& fixture) {
        const auto file = active_ / "models" / (id + fs::path(fixture).extension().string());
        fs::create_directories(file.parent_path());
        fs::copy_file(fixtures_->root() / fixture, file);
        auto record = make_record(id, "模型", "model");
        record.file_path = file.string();
        write_records(active_, {record});
    }
    // A marked object asset of a .blend file, as the import records one.
    void add_object_asset(const std::string& id, const std::string& fixture, const std::string& name) {
        auto record = add(id, fixture, "model", name);
        BlenderLibraryAsset asset;
        asset.name = name;
        asset.kind = "objects";
        record.blender_asset = asset;
        write_records(active_, {record});
    }

    static inline std::optional<fs::path> blender_;
    static inline ScratchDir* fixtures_ = nullptr;
    static inline bool made_ = false;
    LibrarySandbox sandbox_{"blender"};
    fs::path active_ = sandbox_.make_workspace("blender");
};

// The Blender processes that are children of this test, by their program file.
std::vector<pid_t> blender_children(const fs::path& program) {
    std::vector<pid_t> found;
    std::error_code ec;
    const auto wanted = fs::canonical(program, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid() || state == "Z") continue;
        std::error_code link_error;
        if (fs::read_symlink(entry.path() / "exe", link_error) == wanted) found.push_back(std::stoi(name));
    }
    return found;
}

// A queue of the one model `id` started in the blender workspace with the detected Blender (the
// real one, found as detection finds it); the claimed store, or the start's message. Undone by
// forget_queue_blender.
std::expected<ResourceRenderQueueStore, std::string> start_model_queue(platform::AppHandle& app, const fs::path& blender,
                                                                      const std::string& id, const std::string& engine) {
    dcc::BlenderSearchPlaces places;
    places.programs = {blender};
    dcc::set_blender_search_places(places);
    (void)dcc::cached_blender_installations(true);
    if (auto saved = preview::save_render_queue_store(test::queue_lock(), *preview::render_queue_path_for_workspace("blender"),
                                                      test::queue_of({test::queue_item(id, "pending", "model")}));
        !saved)
        return std::unexpected(saved.error());
    ResourceRenderOptions options = default_render_options();
    options.engine = engine;
    options.resolution = 256;
    return preview::start_render_queue_run(app, "blender", options);
}

void forget_queue_blender() {
    dcc::set_blender_search_places(std::nullopt);
    (void)dcc::cached_blender_installations(true);
}

// A model rendered through the queue by Debian's Blender as detection finds it: the run's
// options name its real version, and the item ends "completed" with its preview.
TEST_F(RealBlenderRender, AModelRendersThroughTheQueueWithTheDetectedBlender) {
    add("chair", "model.blend", "model");
    auto shell = platform::headless::HeadlessShell::create(1);
    const auto claimed = start_model_queue(*shell, *blender_, "chair", "workbench");
    ASSERT_TRUE(claimed) << claimed.error();
    if (*blender_ == "/usr/bin/blender") {
        EXPECT_EQ(claimed->options.blender_version, "3.4");
    }
    EXPECT_TRUE(test::wait_for_render_run_end(std::chrono::seconds(180)));
    const auto done = *preview::load_workspace_render_queue("blender");
    EXPECT_EQ(test::item_view(done), std::vector<std::string>{"chair:completed:chair:模型预览已替换"});
    EXPECT_TRUE(is_jpeg(stored("chair").render_preview_path));
    shell->shutdown();
    forget_queue_blender();
}

// The program exits while the queue renders a model in the real Blender: the exit stops the run
// before it returns, so that no Blender of it is left, its job file is gone and the model waits
// "pending" with the message it had.
TEST_F(RealBlenderRender, AnExitDuringARenderLeavesNoBlenderAndThePendingItem) {
    add("crate", "model.blend", "model");
    auto shell = platform::headless::HeadlessShell::create(1);
    const auto claimed = start_model_queue(*shell, *blender_, "crate", "eevee");
    ASSERT_TRUE(claimed) << claimed.error();

    // Blender is held still once it runs, so the exit surely meets it rendering.
    const fs::path jobs = active_ / "temp" / "render-previews";
    std::vector<pid_t> running;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((running = blender_children(*blender_)).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(running.size(), 1u);
    // Through a pidfd: the render's own thread reaps Blender, should it have ended already.
    ASSERT_TRUE(test::signal_recorded(running[0], fs::canonical(*blender_).string(), SIGSTOP));
    const auto job_files = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(jobs, ec))
            if (entry.path().filename().string().starts_with("job-")) found.push_back(entry.path());
        return found;
    };
    EXPECT_EQ(job_files().size(), 1u);

    preview::stop_render_run_at_exit(std::chrono::seconds(30));
    EXPECT_FALSE(test::render_run_recorded());
    EXPECT_TRUE(blender_children(*blender_).empty());
    EXPECT_TRUE(FakeBlender::gone(running[0]));
    EXPECT_TRUE(job_files().empty());
    const auto after = *preview::load_workspace_render_queue("blender");
    EXPECT_EQ(test::item_view(after), std::vector<std::string>{"crate:pending:crate:正在打开模型并加载第一个相机"});
    EXPECT_FALSE(after.running);
    EXPECT_EQ(after.owner_pid, 0u);

    preview::render_exit_flag().store(false);
    shell->shutdown();
    forget_queue_blender();
}

TEST_F(RealBlenderRender, ModelWithWorkbenchAndEevee) {
    for (const std::string engine : {"workbench", "eevee"}) {
        const auto id = "cube-" + engine;
        add(id, "model.blend", "model");
        const auto rendered = render(id, engine);
        ASSERT_TRUE(rendered) << engine << ": " << rendered.error();
        const auto preview = active_ / "assets" / (id + ".preview.jpg");
        const auto thumbnail = active_ / "assets" / (id + ".preview-thumb.jpg");
        EXPECT_TRUE(is_jpeg(preview)) << engine;
        EXPECT_TRUE(is_jpeg(thumbnail)) << engine;
        EXPECT_EQ(stored(id).render_preview_path, preview.string());
        EXPECT_EQ(stored(id).render_thumbnail_path, thumbnail.string());
    }
}

TEST_F(RealBlenderRender, LinkedModelGoesToTheRenderCache) {
    auto record = add("linked", "model.blend", "model");
    record.import_mode = "link";
    write_records(active_, {record});
    const auto rendered = render("linked", "workbench");
    ASSERT_TRUE(rendered) << rendered.error();
    const auto folder = active_ / "temp" / "render-previews";
    const auto key = base::bytes_sha256_hex("linked");
    EXPECT_TRUE(is_jpeg(folder / (key + "-preview.jpg")));
    EXPECT_TRUE(is_jpeg(folder / (key + "-thumb.jpg")));
    EXPECT_EQ(stored("linked").render_preview_path, (folder / (key + "-preview.jpg")).string());
    EXPECT_EQ(ScratchDir::names_in(active_ / "assets"), (std::set<std::string>{"linked.blend"}));
}

TEST_F(RealBlenderRender, MaterialAndGeometryNodesInTheScriptsOwnScene) {
    add("wood", "material.blend", "material", "Wood");
    add("twist", "nodes.blend", "geometry_node", "Twist Nodes");
    for (const std::string id : {"wood", "twist"}) {
        const auto rendered = render(id, "workbench");
        ASSERT_TRUE(rendered) << id << ": " << rendered.error();
        EXPECT_TRUE(is_jpeg(active_ / "assets" / (id + ".preview.jpg"))) << id;
        EXPECT_EQ(stored(id).render_preview_path, (active_ / "assets" / (id + ".preview.jpg")).string());
    }
}

TEST_F(RealBlenderRender, ScriptFailuresCarryTheReason) {
    add("cube", "model.blend", "model");
    const auto vray = render("cube", "vray");
    ASSERT_FALSE(vray);
    EXPECT_EQ(vray.error(), "V-Ray 不是 Blender 的渲染引擎，请选择 eevee 或 workbench。");

    add("nothing", "material.blend", "material", "Marble");
    const auto missing = render("nothing", "workbench");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "文件中找不到数据块：Marble");
    EXPECT_EQ(stored("nothing").render_preview_path, "");
}

}  // namespace

namespace {

using test::jpeg_grey_variance;
constexpr double readable_variance = test::readable_picture_variance;

TEST_F(RealBlenderRender, ModelsWithoutCameraOrLightAreFramedAndLit) {
    add_object_asset("monkey-asset", "asset-no-camera.blend", "Monkey");
    add_model_file("monkey-fbx", "monkey.fbx");
    add_model_file("monkey-obj", "monkey.obj");
    add_model_file("monkey-gltf", "monkey.gltf");
    const struct {
        std::string id, engine, folder;
    } cases[] = {
        {"monkey-asset", "eevee", "assets"}, {"monkey-fbx", "eevee", "models"},
        {"monkey-obj", "workbench", "models"}, {"monkey-gltf", "eevee", "models"},
    };
    for (const auto& c : cases) {
        const auto rendered = render(c.id, c.engine);
        ASSERT_TRUE(rendered) << c.id << ": " << rendered.error();
        const auto preview = active_ / c.folder / (c.id + ".preview.jpg");
        ASSERT_TRUE(is_jpeg(preview)) << c.id;
        EXPECT_GT(jpeg_grey_variance(preview), readable_variance) << c.id;
        EXPECT_EQ(stored(c.id).render_preview_path, preview.string()) << c.id;
        EXPECT_TRUE(is_jpeg(active_ / c.folder / (c.id + ".preview-thumb.jpg"))) << c.id;
    }
    // Workbench frames the marked asset as well.
    add_object_asset("monkey-bench", "asset-no-camera.blend", "Monkey");
    ASSERT_TRUE(render("monkey-bench", "workbench"));
    EXPECT_GT(jpeg_grey_variance(active_ / "assets" / "monkey-bench.preview.jpg"), readable_variance);
}

// The same model files enqueued as the window enqueues them and rendered by a started queue run:
// each ends done, and its record holds a readable render preview.
TEST_F(RealBlenderRender, EnqueuedModelFilesEndDoneWithReadablePreviews) {
    const std::vector<std::string> ids{"queued-fbx", "queued-obj", "queued-gltf"};
    add_model_file(ids[0], "monkey.fbx");
    add_model_file(ids[1], "monkey.obj");
    add_model_file(ids[2], "monkey.gltf");
    dcc::BlenderSearchPlaces places;
    places.programs = {*blender_};
    dcc::set_blender_search_places(places);
    (void)dcc::cached_blender_installations(true);
    const auto queued = preview::enqueue_resource_renders("blender", ids);
    ASSERT_TRUE(queued) << queued.error();
    auto options = default_render_options();
    options.engine = "workbench";
    options.resolution = 256;
    auto shell = platform::headless::HeadlessShell::create(1);
    const auto claimed = preview::start_render_queue_run(*shell, "blender", options);
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_TRUE(test::wait_for_render_run_end(std::chrono::seconds(300)));
    const auto done = *preview::load_workspace_render_queue("blender");
    ASSERT_EQ(done.items.size(), ids.size());
    for (const auto& item : done.items) {
        EXPECT_EQ(item.status, "completed") << item.resource_id << ": " << item.message;
        const auto preview = stored(item.resource_id).render_preview_path;
        ASSERT_TRUE(is_jpeg(preview)) << item.resource_id;
        EXPECT_GT(jpeg_grey_variance(preview), readable_variance) << item.resource_id;
    }
    shell->shutdown();
    forget_queue_blender();
}

TEST_F(RealBlenderRender, AModelThatShowsNothingFailsWithTheReason) {
    add_object_asset("marker", "nothing-visible.blend", "Marker");
    const auto rendered = render("marker", "workbench");
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error(), "模型文件中没有可见的物体。");
    EXPECT_EQ(stored("marker").render_preview_path, "");

    const auto broken = active_ / "models" / "broken.fbx";
    fs::create_directories(broken.parent_path());
    ScratchDir::write_at(broken, "Kaydara FBX Binary  \0 but nothing after it");
    auto record = make_record("broken", "模型", "model");
    record.file_path = broken.string();
    write_records(active_, {record});
    const auto imported = render("broken", "workbench");
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().starts_with("无法导入模型文件：")) << imported.error();
}

}  // namespace
