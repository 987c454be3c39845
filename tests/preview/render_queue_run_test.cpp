#include "preview/render_queue_start.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_start.hpp"
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/max_installations.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process_launch.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/render_queue_runner.hpp"
#include "preview/render_signals.hpp"
#include "support/config_sandbox.hpp"
#include "support/held_queue_lock.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"
#include "support/render_run_wait.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using test::item_view;
using test::queue_item;
using test::queue_of;

namespace {

constexpr std::uint64_t kNow = 1'900'000'000;
const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void clear_run_state() {
    preview::render_stop_flag().store(false);
    preview::render_pause_flag().store(false);
    if (auto record = preview::active_render_workspace().lock()) **record = std::nullopt;
}

// Recording stand-ins for the three kinds of work.
struct FakeWork {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<ResourceRenderOptions> options;
    std::function<void(const ResourceRenderQueueItem&)> during_single;
    std::function<preview::MaxCycleOutcome(preview::RenderRunState&)> max_cycle;
    std::string fail_id;

    preview::RenderQueueWork work() {
        return {
            .max_cycle = [this](platform::AppHandle&, preview::RenderRunState& state, const MaxInstallation&,
                                const ResourceRenderOptions&) {
                note("max");
                return max_cycle ? max_cycle(state) : preview::MaxCycleOutcome::unhandled();
            },
            .render_item = [this](const ResourceRenderQueueItem& item,
                                  const preview::BlenderRenderRun& run) -> std::expected<void, std::string> {
                note("single:" + item.resource_id, &run.options);
                if (during_single) during_single(item);
                if (item.resource_id == fail_id) return std::unexpected(std::string("渲染失败"));
                return {};
            },
            .image_batch = [this](ResourceRenderQueueStore& store, std::span<const std::string> ids,
                                  const preview::ImagePreviewRun&) -> std::expected<bool, std::string> {
                std::string call = "batch:";
                for (const auto& id : ids) call += id + ",";
                note(call);
                for (auto& item : store.items)
                    for (const auto& id : ids)
                        if (item.resource_id == id) {
                            item.status = "completed";
                            item.message = "预览已生成";
                        }
                return false;
            },
        };
    }
    void note(std::string call, const ResourceRenderOptions* used = nullptr) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        if (used) options.push_back(*used);
    }
};

class RenderQueueRun : public testing::Test {
protected:
    RenderQueueRun() {
        clear_run_state();
        dcc::set_blender_search_places(dcc::BlenderSearchPlaces{});
        (void)dcc::cached_blender_installations(true);  // no Blender from here on
        sandbox_.make_workspace("blender");
        sandbox_.make_workspace("max");
    }
    ~RenderQueueRun() override {
        shell_->shutdown();
        clear_run_state();
        dcc::set_library_access_gate(nullptr);
        dcc::set_blender_search_places(std::nullopt);
    }

    static void write_queue(std::string_view workspace, const ResourceRenderQueueStore& store) {
        const auto path = preview::render_queue_path_for_workspace(workspace).value();
        fs::create_directories(path.parent_path());
        ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), path, store).has_value());
    }
    static std::string queue_bytes(std::string_view workspace) {
        const auto path = preview::render_queue_path_for_workspace(workspace).value();
        return fs::exists(path) ? read_text(path) : std::string();
    }
    static ResourceRenderQueueStore read_queue(std::string_view workspace) {
        return preview::load_workspace_render_queue(workspace).value();
    }
    // A claimed queue, as the start leaves it, run synchronously.
    void run(std::string_view workspace, std::vector<ResourceRenderQueueItem> items,
             std::optional<MaxInstallation> max = std::nullopt) {
        auto store = queue_of(std::move(items), true);
        store.owner_pid = kSelf;
        write_queue(workspace, store);
        preview::RenderRunInputs inputs{std::string(workspace), store.options, std::nullopt, std::move(max)};
        const auto work = fake_.work();
        preview::run_render_queue(*shell_, inputs, work);
    }
    std::vector<nlohmann::json> payloads() const {
        std::vector<nlohmann::json> out;
        for (const auto& event : shell_->events())
            if (event.name == "resource-render-progress") out.push_back(nlohmann::json::parse(event.payload));
        return out;
    }

    test::LibrarySandbox sandbox_{"blender"};
    std::shared_ptr<platform::headless::HeadlessShell> shell_ = platform::headless::HeadlessShell::create(1);
    preview::ScopedRenderQueueClock clock_{kNow};
    FakeWork fake_;
};

ResourceRenderQueueItem with_message(ResourceRenderQueueItem item, std::string message) {
    item.message = std::move(message);
    return item;
}

}  // namespace

// Starts refused before anything is written: the record of a run, a migration, another
// workspace, nothing pending, and a required Blender that is not there.
TEST_F(RenderQueueRun, StartRefusals) {
    const auto before = queue_of({queue_item("a", "completed", "texture"), queue_item("b", "failed", "model")});
    write_queue("blender", before);
    const std::string bytes = queue_bytes("blender");

    EXPECT_EQ(preview::start_render_queue_run(*shell_, "blender", {}).error(), "渲染队列没有等待中的资源");
    EXPECT_FALSE(test::render_run_recorded());

    write_queue("blender", queue_of({queue_item("m", "pending", " model ")}));
    EXPECT_EQ(preview::start_render_queue_run(*shell_, "blender", {}).error(),
              "未检测到可用于渲染的 Blender。请先在设置中检测 Blender。");
    EXPECT_FALSE(test::render_run_recorded());
    EXPECT_FALSE(read_queue("blender").running);

    write_queue("blender", before);
    if (auto record = preview::active_render_workspace().lock())
        **record = preview::ActiveRenderRun{sandbox_.workspace_dir("max"), "max"};
    EXPECT_EQ(preview::start_render_queue_run(*shell_, "blender", {}).error(), "渲染队列正在执行");
    EXPECT_EQ(queue_bytes("blender"), bytes);
    clear_run_state();

    EXPECT_EQ(preview::start_render_queue_run(*shell_, "max", {}).error(),
              "管理器已切换，请在当前管理器中重新打开渲染队列。");
    EXPECT_EQ(preview::start_render_queue_run(*shell_, "maya", {}).error(),
              "渲染队列仅支持 Blender 和 3ds Max 管理器。");
    EXPECT_FALSE(test::render_run_recorded());

    dcc::set_library_access_gate([]() -> std::expected<dcc::LibraryAccessHold, std::string> {
        return std::unexpected(std::string("资料目录正在迁移，请完成后重试。"));
    });
    EXPECT_EQ(preview::start_render_queue_run(*shell_, "blender", {}).error(), "资料目录正在迁移，请完成后重试。");
    EXPECT_EQ(queue_bytes("blender"), bytes);

    EXPECT_EXIT(
        {
            dcc::set_library_access_gate(nullptr);
            preview::active_render_workspace().poison_for_test();
            auto answer = preview::start_render_queue_run(*shell_, "blender", {});
            std::_Exit(!answer && answer.error() == "渲染队列状态不可用" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A file a crashed program left running starts normally: its "rendering" item is pending again
// with no message and is then rendered, under the options the claim saved.
TEST_F(RenderQueueRun, StartAfterACrashClaimsAndRuns) {
    auto left = queue_of({with_message(queue_item("t", "rendering", "texture"), "正在生成资源预览图"),
                          queue_item("h", "pending", "hdr")},
                         true);
    left.owner_pid = 0x7ffffff0;
    left.paused = left.pause_requested = true;
    write_queue("blender", left);
    preview::ScopedRenderQueueWork scoped(fake_.work());

    ResourceRenderOptions requested;
    requested.resolution = 5000;
    requested.idle_mode = true;
    requested.blender_version = " 4.1 ";
    auto claimed = preview::start_render_queue_run(*shell_, "blender", requested);
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    EXPECT_EQ(item_view(*claimed), (std::vector<std::string>{"t:pending:t:", "h:pending:h:"}));
    EXPECT_EQ(claimed->items[0].updated_at, 1u);
    EXPECT_TRUE(claimed->running);
    EXPECT_FALSE(claimed->paused || claimed->pause_requested || claimed->stop_requested);
    EXPECT_TRUE(claimed->idle_mode);
    EXPECT_EQ(claimed->owner_pid, kSelf);
    EXPECT_EQ(claimed->options.resolution, 1280u);
    EXPECT_EQ(claimed->options.blender_version, "4.1");

    ASSERT_TRUE(test::wait_for_render_run_end());
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"batch:t,h,"}));
    const auto done = read_queue("blender");
    EXPECT_EQ(item_view(done), (std::vector<std::string>{"t:completed:t:预览已生成", "h:completed:h:预览已生成"}));
    EXPECT_FALSE(done.running || done.idle_mode);
    EXPECT_EQ(done.owner_pid, 0u);
    EXPECT_EQ(done.options.resolution, 1280u);
}

// In the max workspace, only a pending material needs 3ds Max; an optional choice falls back
// from a missing request to the first usable installation.
TEST_F(RenderQueueRun, MaxStartsWithoutOrWithAFallbackInstallation) {
    sandbox_.set_active_workspace("max");
    preview::ScopedRenderQueueWork scoped(fake_.work());
    auto& env = sandbox_.config().env();
    const fs::path programs = sandbox_.library_root().parent_path() / "programs";
    env.set("ProgramFiles", (programs / "none").string());
    (void)dcc::cached_max_installations(true);

    write_queue("max", queue_of({queue_item("h", "pending", "hdr")}));
    ASSERT_TRUE(preview::start_render_queue_run(*shell_, "max", {}).has_value());
    ASSERT_TRUE(test::wait_for_render_run_end());
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"batch:h,"}));

    write_queue("max", queue_of({queue_item("m", "pending", "material")}));
    EXPECT_FALSE(preview::start_render_queue_run(*shell_, "max", {}).has_value());
    EXPECT_FALSE(test::render_run_recorded());

    const fs::path exe = programs / "Autodesk" / "3ds Max 2024" / "3dsmax.exe";
    fs::create_directories(exe.parent_path());
    test::ConfigSandbox::write(exe, "");
    env.set("ProgramFiles", programs.string());
    (void)dcc::cached_max_installations(true);
    write_queue("max", queue_of({queue_item("h", "pending", "hdr")}));
    ResourceRenderOptions requested;
    requested.max_executable = "/nowhere/3ds Max 2020/3dsmax.exe";
    auto claimed = preview::start_render_queue_run(*shell_, "max", requested);
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    EXPECT_EQ(claimed->options.max_executable, exe.string());
    ASSERT_TRUE(test::wait_for_render_run_end());
    EXPECT_EQ(fake_.calls.back(), "max");
}

TEST(RenderOptions, EffectiveOptionsPerWorkspace) {
    struct Case {
        std::string workspace;
        std::uint32_t resolution;
        std::string format, background, engine;
        std::uint32_t want_resolution;
        std::string want_format, want_background, want_engine;
    };
    const std::vector<Case> cases = {
        {"max", 700, "PNG", "White", "Workbench", 1024, "png", "white", "eevee"},
        {"blender", 700, "PNG", "White", "Workbench", 700, "png", "transparent", "eevee"},
        {"max", 512, "webp", "transparent", "workbench", 512, "png", "transparent", "workbench"},
        {"max", 2048, "jpg", "white", "vray", 2048, "png", "white", "vray"},
        {"blender", 100, "webp", "white", "vray", 256, "jpg", "transparent", "vray"},
        {"blender", 5000, "png", "", "cycles", 1280, "png", "transparent", "eevee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.workspace + " " + std::to_string(c.resolution));
        ResourceRenderOptions requested;
        requested.resolution = c.resolution;
        requested.preview_format = c.format;
        requested.preview_background = c.background;
        requested.engine = c.engine;
        requested.idle_mode = true;
        const auto options = preview::effective_render_options(c.workspace, requested, "", "");
        EXPECT_EQ(options.resolution, c.want_resolution);
        EXPECT_EQ(options.preview_format, c.want_format);
        EXPECT_EQ(options.preview_background, c.want_background);
        EXPECT_EQ(options.engine, c.want_engine);
        EXPECT_TRUE(options.idle_mode);
    }
    ResourceRenderOptions requested;
    requested.blender_version = " 3.6 ";
    requested.max_executable = " C:/3ds Max 2024/3dsmax.exe ";
    auto options = preview::effective_render_options("max", requested, "", "");
    EXPECT_EQ(options.blender_version, "3.6");
    EXPECT_EQ(options.max_executable, "C:/3ds Max 2024/3dsmax.exe");
    options = preview::effective_render_options("max", requested, "4.1", "/p/3ds Max 2025/3dsmax.exe");
    EXPECT_EQ(options.blender_version, "4.1");
    EXPECT_EQ(options.max_executable, "/p/3ds Max 2025/3dsmax.exe");
    options = preview::effective_render_options("blender", requested, "4.1", "/p/3ds Max 2025/3dsmax.exe");
    EXPECT_EQ(options.max_executable, "C:/3ds Max 2024/3dsmax.exe");
}

// Only a stopped run is looked at; its owner counts as gone unless it is this process with a
// recorded run, or a live process of this same program.
// At start-up a run that a crashed program left "running" in either workspace is finished.
TEST_F(RenderQueueRun, StartUpFinishesRunsLeftByAProgramThatIsGone) {
    clear_run_state();
    for (const std::string workspace : {"max", "blender"}) {
        auto store = queue_of({queue_item("r", "rendering", "material"), queue_item("p", "pending")}, true);
        store.owner_pid = 0x7ffffff0;
        store.owner_start_time = 12;
        ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), *preview::render_queue_path_for_workspace(workspace), store));
    }
    preview::reconcile_render_queues_at_start();
    for (const std::string workspace : {"max", "blender"}) {
        SCOPED_TRACE(workspace);
        const auto store = *preview::load_workspace_render_queue(workspace);
        EXPECT_EQ(item_view(store), (std::vector<std::string>{"r:pending:r:已停止，可重新开始", "p:pending:p:"}));
        EXPECT_FALSE(store.running);
        EXPECT_EQ(store.owner_pid, 0u);
        EXPECT_EQ(store.owner_start_time, 0u);
    }
}

TEST_F(RenderQueueRun, ReconcileFinishesStoppedRunsWhoseOwnerHasGone) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[1]);
        char byte;
        (void)::read(ready[0], &byte, 1);  // until the parent closes its end
        std::_Exit(0);
    }
    ::close(ready[0]);
    auto unrelated = platform::start_process({"/bin/sleep", {"30"}, platform::ChildOutput::Discard, std::nullopt});
    ASSERT_TRUE(unrelated.has_value());

    struct Case {
        std::string name;
        bool stop_requested;
        std::uint32_t owner;
        bool recorded;
        bool finished;
        std::uint64_t owner_start_time = 0;
    };
    const auto child_start = platform::process_start_ticks(child).value();
    const std::vector<Case> cases = {
        {"forked child at its recorded start", true, static_cast<std::uint32_t>(child), false, false, child_start},
        {"another process under the child's id", true, static_cast<std::uint32_t>(child), false, true, child_start + 7},
        {"an unrelated process at its recorded start", true, static_cast<std::uint32_t>(unrelated->process.pid()), false,
         false, platform::process_start_ticks(unrelated->process.pid()).value()},
        {"not stopped", false, 0, false, false},
        {"own pid with a run", true, kSelf, true, false},
        {"own pid without a run", true, kSelf, false, true},
        {"pid 0", true, 0, false, true},
        {"dead pid", true, 0x7ffffff0, false, true},
        {"forked child", true, static_cast<std::uint32_t>(child), false, false},
        {"unrelated process", true, static_cast<std::uint32_t>(unrelated->process.pid()), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_run_state();
        if (c.recorded)
            if (auto record = preview::active_render_workspace().lock())
                **record = preview::ActiveRenderRun{sandbox_.active_dir(), "blender"};
        auto store = queue_of({queue_item("r", "rendering", "model"), queue_item("p", "pending")}, true);
        store.stop_requested = c.stop_requested;
        store.pause_requested = store.idle_mode = true;
        store.owner_pid = c.owner;
        store.owner_start_time = c.owner_start_time;
        const auto before = store;
        preview::reconcile_render_queue_owner(test::queue_lock(), store);
        if (!c.finished) {
            EXPECT_EQ(serialize_resource_render_queue_store(store), serialize_resource_render_queue_store(before));
            continue;
        }
        EXPECT_EQ(item_view(store), (std::vector<std::string>{"r:pending:r:已停止，可重新开始", "p:pending:p:"}));
        EXPECT_EQ(store.items[0].updated_at, kNow);
        EXPECT_FALSE(store.running || store.paused || store.pause_requested || store.stop_requested || store.idle_mode);
        EXPECT_EQ(store.owner_pid, 0u);
    }
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    platform::kill_process_tree(unrelated->process);
    (void)platform::wait_for_exit(unrelated->process);
}

// Image items go in batches of at most 24, passing over items of other statuses and stopping at
// a pending item of another kind; every other item is rendered alone.
TEST_F(RenderQueueRun, CyclesBatchImagesAndRenderOthersAlone) {
    run("blender", {queue_item("t1", "pending", "texture"), queue_item("d", "completed", "texture"),
                    queue_item("h", "pending", " hdr "), queue_item("m", "pending", "model"),
                    queue_item("t2", "pending", "texture"), queue_item("x", "pending", "material")});
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"batch:t1,h,", "single:m", "batch:t2,", "single:x"}));
    const auto done = read_queue("blender");
    EXPECT_EQ(done.items[3].message, "模型预览已替换");
    EXPECT_EQ(done.items[5].message, "预览已生成");
    EXPECT_FALSE(done.running);
    EXPECT_EQ(done.owner_pid, 0u);

    fake_.calls.clear();
    std::vector<ResourceRenderQueueItem> textures;
    for (int i = 0; i < 25; ++i) textures.push_back(queue_item("t" + std::to_string(i), "pending", "texture"));
    run("blender", textures);
    ASSERT_EQ(fake_.calls.size(), 2u);
    EXPECT_EQ(std::ranges::count(fake_.calls[0], ','), 24);
    EXPECT_EQ(fake_.calls[1], "batch:t24,");
}

// What the file says while an item renders alone, and how a failure is recorded.
TEST_F(RenderQueueRun, SingleItemMessagesAndResults) {
    struct Case {
        std::string workspace, kind, rendering_message;
    };
    for (const Case& c : std::vector<Case>{{"blender", "model", "正在打开模型并加载第一个相机"},
                                           {"blender", " model", "正在启动 Blender 预设场景"},
                                           {"blender", "geometry_node", "正在启动 Blender 预设场景"},
                                           {"max", "material", "正在启动静默 3ds Max 材质预览场景"}}) {
        SCOPED_TRACE(c.workspace + c.kind);
        sandbox_.set_active_workspace(c.workspace);
        std::string seen;
        fake_.during_single = [&](const ResourceRenderQueueItem& item) {
            if (item.resource_id == "a") seen = read_queue(c.workspace).items[0].message;
        };
        fake_.fail_id = "f";
        run(c.workspace, {queue_item("a", "pending", c.kind), queue_item("f", "pending", c.kind)});
        EXPECT_EQ(seen, c.rendering_message);
        const auto done = read_queue(c.workspace);
        EXPECT_EQ(done.items[1].status, "failed");
        EXPECT_EQ(done.items[1].message, "渲染失败");
        EXPECT_EQ(done.items[0].status, "completed");
    }
}

// Requests and removals that arrive while an item renders alone.
TEST_F(RenderQueueRun, StopPauseAndRemovalDuringASingleItem) {
    // A pause lets the item finish and records its result; then the queue is paused.
    fake_.during_single = [](const ResourceRenderQueueItem&) { preview::render_pause_flag().store(true); };
    run("blender", {queue_item("a", "pending", "model"), queue_item("b", "pending", "model")});
    auto file = read_queue("blender");
    EXPECT_EQ(item_view(file), (std::vector<std::string>{"a:completed:a:模型预览已替换", "b:pending:b:"}));
    EXPECT_TRUE(file.paused);
    EXPECT_FALSE(file.running || file.pause_requested);
    EXPECT_EQ(file.owner_pid, 0u);
    EXPECT_EQ(fake_.calls.size(), 1u);

    // A stop asked through the file puts the item back at once and ends the run.
    fake_.calls.clear();
    fake_.during_single = [](const ResourceRenderQueueItem&) {
        auto lock = test::queue_lock();
        const auto path = preview::render_queue_path_for_workspace("blender").value();
        auto store = preview::load_render_queue_store(lock, path, "blender").value();
        store.stop_requested = true;
        ASSERT_TRUE(preview::save_render_queue_store(lock, path, store).has_value());
    };
    run("blender", {queue_item("a", "pending", "model"), queue_item("b", "pending", "model")});
    file = read_queue("blender");
    EXPECT_EQ(item_view(file), (std::vector<std::string>{"a:pending:a:已停止，可重新开始", "b:pending:b:"}));
    EXPECT_FALSE(file.running || file.paused || file.pause_requested || file.stop_requested || file.idle_mode);
    EXPECT_EQ(fake_.calls.size(), 1u);

    // An item removed meanwhile loses its result; the run goes on.
    fake_.calls.clear();
    fake_.during_single = [](const ResourceRenderQueueItem& item) {
        if (item.resource_id != "a") return;
        auto lock = test::queue_lock();
        const auto path = preview::render_queue_path_for_workspace("blender").value();
        auto store = preview::load_render_queue_store(lock, path, "blender").value();
        std::erase_if(store.items, [](const auto& i) { return i.resource_id == "a"; });
        ASSERT_TRUE(preview::save_render_queue_store(lock, path, store).has_value());
    };
    run("blender", {queue_item("a", "pending", "model"), queue_item("b", "pending", "model")});
    EXPECT_EQ(item_view(read_queue("blender")), (std::vector<std::string>{"b:completed:b:模型预览已替换"}));
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"single:a", "single:b"}));
}

// A stop asked between items ends the run at the next cycle; a stale "rendering" item goes back.
TEST_F(RenderQueueRun, StopBetweenItemsEndsAtTheNextCycle) {
    preview::render_stop_flag().store(true);
    run("blender", {queue_item("r", "rendering", "texture"), queue_item("a", "pending", "model")});
    const auto file = read_queue("blender");
    EXPECT_EQ(item_view(file), (std::vector<std::string>{"r:pending:r:已停止，可重新开始", "a:pending:a:"}));
    EXPECT_FALSE(file.running || file.paused || file.pause_requested || file.stop_requested || file.idle_mode);
    EXPECT_TRUE(fake_.calls.empty());
    ASSERT_FALSE(payloads().empty());
    EXPECT_FALSE(payloads().back().at("running").get<bool>());
}

// A 3ds Max cycle that fails as a whole fails the first pending item and clears the run.
TEST_F(RenderQueueRun, FailureEndMarksTheFirstPendingItem) {
    sandbox_.set_active_workspace("max");
    fake_.max_cycle = [](preview::RenderRunState&) { return preview::MaxCycleOutcome::fail("场景不可用"); };
    run("max", {queue_item("c", "completed"), queue_item("m", "pending"), queue_item("n", "pending")},
        MaxInstallation{"2024", "/p/3dsmax.exe"});
    const auto file = read_queue("max");
    EXPECT_EQ(item_view(file),
              (std::vector<std::string>{"c:completed:c:", "m:failed:m:场景不可用", "n:pending:n:"}));
    EXPECT_FALSE(file.running || file.idle_mode);
    EXPECT_EQ(file.owner_pid, 0u);
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"max"}));
}

// A queue file damaged between cycles ends the run with its message; the file stays as it is.
TEST_F(RenderQueueRun, DamagedFileEndsTheRunUntouched) {
    const auto path = preview::render_queue_path_for_workspace("blender").value();
    fake_.during_single = [&](const ResourceRenderQueueItem&) { test::ConfigSandbox::write(path, "{\"items\": ["); };
    testing::internal::CaptureStderr();
    run("blender", {queue_item("a", "pending", "model"), queue_item("b", "pending", "model")});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("resource-render-queue.json"), std::string::npos) << err;
    EXPECT_EQ(read_text(path), "{\"items\": [");
    EXPECT_EQ(fake_.calls.size(), 1u);
}

// The events of a run carry only changed items in queue order, and the last one reports the end.
TEST_F(RenderQueueRun, ProgressEventsCarryChangedItems) {
    run("blender", {queue_item("d", "completed", "texture"), queue_item("a", "pending", "model"),
                    queue_item("t", "pending", "texture")});
    const auto events = payloads();
    ASSERT_GE(events.size(), 3u);
    for (const auto& event : events) {
        EXPECT_EQ(event.at("workspace"), "blender");
        for (const auto& item : event.at("items")) EXPECT_NE(item.at("resourceId"), "d");
    }
    EXPECT_EQ(events[0].at("items").size(), 1u);
    EXPECT_EQ(events[0].at("items")[0].at("status"), "rendering");
    EXPECT_FALSE(events.back().at("running").get<bool>());
}

// A started run's events, timed as the shell sends them: each carries only changed items, in
// queue order; an unforced event (here: one of textures only while running) never follows the
// one before within 500 ms, and what it held back goes out with a later event.
TEST_F(RenderQueueRun, StartedRunHoldsBackUnforcedEvents) {
    std::mutex mutex;
    std::vector<std::pair<std::chrono::steady_clock::time_point, nlohmann::json>> sent;
    shell_->set_event_listener([&](const platform::headless::EmittedEvent& event) {
        if (event.name != "resource-render-progress") return;
        std::lock_guard lock(mutex);
        sent.emplace_back(std::chrono::steady_clock::now(), nlohmann::json::parse(event.payload));
    });
    std::vector<ResourceRenderQueueItem> items;
    std::vector<std::string> order;
    for (int i = 0; i < 30; ++i) {
        items.push_back(queue_item("t" + std::to_string(10 + i), "pending", "texture"));
        order.push_back(items.back().resource_id);
    }
    items.push_back(queue_item("m", "pending", "video"));  // rendered alone
    order.push_back("m");
    write_queue("blender", queue_of(items));
    // The second image batch takes longer than the event period, as a slow render would.
    auto work = fake_.work();
    work.image_batch = [batch = work.image_batch, calls = 0](ResourceRenderQueueStore& store,
                                                            std::span<const std::string> ids,
                                                            const preview::ImagePreviewRun& run) mutable {
        if (++calls == 2) std::this_thread::sleep_for(preview::render_progress_interval + std::chrono::milliseconds(100));
        return batch(store, ids, run);
    };
    preview::ScopedRenderQueueWork scoped(std::move(work));
    ASSERT_TRUE(preview::start_render_queue_run(*shell_, "blender", {}).has_value());
    ASSERT_TRUE(test::wait_for_render_run_end());

    std::lock_guard lock(mutex);
    ASSERT_GE(sent.size(), 4u);
    std::map<std::string, std::string> last_status;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [at, payload] = sent[i];
        std::ptrdiff_t previous = -1;
        bool only_textures = true;
        for (const auto& item : payload.at("items")) {
            const auto id = item.at("resourceId").get<std::string>();
            const auto position = std::ranges::find(order, id) - order.begin();
            EXPECT_GT(position, previous) << id;
            previous = position;
            only_textures = only_textures && id != "m";
            last_status[id] = item.at("status").get<std::string>();
        }
        if (i > 0 && only_textures && payload.at("running").get<bool>()) {
            EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at - sent[i - 1].first).count(),
                      preview::render_progress_interval.count());
        }
    }
    // The first event: the first batch of 24 starts.
    const auto& first = sent[0].second.at("items");
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first[0].at("status"), "rendering");
    EXPECT_EQ(first[0].at("message"), "正在生成资源预览图");
    // Nothing held back was lost: every item's last word is its result, and the run's end is told.
    EXPECT_EQ(last_status.size(), order.size());
    for (const auto& [id, status] : last_status) {
        EXPECT_EQ(status, "completed") << id;
    }
    EXPECT_EQ(sent.back().second.at("items").size(), 0u);
    EXPECT_FALSE(sent.back().second.at("running").get<bool>());
}

// A result that cannot be written ends the run with the message printed and the batch left
// "rendering" in the file; the next start puts it back to "pending" and renders it.
TEST_F(RenderQueueRun, PersistFailureLeavesTheItemForTheNextStart) {
    std::atomic<bool> failing{false};
    base::ScopedFileFaults faults({.rename = [&](const fs::path&, const fs::path& to) {
                                       return failing.load() && to.filename() == "resource-render-queue.json"
                                                  ? std::make_error_code(std::errc::io_error)
                                                  : std::error_code();
                                   },
                                   .write_capacity = {},
                                   .fsync = {}});
    // The batch's result is the first write that fails.
    auto work = fake_.work();
    work.image_batch = [&, batch = work.image_batch](ResourceRenderQueueStore& store, std::span<const std::string> ids,
                                                     const preview::ImagePreviewRun& run) {
        failing.store(true);
        return batch(store, ids, run);
    };
    auto store = queue_of({queue_item("t", "pending", "texture"), queue_item("b", "pending", "video")}, true);
    store.owner_pid = kSelf;
    write_queue("blender", store);
    testing::internal::CaptureStderr();
    preview::run_render_queue(*shell_, {"blender", store.options, std::nullopt, std::nullopt}, work);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("原子替换渲染队列失败："), std::string::npos) << err;
    auto file = read_queue("blender");
    EXPECT_EQ(item_view(file), (std::vector<std::string>{"t:rendering:t:正在生成资源预览图", "b:pending:b:"}));
    EXPECT_TRUE(file.running);
    EXPECT_EQ(file.owner_pid, kSelf);
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"batch:t,"}));

    failing.store(false);
    fake_.calls.clear();
    preview::ScopedRenderQueueWork scoped(fake_.work());
    ResourceRenderOptions requested;
    requested.resolution = 100;
    auto claimed = preview::start_render_queue_run(*shell_, "blender", requested);
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    EXPECT_EQ(item_view(*claimed)[0], "t:pending:t:");
    ASSERT_TRUE(test::wait_for_render_run_end());
    EXPECT_EQ(fake_.calls, (std::vector<std::string>{"batch:t,", "single:b"}));
    ASSERT_EQ(fake_.options.size(), 1u);  // the runner renders with the options the claim saved
    EXPECT_EQ(fake_.options[0].resolution, 256u);
    file = read_queue("blender");
    EXPECT_EQ(item_view(file), (std::vector<std::string>{"t:completed:t:预览已生成", "b:completed:b:预览已生成"}));
    EXPECT_FALSE(file.running);
}
