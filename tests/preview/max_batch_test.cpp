/*
 * Tests 3ds Max material previews from the window rectangle up to a complete queue run, with a
 * fake 3ds Max started in place of the real program. The first tests call the rectangle and
 * placement functions alone. The fixture then puts items into both the queue file and the runner's
 * copy, runs a cycle, and compares item states, the file, the sent events and what the fake
 * recorded about its start. Tests that act during a session run the cycle on a second thread and
 * watch the queue file. The stop and pause flags are process-wide, so the fixture resets them
 * before and after a test.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/process_outcome.hpp"
#include "base/renderer_ids.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/max_installations.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/unicode_text.hpp"
#include "preview/blender_render.hpp"
#include "preview/files/image_library.hpp"
#include "preview/files/preview_paths.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/max_batch_cycle.hpp"
#include "preview/max_batch_session.hpp"
#include "preview/max_material_job.hpp"
#include "preview/max_preview_scene.hpp"
#include "preview/render_diagnostics.hpp"
#include "preview/render_outputs.hpp"
#include "preview/render_queue_start.hpp"
#include "preview/render_signals.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"
#include "support/render_run_wait.hpp"
#include "support/scratch_dir.hpp"
#include "support/signal_recorded.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using preview::MaxCycleOutcome;
using test::queue_item;
using test::ScratchDir;

namespace {

// Exact texts the cycle leaves on an item it can't render. The first says that model previews are
// gone and only V-Ray or Corona materials are supported; the second says that the renderer was not
// recognised.
const std::string model_message = "3ds Max 模型渲染预览功能已移除，只支持 V-Ray 或 Corona 材质预览。";
const std::string unknown_message = "无法识别材质使用的渲染器。请先将材质归入 V-Ray 或 Corona 分类，再重新渲染。";

// ---- window rectangle and placement (no 3ds Max needed) -----------------------------------------

platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
    platform::Monitor m;
    m.rect = {x, y, w, h};
    return m;
}

// The window sits 18 pixels from the top and right edges of the monitor: for 2560 wide and a 600
// wide window, x is 2560 - 600 - 18 = 1942. Width and height shrink with the monitor but are
// capped, here at 600 and 520.
TEST(MaxWindowRect, Table) {
    // The odd rows hold the limits. Without a monitor a fixed rectangle is used. A width of
    // 3,000,000,000 gives x = 1302, the same as a 1920 wide monitor (1920 - 600 - 18). A 40 by 30
    // monitor still gets a height of 1, and positions near INT32_MAX stop there instead of
    // wrapping to negative values.
    const struct {
        std::optional<platform::Monitor> monitor;
        platform::Rect expected;
    } cases[] = {
        {monitor(0, 0, 2560, 1440), {1942, 18, 600, 520}},
        {monitor(0, 0, 1280, 720), {725, 18, 537, 360}},
        {monitor(1920, -200, 1280, 720), {2645, -182, 537, 360}},
        {std::nullopt, {640, 36, 560, 420}},
        {monitor(0, 0, 3'000'000'000u, 1080), {1302, 18, 600, 496}},
        {monitor(0, 0, 40, 30), {14, 18, 8, 1}},
        {monitor(INT32_MAX - 10, INT32_MAX - 5, 1920, 1080), {INT32_MAX, INT32_MAX, 600, 496}},
    };
    // The message prints 0 as the monitor width for the row without a monitor, because there is no
    // rectangle to read.
    for (const auto& c : cases) {
        const auto rect = preview::max_window_rect(c.monitor);
        EXPECT_EQ(rect, c.expected) << (c.monitor ? c.monitor->rect.width : 0) << " -> " << rect.x << "," << rect.y
                                    << " " << rect.width << "x" << rect.height;
    }
}

// The finder is passed in as a callback, so no real window is needed: it returns nothing twice and
// then the handle 77. The handle must turn up in both recorded operations.
TEST(MaxWindowPlacement, FoundAtTheThirdTryShownAndMovedOnce) {
    auto shell = platform::headless::HeadlessShell::create(1);
    shell->set_monitors({monitor(0, 0, 2560, 1440)});
    int tries = 0;
    preview::place_max_window(*shell, 4242, [&tries](platform::AppHandle&, std::uint32_t pid) -> std::optional<std::uint64_t> {
        EXPECT_EQ(pid, 4242u);
        return ++tries == 3 ? std::optional<std::uint64_t>(77) : std::nullopt;
    });
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(shell->foreign_window_operations(),
              (std::vector<std::string>{"show_without_activating 77", "place 77 1942,18 600x520"}));
    // Waiting happens only between tries, so three tries make two sleeps and a window that is
    // found is handled without a further delay.
    EXPECT_EQ(shell->sleeps().size(), 2u);
    shell->shutdown();
}

// A finder that never succeeds must not keep the caller waiting forever: the search ends after 100
// calls and no window operation is made.
TEST(MaxWindowPlacement, GivesUpAfterOneHundredTries) {
    auto shell = platform::headless::HeadlessShell::create(1);
    int tries = 0;
    preview::place_max_window(*shell, 1, [&tries](platform::AppHandle&, std::uint32_t) -> std::optional<std::uint64_t> {
        ++tries;
        return std::nullopt;
    });
    EXPECT_EQ(tries, 100);
    EXPECT_TRUE(shell->foreign_window_operations().empty());
    shell->shutdown();
}

// ---- the cycle and the session with the fake 3ds Max ------------------------------------------

std::string first_line_with(const std::string& text, std::string_view start) {
    // Walks the text line by line and compares only the beginning of a line, so a match in the
    // middle doesn't count. The result has no newline, a last line without one is still checked,
    // and an empty string means that nothing matched.
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.starts_with(start)) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// Decodes the PNG and looks for an alpha value other than 255. An image without four channels
// counts as opaque. A file that can't be opened also returns false but adds a test failure, so a
// check for "no transparency" can't pass on a broken file.
bool has_transparency(const fs::path& png) {
    const std::string bytes = ScratchDir::read(png);
    auto library = preview::image_library().value();
    auto reader = library->open_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!reader) ADD_FAILURE() << reader.error();
    if (!reader || (*reader)->format().channels != 4) return false;
    const auto& format = (*reader)->format();
    // The cast comes first so that the whole product is computed as size_t. The buffer holds four
    // bytes per pixel.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(format.width) * format.height * 4);
    EXPECT_TRUE((*reader)->read_u8(4, pixels.data()));
    // Alpha is the fourth byte of a pixel, so the loop visits the offsets 3, 7, 11 and so on.
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        if (pixels[i] != 255) return true;
    return false;
}

// Gives a test its own library, a fake 3ds Max and record callbacks that work on maps instead of
// real storage. A typical test builds items with material() or other(), hands them to queue(),
// picks the fake's behaviour with batch(), calls cycle() and then checks item(), queue_file(),
// stored_ or fake_record().
class Fake3dsMaxBatch : public testing::Test {
protected:
    Fake3dsMaxBatch() {
        sandbox_.make_workspace("max");
        executable_ = test::install_fake_3dsmax(sandbox_.library_root().parent_path() / "programs" / "3ds Max 2024");
        // The version is more than a label: together with the executable path it decides the name
        // of the 3ds Max profile folder.
        installation_ = {"2024", executable_.string()};
        env_.set("FAKE_MAX_RECORD", (sandbox_.library_root().parent_path() / "fake-record.json").string());
        // The fake copies these variables into its record under "environment". The first session
        // test compares that object as a whole, so this list and the expected object there have to
        // change together.
        env_.set("FAKE_MAX_RECORD_ENV",
                 "VANTOREL_PREVIEW_JOB_SCRIPT,ADSK_3DSMAX_APPDATA_DIR,ADSK_3DSMAX_USERSETTINGS_DIR,"
                 "ADSK_3DSMAX_STARTUPSCRIPTS_ADDON_DIR,ADSK_3DSMAX_SAFE_SCENE,VANTOREL_PREVIEW_TEMPLATE_DIRECTORY,"
                 "VANTOREL_PREVIEW_PAUSE_FILE,VANTOREL_PREVIEW_SESSION_RESULT");
        env_.set("FAKE_MAX_SCENARIO", "");
        env_.set("FAKE_MAX_BATCH", "");
        // The callbacks capture this, so they must not stay installed longer than the fixture
        // lives. The destructor replaces them with an empty set before the members are destroyed.
        preview::install_render_record_access({
            .find_record = [this](std::string_view id) -> std::expected<LocalResourceFile, std::string> {
                const auto found = records_.find(std::string(id));
                if (found == records_.end()) return std::unexpected(std::string("none"));
                return found->second;
            },
            .store_previews = [this](const LocalResourceFile& record, const fs::path& thumbnail,
                                     const fs::path& preview) -> std::expected<void, std::string> {
                // Keeps only the two paths, under the resource id. A test that cares about the
                // images has to look at the files behind them.
                stored_[record.resource_id] = {thumbnail, preview};
                return {};
            },
            .store_generated_previews = {},
            .renderer_key = [](const LocalResourceFile& record) {
                // A renderer name that can't be normalised becomes an empty key.
                return base::normalize_renderer_id(record.renderer).value_or("");
            },
        });
        // Both flags are shared by the whole process, so a value left behind by another test would
        // end the first cycle early.
        preview::render_stop_flag() = false;
        preview::render_pause_flag() = false;
        prepare_scene();
    }
    ~Fake3dsMaxBatch() override {
        preview::install_render_record_access({});
        preview::render_stop_flag() = false;
        preview::render_pause_flag() = false;
        shell_->shutdown();
    }

    // Templates for every renderer and the HDR, so that no download happens.
    void prepare_scene() {
        // Tests change this folder later: one removes a template to force a download, another
        // swaps a script file for a link.
        templates_ = preview::max_preview_scene_dir();
        for (const auto& renderer : preview::max_preview_renderers)
            ScratchDir::write_at(templates_ / std::string(renderer.template_name), "max scene");
        ScratchDir::write_at(templates_ / "assets" / std::string(preview::scene_hdr_name), "exr");
    }

    // A material file with its record; `link` keeps its previews in the render cache.
    ResourceRenderQueueItem material(const std::string& id, const std::string& renderer = "corona",
                                     const std::string& extension = "mat", bool link = false) {
        // The file lies in a folder of its own named after the id, so previews written beside one
        // material don't mix with those of another.
        const fs::path file = sandbox_.workspace_dir("max") / "materials" / id / (id + "." + extension);
        ScratchDir::write_at(file, "material " + id);
        LocalResourceFile record;
        record.resource_id = id;
        record.title = id;
        record.asset_type = "material";
        record.renderer = renderer;
        record.file_path = file.string();
        record.import_mode = link ? "link" : "managed";
        // The cycle finds the record through find_record under the same id as the item. Building
        // the same id again replaces the record, which lets the table test reuse "a" and "b" for
        // each row.
        records_[id] = record;
        auto item = queue_item(id, "pending", "material", id);
        item.renderer = renderer;
        return item;
    }
    // Makes an item that is not a material, such as a model or an HDR. The file path is filled in
    // but no file is written.
    ResourceRenderQueueItem other(const std::string& id, const std::string& kind) {
        LocalResourceFile record;
        record.resource_id = id;
        record.title = id;
        record.asset_type = kind;
        record.file_path = (sandbox_.workspace_dir("max") / (id + ".fbx")).string();
        records_[id] = record;
        return queue_item(id, "pending", kind, id);
    }

    // The queue file and the runner's copy both hold the items, as at the start of a run.
    void queue(std::vector<ResourceRenderQueueItem> items) {
        // Replaces the working copy as a whole, so references obtained from item() before this
        // call are no longer valid. Records and stored previews of earlier items stay in their
        // maps.
        state_.working_copy = test::queue_of(std::move(items), true);
        write_queue_file(state_.working_copy);
    }
    void write_queue_file(const ResourceRenderQueueStore& store) {
        // Touches the file only. Tests use it alone to change the file behind a running cycle, or
        // to leave the loading of the queue to the run itself.
        ScratchDir::write_at(queue_path(), serialize_resource_render_queue_store(store));
    }
    fs::path queue_path() const { return preview::render_queue_path_for_workspace("max").value(); }
    ResourceRenderQueueStore queue_file() const {
        // value() throws when the store can't be loaded, so a test that damages the file on
        // purpose reads its bytes directly instead.
        return preview::load_render_queue_store(test::queue_lock(), queue_path(), "max").value();
    }
    const ResourceRenderQueueItem& item(const std::string& id) const {
        // Looks in the runner's copy, not in the file. While a cycle runs on another thread that
        // copy belongs to the cycle, so call this only after the thread has been joined. An
        // unknown id throws and fails the test.
        for (const auto& i : state_.working_copy.items)
            if (i.resource_id == id) return i;
        throw std::runtime_error("no item " + id);
    }

    MaxCycleOutcome cycle(ResourceRenderOptions options = {}, preview::MaxSessionTiming timing = {}) {
        // Zero means that the test has no wish, and 1024 is used. Other values pass through, such
        // as the 2048 of the script test.
        options.resolution = options.resolution == 0 ? 1024 : options.resolution;
        return preview::run_max_batch_cycle(*shell_, state_, installation_, options, timing);
    }
    // The words reach the fake through its environment, so they have to be set before the cycle
    // starts it. They stay in force for later cycles of the same test until they are replaced.
    void batch(const std::string& words) { env_.set("FAKE_MAX_BATCH", words); }
    // Describes a start of the fake: its arguments, working folder, environment and pid. The file
    // exists only once the fake has run, so tests that read it during a session first wait for a
    // rendering item.
    nlohmann::json fake_record() const {
        return nlohmann::json::parse(ScratchDir::read(sandbox_.library_root().parent_path() / "fake-record.json"));
    }
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        // The shell keeps its events in order for the whole test. To look at one cycle, note the
        // count before it and start from there.
        for (const auto& event : shell_->events())
            if (event.name == "resource-render-progress") out.push_back(nlohmann::json::parse(event.payload));
        return out;
    }
    std::vector<fs::path> job_folders() const {
        std::vector<fs::path> out;
        // A missing folder gives an empty list instead of an exception, which is the right answer
        // before the first session.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(base::workspace_temp_dir() / "render-previews", ignored))
            if (entry.path().filename().string().find("-batch-") != std::string::npos) out.push_back(entry.path());
        return out;
    }
    std::string log_path() const { return preview::max_preview_error_log_path().string(); }

    // Members are destroyed in reverse order, so the sandbox, declared first, goes last and its
    // folders outlast the members that refer to them.
    test::LibrarySandbox sandbox_{"max"};
    test::ScopedEnv env_;
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
    preview::RenderRunState state_;
    fs::path executable_;
    MaxInstallation installation_;
    fs::path templates_;
    std::map<std::string, LocalResourceFile> records_;
    std::map<std::string, std::pair<fs::path, fs::path>> stored_;
};

// Checks one good session from end to end: item states, the places of the previews, the way 3ds
// Max was started, and what remains on disk afterwards.
TEST_F(Fake3dsMaxBatch, ThreeCoronaMaterialsAreRenderedInstalledAndRecorded) {
    queue({material("a"), material("b"), material("c", "corona", "mat", true)});
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    for (const char* id : {"a", "b", "c"}) {
        EXPECT_EQ(item(id).status, "completed") << id;
        EXPECT_EQ(item(id).message, "Corona 高质量预览已生成");
    }
    EXPECT_EQ(test::item_view(queue_file()), test::item_view(state_.working_copy));
    // A managed material gets its previews beside its own file, while the linked "c" gets them in
    // the render cache, so the folder of a linked file is left alone.
    const auto beside = preview::sidecar_preview_paths(records_["a"].file_path, "png").value();
    EXPECT_EQ(stored_["a"], std::make_pair(beside.thumbnail, beside.preview));
    const auto cache = preview::render_preview_paths("c", "png");
    EXPECT_EQ(stored_["c"], std::make_pair(cache.thumbnail, cache.preview));
    EXPECT_TRUE(fs::is_regular_file(beside.thumbnail));
    EXPECT_TRUE(has_transparency(beside.preview));
    EXPECT_TRUE(fs::is_regular_file(cache.preview));

    // The start: arguments, variables and working folder.
    const auto record = fake_record();
    const auto arguments = record.at("arguments").get<std::vector<std::string>>();
    // The indexing below needs all nine arguments, so a different count ends the test here. Five
    // fixed switches come first, then the ini file, the template, "-mxs" and the script command.
    ASSERT_EQ(arguments.size(), 9u);
    const fs::path ini = arguments[5];
    const fs::path job_dir = ini.parent_path();
    EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + 5),
              (std::vector<std::string>{"-q", "-silent", "-safescene", "ON", "-i"}));
    EXPECT_EQ(ini.filename(), "3dsmax-material-preview.ini");
    EXPECT_EQ(arguments[6], (templates_ / "corona-material-preview-template.max").string());
    EXPECT_EQ(arguments[7], "-mxs");
    // The script path travels in an environment variable, so the command is the same for all jobs
    // and the path needs no quoting or escaping inside MaxScript.
    EXPECT_EQ(arguments[8],
              "fileIn ((dotNetClass \"System.Environment\").GetEnvironmentVariable \"VANTOREL_PREVIEW_JOB_SCRIPT\")");
    EXPECT_EQ(arguments[8].size(), 96u);
    EXPECT_EQ(record.at("cwd"), templates_.string());
    // The folder name is made of the first 16 hex digits of a hash over the path, a zero byte and
    // the version. The zero byte keeps the two parts apart, and std::string(1, '\0') is needed
    // because a plain "\0" literal would add nothing.
    const fs::path profile = base::workspace_temp_dir() / "material-preview-max-profile" /
                             ("max-" + base::bytes_sha256_hex(executable_.string() + std::string(1, '\0') + "2024").substr(0, 16));
    EXPECT_EQ(record.at("environment"),
              (nlohmann::json{{"VANTOREL_PREVIEW_JOB_SCRIPT", (job_dir / "corona-preview-jobs.ms").string()},
                              {"ADSK_3DSMAX_APPDATA_DIR", profile.string()},
                              {"ADSK_3DSMAX_USERSETTINGS_DIR", (profile / "User Settings").string()},
                              {"ADSK_3DSMAX_STARTUPSCRIPTS_ADDON_DIR", (profile / "empty-startup").string()},
                              {"ADSK_3DSMAX_SAFE_SCENE", "1"},
                              {"VANTOREL_PREVIEW_TEMPLATE_DIRECTORY", templates_.string()},
                              {"VANTOREL_PREVIEW_PAUSE_FILE", (job_dir / "pause.request").string()},
                              {"VANTOREL_PREVIEW_SESSION_RESULT", (job_dir / "session.result.txt").string()}}));
    EXPECT_TRUE(job_dir.filename().string().starts_with("corona-batch-"));
    EXPECT_EQ(job_dir.filename().string().size(), std::string("corona-batch-").size() + 16);
    // The job folder is gone, the profile stays with its two folders and is reused.
    EXPECT_FALSE(fs::exists(job_dir));
    EXPECT_TRUE(fs::is_directory(profile / "empty-startup"));
    EXPECT_TRUE(fs::is_directory(profile / "User Settings"));
    ScratchDir other_job;
    // Asks again with another job folder. The same profile must come back, because its name
    // depends on the installation and not on the job.
    auto again = preview::prepare_max_preview_profile(other_job.root(), installation_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->folder, profile);
    EXPECT_EQ(ScratchDir::read(again->ini),
              "[Directories]\r\nStartup Scripts=" + (profile / "empty-startup").string() +
                  "\r\nAdditional Startup Scripts=" + (profile / "empty-startup").string() + "\r\n");
}

TEST_F(Fake3dsMaxBatch, WhiteBackgroundLeavesNoTransparency) {
    queue({material("a")});
    ResourceRenderOptions options;
    // Written in capitals on purpose: the option has to work regardless of case.
    options.preview_background = "WHITE";
    EXPECT_EQ(cycle(options), MaxCycleOutcome::next());
    EXPECT_EQ(item("a").status, "completed");
    EXPECT_FALSE(has_transparency(stored_["a"].second));
}

// The first half shows that one failed entry doesn't end the session, as "b" is still rendered.
// The second half shows that a repeated start of an entry is reported to the listeners only once.
TEST_F(Fake3dsMaxBatch, EntryErrorIsTrimmedAndRunningTwiceSendsOneEvent) {
    queue({material("a"), material("b")});
    batch("error");
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("a").status, "failed");
    EXPECT_EQ(item("a").message, "reason");
    EXPECT_EQ(item("b").status, "completed");

    queue({material("c")});
    batch("twice");
    // Events of the first cycle are still in the list and contain "rendering" entries too, so
    // counting starts behind them.
    const auto before = events().size();
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    int rendering = 0;
    const auto all = events();
    for (std::size_t i = before; i < all.size(); ++i)
        for (const auto& changed : all[i].at("items"))
            if (changed.at("status") == "rendering") ++rendering;
    EXPECT_EQ(rendering, 1);
    EXPECT_EQ(item("c").status, "completed");
}

TEST_F(Fake3dsMaxBatch, HungSessionIsKilledWithItsTreeAndExplained) {
    queue({material("a"), material("b")});
    const auto child_file = sandbox_.library_root().parent_path() / "child.pid";
    env_.set("FAKE_MAX_CHILD_PID", child_file.string());
    batch("hang");
    // Much shorter times than the defaults, so that the hang is given up after seconds.
    EXPECT_EQ(cycle({}, {std::chrono::milliseconds(50), std::chrono::milliseconds(1500)}), MaxCycleOutcome::next());
    // Both items get this text, since the session ended without a result for either of them. It
    // carries the log path so that the user can find the details.
    const std::string expected = "Corona 批处理意外结束；诊断日志：" + log_path();
    EXPECT_EQ(item("a").status, "failed");
    EXPECT_EQ(item("a").message, expected);
    EXPECT_EQ(item("b").message, expected);
    EXPECT_EQ(first_line_with(ScratchDir::read(log_path()), "process_status"),
              "process_status=no exit status (terminated or timed out)");
    const pid_t child = std::stoi(ScratchDir::read(child_file));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Signal 0 sends nothing and only asks whether the process exists. A killed process still
    // exists until it has been reaped, so the test polls for up to ten seconds instead of asking
    // once.
    while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(child, 0), 0) << "the fake's child outlived it";
    EXPECT_TRUE(job_folders().empty());
}

// Each row ends the session in another way and names the start of the message expected on "b". The
// log path must follow in all rows, even when the reason came from the program's own output.
TEST_F(Fake3dsMaxBatch, FailedSessionsTable) {
    const std::string log = "；诊断日志：";
    const struct {
        const char* words;
        std::string message_start;
    } cases[] = {
        {"unfinished", "Corona 批处理意外结束" + log},
        {"session-error", " 模板场景无法打开" + log},  // the text after "ERROR:" as it stands
        {"crash", "fake crash: 内存不足"},
        {"utf16", "渲染器许可证错误"},
        {"gbk", "渲染器许可证错误"},
        {"close6", "3ds Max 的全局启动插件缺少 CloseMaxScript6 程序集"},
    };
    for (const auto& c : cases) {
        queue({material("a"), material("b")});
        batch(c.words);
        EXPECT_EQ(cycle(), MaxCycleOutcome::next()) << c.words;
        EXPECT_EQ(item("b").status, "failed") << c.words;
        EXPECT_TRUE(item("b").message.starts_with(c.message_start)) << c.words << ": " << item("b").message;
        EXPECT_NE(item("b").message.find(log + log_path()), std::string::npos) << item("b").message;
        // In this row the session breaks off after the first entry, and a result already reported
        // must survive. In the other rows "a" fails as well.
        if (std::string_view(c.words) == "unfinished") EXPECT_EQ(item("a").status, "completed");
        else EXPECT_EQ(item("a").status, "failed") << c.words;
    }
    // The fixed CloseMaxScript6 text and the log path are cut to 420 characters.
    EXPECT_EQ(item("b").message,
              platform::first_unicode_chars(
                  preview::max_session_failure_message(
                      preview::max_exit_failure_message(base::ProcessOutcome::exited_with(5),
                                                        "Begin resolve assembly CloseMaxScript6\nCannot resolve "
                                                        "assembly CloseMaxScript6\n",
                                                        ""),
                      "", "Corona") +
                      log + log_path(),
                  420));
}

// Runs a cycle on a thread of its own while the test acts on the session.
class CycleThread {
public:
    // The thread starts inside the constructor and writes to the members, so thread_ has to stay
    // the last member: declared earlier, it could set done_ before that member is initialised.
    explicit CycleThread(std::function<MaxCycleOutcome()> body)
        : thread_([this, body = std::move(body)] {
              outcome_ = body();
              done_ = true;
          }) {}
    MaxCycleOutcome join() {
        // The outcome is read only after the join, which makes the other thread's write visible.
        // Call this before the object is destroyed, because destroying a joinable std::thread
        // terminates the program.
        thread_.join();
        return outcome_;
    }
    bool done() const { return done_; }

private:
    MaxCycleOutcome outcome_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Waits (at most 20 s) until the queue file shows the item rendering.
bool wait_until_rendering(const std::function<ResourceRenderQueueStore()>& read, const std::string& id) {
    // Polls the file because the working copy is in use by the cycle thread. A timeout returns
    // false, so the caller can stop with a clear failure.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& i : read().items)
            if (i.resource_id == id && i.status == "rendering") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The flag is already set when the cycle begins, so the request is waiting while the first entry
// renders. That entry may finish, and the script leaves before the second.
TEST_F(Fake3dsMaxBatch, PauseIsWrittenOnceAndTheEntryInProgressReturns) {
    queue({material("a"), material("b")});
    batch("slow=1500");
    preview::render_pause_flag() = true;
    EXPECT_EQ(cycle(), MaxCycleOutcome::end());
    // The first entry was finished before the script left; the second never began.
    EXPECT_EQ(item("a").status, "completed");
    EXPECT_EQ(item("b").status, "pending");
    EXPECT_EQ(item("b").message, "");
    EXPECT_TRUE(state_.working_copy.paused);
    EXPECT_FALSE(state_.working_copy.running);
    // The cycle clears the flag once the pause is recorded in the queue; otherwise the next run
    // would pause straight away.
    EXPECT_FALSE(preview::render_pause_flag());
    EXPECT_TRUE(queue_file().paused);
    EXPECT_TRUE(job_folders().empty());
}

TEST_F(Fake3dsMaxBatch, PauseWhileAnEntryRendersPutsItBackPending) {
    queue({material("a"), material("b")});
    batch("slow=20000");
    CycleThread run([this] { return cycle(); });
    // From here on the cycle thread owns the working copy, so the checks go through the queue file
    // until join() returns.
    ASSERT_TRUE(wait_until_rendering([this] { return queue_file(); }, "a"));
    // The fake only leaves after an entry; a pause during a long entry is seen when 3ds Max is
    // closed: here the fake is ended from outside once the pause file is there.
    preview::render_pause_flag() = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<fs::path> folders;
    while (std::chrono::steady_clock::now() < until) {
        folders = job_folders();
        if (!folders.empty() && fs::exists(folders.front() / "pause.request")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(ScratchDir::read(folders.front() / "pause.request"), "pause");
    // The same kind of sudden end counts as a failure in the hang test. With a pause requested,
    // the entry goes back to pending with an empty message instead.
    ASSERT_TRUE(test::signal_recorded(fake_record().at("pid").get<pid_t>(), executable_.parent_path().string(), SIGKILL));
    EXPECT_EQ(run.join(), MaxCycleOutcome::end());
    EXPECT_EQ(item("a").status, "pending");
    EXPECT_EQ(item("a").message, "");
    EXPECT_EQ(item("b").status, "pending");
    EXPECT_TRUE(queue_file().paused);
}

TEST_F(Fake3dsMaxBatch, StopKillsTheSessionAtOnce) {
    queue({material("a"), material("b")});
    batch("slow=60000");
    CycleThread run([this] { return cycle(); });
    ASSERT_TRUE(wait_until_rendering([this] { return queue_file(); }, "a"));
    const auto started = std::chrono::steady_clock::now();
    preview::render_stop_flag() = true;
    EXPECT_EQ(run.join(), MaxCycleOutcome::end());
    // The entry is set to be slow enough that finishing within this limit shows the session was
    // cut short and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(item("a").status, "pending");
    // Only the entry in progress gets the note that it was stopped and can be started again. "b"
    // had not begun, so its message stays empty.
    EXPECT_EQ(item("a").message, "已停止，可重新开始");
    EXPECT_EQ(item("b").status, "pending");
    EXPECT_EQ(item("b").message, "");
    // No polling here: by the time the cycle returns, the process must be both dead and reaped, as
    // an unreaped one would still answer.
    EXPECT_EQ(::kill(fake_record().at("pid").get<pid_t>(), 0), -1);
    EXPECT_EQ(queue_file().items.front().message, "已停止，可重新开始");
}

TEST_F(Fake3dsMaxBatch, DamagedQueueFileEndsTheRunAndLeavesNoFakeBehind) {
    queue({material("a")});
    batch("slow=60000");
    CycleThread run([this] { return cycle(); });
    ASSERT_TRUE(wait_until_rendering([this] { return queue_file(); }, "a"));
    ScratchDir::write_at(queue_path(), "{ damaged");
    const auto outcome = run.join();
    EXPECT_EQ(outcome.kind, MaxCycleOutcome::Kind::fail_run);
    EXPECT_NE(outcome.failure.find(queue_path().filename().string()), std::string::npos) << outcome.failure;
    EXPECT_EQ(::kill(fake_record().at("pid").get<pid_t>(), 0), -1);
    // A file that couldn't be read is left as it was, so the run never replaces it with its own
    // copy.
    EXPECT_EQ(ScratchDir::read(queue_path()), "{ damaged");
}

TEST_F(Fake3dsMaxBatch, CancelledItemsOfTheSessionAreWrittenBack) {
    queue({material("a"), material("b")});
    batch("slow=1500");
    CycleThread run([this] { return cycle(); });
    ASSERT_TRUE(wait_until_rendering([this] { return queue_file(); }, "a"));
    // The session goes on with its own copy of the items, and its next writes bring both back into
    // the emptied file with their results.
    write_queue_file(test::queue_of({}));  // a cancel empties the file
    EXPECT_EQ(run.join(), MaxCycleOutcome::next());
    const auto file = queue_file();
    ASSERT_EQ(file.items.size(), 2u);
    EXPECT_EQ(file.items[0].status, "completed");
    EXPECT_EQ(file.items[1].status, "completed");
}

// ---- the cycle ----------------------------------------------------------------------------------

TEST_F(Fake3dsMaxBatch, ExecutableNameAndPresence) {
    queue({material("a")});
    const auto dir = sandbox_.library_root().parent_path() / "other";
    fs::create_directories(dir);
    fs::copy_file(executable_, dir / "3dsmax2024.exe");
    installation_.executable = (dir / "3dsmax2024.exe").string();
    // The wrong name is refused although the file exists and would run. The next case has the
    // right name but no file, which gives a different message.
    EXPECT_EQ(cycle(), MaxCycleOutcome::fail("材质预览只允许使用 3dsmax.exe 加载真实 .max 场景。"));
    installation_.executable = (dir / "missing" / "3dsmax.exe").string();
    EXPECT_EQ(cycle(), MaxCycleOutcome::fail("所选 3ds Max 可执行文件不可用。"));
    fs::copy_file(executable_, dir / "3DSMAX.EXE");
    // Spaces around the path are trimmed and the name is compared without regard to case. "a" can
    // still complete here because the two refused cycles left it pending.
    installation_.executable = "  " + (dir / "3DSMAX.EXE").string() + " ";
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("a").status, "completed");
}

TEST_F(Fake3dsMaxBatch, ModelFailsHdrIsLeftThenTheMaterialRenders) {
    // Takes three cycles. The first fails the model and asks for another round, the second reports
    // that the HDR is not its work, and the third renders the material once the HDR is out of the
    // way.
    queue({other("m", "model"), other("h", "hdr"), material("v", "vray", "vrmat")});
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("m").status, "failed");
    EXPECT_EQ(item("m").message, model_message);
    // Written back (the max queue's load leaves model items out, so the file is read as text).
    EXPECT_NE(ScratchDir::read(queue_path()).find(model_message), std::string::npos);
    EXPECT_EQ(cycle(), MaxCycleOutcome::unhandled());
    EXPECT_EQ(item("h").status, "pending");
    state_.working_copy.items[1].status = "completed";  // the runner's image batch took it
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("v").status, "completed");
    EXPECT_EQ(item("v").message, "V-Ray 高质量预览已生成");
}

TEST_F(Fake3dsMaxBatch, BatchesHoldOneRendererAndAtMostOneHundred) {
    std::vector<ResourceRenderQueueItem> items;
    // Ids run from m1000 to m1149, so the first batch of 100 ends at m1099 and m1100 is the first
    // item left waiting. The second cycle takes the other 50.
    for (int i = 0; i < 150; ++i) items.push_back(material("m" + std::to_string(1000 + i)));
    queue(items);
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    auto count = [this](const std::string& status) {
        return std::count_if(state_.working_copy.items.begin(), state_.working_copy.items.end(),
                             [&](const auto& i) { return i.status == status; });
    };
    EXPECT_EQ(count("completed"), 100);
    EXPECT_EQ(item("m1100").status, "pending");
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(count("completed"), 150);

    // The first pending item decides the renderer. "c2" joins the batch of "c1" although "v"
    // stands between them, and "v" waits for a later cycle.
    queue({material("c1"), material("v", "vray", "vrmat"), material("c2")});
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("c1").status, "completed");
    EXPECT_EQ(item("v").status, "pending");
    EXPECT_EQ(item("c2").status, "completed");
}

TEST_F(Fake3dsMaxBatch, ChangedSecondMaterialStaysPendingThenFails) {
    auto first = material("a");
    auto second = material("b");
    const fs::path file = records_["b"].file_path;
    // Stores the state of the file at queuing time, which is what the cycle compares with before
    // it renders.
    second.source_path = file.string();
    second.source_size = fs::file_size(file);
    second.source_modified_at = preview::file_modified_unix_seconds(file);
    queue({first, second});
    // The new text has 21 bytes instead of 10, so the size differs even if both writes fall into
    // the same second.
    ScratchDir::write_at(file, "changed after queuing");
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("a").status, "completed");
    EXPECT_EQ(item("b").status, "pending");
    // Now the changed item is the first in line and ends the run. In the first cycle it was only
    // left out, so that "a" could still be rendered.
    EXPECT_EQ(cycle(), MaxCycleOutcome::fail("资源在等待渲染期间发生变化，请重新加入渲染队列"));
}

// The extension and the recorded renderer decide together. "vrmat" gives vray even on a corona
// record, "vrscan" follows the record and falls back to vray, "mat" needs the record, and "fbx"
// gives nothing. "a.VRMAT" shows that case doesn't matter.
TEST_F(Fake3dsMaxBatch, RendererTable) {
    ScratchDir dir;
    const struct {
        const char* file;
        const char* renderer;
        const char* expected;
    } cases[] = {
        {"a.mtlx", "arnold", "arnold"}, {"a.mtlx", "corona", "corona"}, {"a.mtlx", "vray", "vray"},
        {"a.vrscan", "corona", "corona"}, {"a.vrscan", "", "vray"},     {"a.VRMAT", "corona", "vray"},
        {"a.mdl", "", "vray"},           {"a.ass", "corona", "arnold"}, {"a.mat", "", ""},
        {"a.mat", "vray", "vray"},       {"a.fbx", "corona", ""},
    };
    for (const auto& c : cases) {
        LocalResourceFile record;
        record.asset_type = "material";
        record.renderer = c.renderer;
        EXPECT_EQ(preview::max_material_preview_renderer(record, dir / c.file), c.expected) << c.file << " " << c.renderer;
    }
    // Arnold is recognised as a renderer but has no preview scene, so it has no index. That is why
    // the arnold material below fails with the message for an unknown renderer.
    EXPECT_EQ(preview::max_preview_renderer_index("arnold"), std::nullopt);
    EXPECT_EQ(preview::max_preview_renderer_index("d5"), 3u);

    queue({material("x", "arnold", "mtlx")});
    EXPECT_EQ(cycle(), MaxCycleOutcome::next());
    EXPECT_EQ(item("x").status, "failed");
    EXPECT_EQ(item("x").message, unknown_message);
}

TEST_F(Fake3dsMaxBatch, ScriptsNotReadyForTheResolutionEndTheRun) {
    ASSERT_TRUE(preview::install_max_preview_scripts(templates_));
    // Index 0 is Corona, the renderer of the material queued below.
    const fs::path script = preview::max_preview_resolution_script_path(templates_, 0, 2048);
    const fs::path copy = templates_ / "copy.mse";
    fs::copy_file(script, copy);
    fs::remove(script);
    fs::create_symlink(copy, script);  // same bytes, so it is not rewritten, but no plain file
    queue({material("a")});
    ResourceRenderOptions options;
    options.resolution = 2048;
    EXPECT_EQ(cycle(options), MaxCycleOutcome::fail("Corona 高质量预览场景安装不完整，已停止渲染。"));
    options.resolution = 1024;
    // The same folder works at 1024, so only the script for the requested resolution has to be in
    // order.
    EXPECT_EQ(cycle(options), MaxCycleOutcome::next());
}

TEST_F(Fake3dsMaxBatch, PauseDuringTheSceneDownload) {
    // With this template gone the cycle has to begin a download, and the pause set below takes
    // effect at that point, before a session starts.
    fs::remove(templates_ / "fstorm-material-preview-template.max");
    queue({material("f", "fstorm", "mat"), material("g")});
    preview::render_pause_flag() = true;
    EXPECT_EQ(cycle(), MaxCycleOutcome::end());
    EXPECT_EQ(item("f").status, "pending");
    EXPECT_EQ(item("f").message, "");
    EXPECT_TRUE(state_.working_copy.paused);
    EXPECT_TRUE(queue_file().paused);
    // The download note was shown for a while and then cleared from the item, so it can only be
    // found in the events.
    bool download_message_sent = false;
    for (const auto& event : events())
        for (const auto& changed : event.at("items"))
            if (changed.at("message") == "正在下载 3ds Max 材质预览场景模板（含对应渲染器与共享 HDR）")
                download_message_sent = true;
    EXPECT_TRUE(download_message_sent);
}

// ---- a whole run ----------------------------------------------------------------------------------

// Detection finds only the fake as the 3ds Max installation of ProgramFiles, and no Blender.
class Fake3dsMaxRun : public Fake3dsMaxBatch {
protected:
    Fake3dsMaxRun() {
        const fs::path programs = sandbox_.library_root().parent_path() / "installed";
        // A second copy of the fake, apart from the one the base class installed. A run that uses
        // this path must have found it by detection.
        detected_ = test::install_fake_3dsmax(programs / "Autodesk" / "3ds Max 2024");
        env_.set("ProgramFiles", programs.string());
        (void)dcc::cached_max_installations(true);
        dcc::set_blender_search_places(dcc::BlenderSearchPlaces{});
        (void)dcc::cached_blender_installations(true);
        if (auto record = preview::active_render_workspace().lock()) **record = std::nullopt;
    }
    ~Fake3dsMaxRun() override {
        // The search result is cached for the process, so ProgramFiles first points to a folder
        // without installations and the search is then repeated. This runs before the base
        // destructor and before env_ is destroyed.
        env_.set("ProgramFiles", (sandbox_.library_root().parent_path() / "none").string());
        (void)dcc::cached_max_installations(true);  // forgets the fake
        dcc::set_blender_search_places(std::nullopt);
        if (auto record = preview::active_render_workspace().lock()) **record = std::nullopt;
    }

    fs::path detected_;
};

// A max queue of two Corona materials started on the headless shell: one session renders both,
// their previews are recorded, and the run ends done with its record cleared.
TEST_F(Fake3dsMaxRun, TwoCoronaMaterialsEndCompleted) {
    // Only the file is written, because starting the run loads the queue from there.
    write_queue_file(test::queue_of({material("a"), material("b")}));
    auto claimed = preview::start_render_queue_run(*shell_, "max", {});
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    // The options passed in are empty, so the executable comes from detection and the resolution
    // from the default.
    EXPECT_EQ(claimed->options.max_executable, detected_.string());
    EXPECT_EQ(claimed->options.resolution, 1024u);

    // Results are read only after the run has ended, since it works in the background and fills
    // stored_ through the record callbacks.
    ASSERT_TRUE(test::wait_for_render_run_end(std::chrono::seconds(120)));

    const auto done = queue_file();
    EXPECT_EQ(test::item_view(done), (std::vector<std::string>{"a:completed:a:Corona 高质量预览已生成",
                                                               "b:completed:b:Corona 高质量预览已生成"}));
    EXPECT_FALSE(done.running || done.paused || done.idle_mode);
    // A finished run no longer claims the queue, so the next one can start.
    EXPECT_EQ(done.owner_pid, 0u);
    ASSERT_EQ(stored_.size(), 2u);
    for (const auto& [id, pair] : stored_) {
        EXPECT_TRUE(fs::is_regular_file(pair.first)) << id;
        EXPECT_TRUE(fs::is_regular_file(pair.second)) << id;
    }
    EXPECT_EQ(fake_record().at("arguments").at(6), (templates_ / "corona-material-preview-template.max").string());
    ASSERT_FALSE(events().empty());
    // The last event must report the end, otherwise a listener would go on showing the queue as
    // running.
    EXPECT_FALSE(events().back().at("running").get<bool>());
}

}  // namespace
