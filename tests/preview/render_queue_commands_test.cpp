// The render queue commands through the dispatcher, over a private library whose workspace and
// shared libraries hold real records.
#include "preview/render_queue_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "library/library_db_support.hpp"
#include "library/store/library_database.hpp"
#include "preview/files/preview_states.hpp"
#include "preview/files/render_queue_store.hpp"
#include "preview/register_commands.hpp"
#include "preview/render_queue_runner.hpp"
#include "preview/render_record_update.hpp"
#include "preview/render_signals.hpp"
#include "support/command_runner.hpp"
#include "support/held_queue_lock.hpp"
#include "support/invoke_program.hpp"
#include "support/library_records_fixture.hpp"
#include "support/library_sandbox.hpp"
#include "support/render_queue_items.hpp"
#include "support/render_run_wait.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace vantorel;
using Json = nlohmann::json;
using test::item_view;
using test::make_record;
using test::queue_item;
using test::queue_of;
using test::ScratchDir;

namespace {

// The fixture pins the queue clock to this second, so `updated_at` can be compared exactly.
constexpr std::uint64_t kCommandsNow = 1'900'000'000;
const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());
// Stands for an owner process that has ended. The number is far above the 4,194,304 limit that
// Linux puts on process ids, so no living process has it.
constexpr std::uint32_t kGonePid = 0x7ffffff0;
const std::string kStopped = "已停止，可重新开始";

// The commands that need no argument beyond the workspace. Tests that want all nine queue commands
// add the other three.
const std::vector<std::string> kWorkspaceCommands = {
    "list_resource_render_queue",  "clear_resource_render_queue", "clear_pending_resource_render_queue",
    "pause_resource_render_queue", "stop_resource_render_queue",  "cancel_resource_render_queue",
};

// The flags and the run record belong to the process, not to a test, so they have to be reset on
// both sides of each one. If the record's lock is poisoned, the record is left as it is.
void clear_run_state() {
    preview::render_stop_flag().store(false);
    preview::render_pause_flag().store(false);
    if (auto record = preview::active_render_workspace().lock()) **record = std::nullopt;
}

// The title is not set here, so expected texts such as "Title tex" rely on what make_record fills
// in.
LocalResourceFile resource(std::string id, std::string kind, std::string file, std::string renderer = "") {
    auto record = make_record(std::move(id), "", std::move(kind));
    record.file_path = std::move(file);
    record.renderer = std::move(renderer);
    return record;
}

// Arguments of every command: the workspace, and what else the command needs.
Json arguments(const std::string& command, const std::string& workspace) {
    Json args{{"workspace", workspace}};
    if (command == "enqueue_resource_renders") args["resourceIds"] = Json::array();
    // No queue in these tests holds "x": removing an id that is absent succeeds and changes
    // nothing.
    if (command == "remove_resource_render_queue_item") args["resourceId"] = "x";
    if (command == "start_resource_render_queue") args["options"] = Json::object();
    return args;
}

// Builds a library with records in both workspaces and in the shared folder, then sends commands
// through the dispatcher. Each check compares up to three things: the answer, the bytes of the
// queue file, and the process-wide flags. The helpers write and read the queue through the
// program's own store functions, so those bytes can be compared with a serialised store.
class RenderQueueCommands : public ::testing::Test {
protected:
    RenderQueueCommands() {
        clear_run_state();
        preview::install_render_record_access();
        sandbox_.make_workspace("blender");
        sandbox_.make_workspace("max");
        sandbox_.make_shared();
        // Five bytes and a fixed modification time, which the enqueue test expects to find again
        // in the queue item.
        source_ = ScratchDir::write_at(sandbox_.library_root() / "files" / "tex.png", "12345");
        struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
        ::utimensat(AT_FDCWD, source_.c_str(), times, 0);
        // The spaces around path, renderer and datablock are deliberate: a queue item must carry
        // them trimmed.
        auto texture = resource("tex", "texture", "  " + source_.string() + " ");
        texture.renderer = "  vray ";
        texture.datablock = " Mat ";
        // The file of "m" does not exist, "p" has a kind that cannot be queued, and "both" also
        // exists in the shared library, to show which record wins.
        test::write_records(sandbox_.workspace_dir("blender"),
                            {texture, resource("m", "model", "/gone/m.blend"), resource("g", "geometry_node", "/g.blend"),
                             resource("p", "plugin", "/p.zip"), resource("both", "hdr", "/w.hdr")});
        test::write_records(sandbox_.workspace_dir("max"),
                            {texture, resource("m", "model", "/gone/m.max"), resource("both", "hdr", "/w.hdr")});
        // Same id as in the two workspaces but another title, so an answer reveals its source.
        auto shared_both = resource("both", "hdr", "/s.hdr");
        shared_both.title = "Shared both";
        // Pairs of extension and renderer for the 3ds Max rules. The last two records share the
        // renderer "arnold" but differ in extension, and only the .vrscene one can be queued
        // there.
        test::write_records(sandbox_.shared_dir(),
                            {shared_both, resource("hdr", "hdr", "/h.exr"),
                             resource("mat_corona", "material", "/c.mat", "corona"),
                             resource("zip_vray", "material", "/v.zip", "vray"),
                             resource("mtlx_d5", "material", "/d.mtlx", "d5"),
                             resource("vrscene_arnold", "material", "/a.vrscene", "arnold"),
                             resource("mat_arnold", "material", "/a.mat", "arnold")});
    }
    ~RenderQueueCommands() override { clear_run_state(); }

    platform::Answer call(const std::string& command, Json args) const { return runner_.call(command, std::move(args)); }
    // The answered store; a failure fails the test.
    ResourceRenderQueueStore store_of(const std::string& command, Json args) const {
        const auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
        // Parsing "{}" after a failure lets the helper return a store, so the test goes on and
        // reports more than the first problem. EXPECT is used because ASSERT cannot leave a
        // function that returns a value.
        auto store = vantorel::json::from_text<ResourceRenderQueueStore>(answer.ok ? answer.text : "{}");
        EXPECT_TRUE(store.has_value());
        return store.value_or(ResourceRenderQueueStore{});
    }
    // The counterpart of store_of: it expects a refusal and returns its text. A success fails the
    // test and shows the answer.
    std::string message_of(const std::string& command, Json args) const {
        const auto answer = call(command, std::move(args));
        EXPECT_FALSE(answer.ok) << command << ": " << answer.text;
        return answer.text;
    }

    static fs::path queue_path(std::string_view workspace) {
        // value() throws for a workspace word that has no queue, so a mistyped word in a test does
        // not pass unnoticed.
        return preview::render_queue_path_for_workspace(workspace).value();
    }
    static void write_queue(std::string_view workspace, const ResourceRenderQueueStore& store) {
        // The folder may not exist yet, as no command has run when a test prepares its queue.
        fs::create_directories(queue_path(workspace).parent_path());
        ASSERT_TRUE(preview::save_render_queue_store(test::queue_lock(), queue_path(workspace), store).has_value());
    }
    static std::string queue_bytes(std::string_view workspace) {
        // A missing file reads as an empty string, so a comparison of before and after also
        // notices a file that was created.
        return fs::exists(queue_path(workspace)) ? ScratchDir::read(queue_path(workspace)) : std::string();
    }
    static ResourceRenderQueueStore read_queue(std::string_view workspace) {
        return preview::load_workspace_render_queue(workspace).value();
    }
    // Records a run for this workspace without starting a runner, which is enough to make this
    // process its owner for the commands. If the lock is poisoned nothing is recorded.
    void own_run(std::string_view workspace) {
        if (auto record = preview::active_render_workspace().lock())
            **record = preview::ActiveRenderRun{sandbox_.workspace_dir(workspace), std::string(workspace)};
    }

    // Declared first and so destroyed last: the runner and the pinned clock go before the library
    // folder they work on.
    test::LibrarySandbox sandbox_{"blender"};
    test::CommandRunner runner_{preview::register_commands};
    preview::ScopedRenderQueueClock clock_{kCommandsNow};
    fs::path source_;
};

}  // namespace

// Every command checks the workspace word; a damaged queue file is each one's answer and stays
// as it was; a poisoned queue lock is "渲染队列正在更新，请稍后重试。".
TEST_F(RenderQueueCommands, WorkspaceDamagedFileAndPoisonedLock) {
    std::vector<std::string> all = kWorkspaceCommands;
    all.insert(all.end(), {"enqueue_resource_renders", "remove_resource_render_queue_item",
                           "start_resource_render_queue"});
    // Valid JSON whose item lacks most of its fields. Such a file must be reported and not
    // replaced by an empty queue, which would lose the user's items.
    const std::string damaged = "{\"items\": [{\"resourceId\": \"a\"}]}";
    ScratchDir::write_at(queue_path("blender"), damaged);
    for (const auto& command : all) {
        SCOPED_TRACE(command);
        EXPECT_EQ(message_of(command, arguments(command, "comfyui")), "渲染队列仅支持 Blender 和 3ds Max 管理器。");
        // Compares the beginning alone; the parser's own detail follows the colon.
        const auto message = message_of(command, arguments(command, "blender"));
        EXPECT_TRUE(message.starts_with("渲染队列文件已损坏，已保留原文件且未覆盖（" + queue_path("blender").string() + "）："))
            << message;
        EXPECT_EQ(queue_bytes("blender"), damaged);
    }
    // The refused start must not leave a run recorded, since later starts would then be turned
    // away.
    EXPECT_FALSE(test::render_run_recorded());

    // The queue file of "max" is not damaged, so the same commands now work. The word " Max "
    // shows that spaces and letter case are ignored.
    sandbox_.set_active_workspace("max");
    for (const auto& command : all) {
        if (command == "start_resource_render_queue") continue;  // nothing pending
        SCOPED_TRACE(command);
        // Enqueueing may fail here because it gets no ids and the queue is empty; its exact
        // message is checked below.
        EXPECT_TRUE(call(command, arguments(command, " Max ")).ok || command == "enqueue_resource_renders");
    }
    EXPECT_EQ(message_of("enqueue_resource_renders", arguments("enqueue_resource_renders", " Max ")),
              "请先选择 V-Ray 或 Corona 材质、贴图或 HDR");

    // Poisoning cannot be undone for the rest of the process, so it happens in a child, which
    // reports through its exit code. _Exit ends the child at once, without running destructors or
    // the remaining tests.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            bool all_busy = true;
            for (const auto& command : all) {
                if (command == "start_resource_render_queue") continue;
                const auto answer = call(command, arguments(command, "max"));
                all_busy = all_busy && !answer.ok && answer.text == "渲染队列正在更新，请稍后重试。";
            }
            std::_Exit(all_busy ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A missing file lists as the empty store and is created; an unchanged store is saved all the
// same; a stopped run is finished when its owner has gone and left when it lives.
TEST_F(RenderQueueCommands, ListCreatesSavesAndReconciles) {
    // The options come back with their defaults, such as the engine "eevee", although no file
    // existed.
    auto store = store_of("list_resource_render_queue", {{"workspace", "blender"}});
    EXPECT_TRUE(store.items.empty());
    EXPECT_FALSE(store.running);
    EXPECT_EQ(store.options.engine, "eevee");
    ASSERT_TRUE(fs::exists(queue_path("blender")));
    // The file must hold exactly what was answered, byte for byte.
    EXPECT_EQ(queue_bytes("blender"), serialize_resource_render_queue_store(store));

    // Ageing the file by a day makes a new save visible even on file systems with coarse time
    // stamps.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(queue_path("blender"), old_time);
    (void)store_of("list_resource_render_queue", {{"workspace", "blender"}});
    EXPECT_GT(fs::last_write_time(queue_path("blender")), old_time);

    // The owner of this run has gone, so nobody else would ever finish the stop. Listing does it:
    // the item returns to pending with a message, the flags are cleared, and the owner becomes 0.
    auto stopped = queue_of({queue_item("r", "rendering", "model")}, true);
    stopped.stop_requested = true;
    stopped.owner_pid = kGonePid;
    write_queue("blender", stopped);
    store = store_of("list_resource_render_queue", {{"workspace", "blender"}});
    // item_view gives one text for each item in queue order: id, status, title and message,
    // separated by colons. Items made by queue_item have their id as title.
    EXPECT_EQ(item_view(store), (std::vector<std::string>{"r:pending:r:" + kStopped}));
    EXPECT_FALSE(store.running || store.stop_requested);
    EXPECT_EQ(store.owner_pid, 0u);
    EXPECT_EQ(queue_bytes("blender"), serialize_resource_render_queue_store(store));

    // The same store with a living owner must stay as it is, because the runner is still to finish
    // its item.
    stopped.owner_pid = kSelf;
    write_queue("blender", stopped);
    own_run("blender");
    store = store_of("list_resource_render_queue", {{"workspace", "blender"}});
    EXPECT_TRUE(store.running && store.stop_requested);
    EXPECT_EQ(item_view(store), (std::vector<std::string>{"r:rendering:r:"}));
}

// Enqueueing, case by case: the answer, and the file (unchanged after a refusal).
TEST_F(RenderQueueCommands, EnqueueTable) {
    // `active` is the workspace the library has open and `workspace` the one named in the call.
    // They differ in one row, which must be refused.
    struct Case {
        std::string name, active, workspace;
        std::vector<std::string> ids;
        std::vector<ResourceRenderQueueItem> queue;
        std::string error;                // empty: success
        std::vector<std::string> view;    // the items answered
    };
    // Has a message and the plain title "tex". After renewal both must be gone, replaced by an
    // empty message and the record's title, while the item keeps its place in the queue.
    auto done = queue_item("tex", "completed", "texture");
    done.message = "预览已生成";
    // Enqueueing takes all ids or none: in "one missing id" neither "tex" nor "hdr" is added. Ids
    // are trimmed and repeats dropped, so the first row gives a single item. With no usable id the
    // call succeeds if the queue already has items and otherwise asks for a selection, worded for
    // each workspace.
    const std::vector<Case> cases = {
        {"same id twice, blanks dropped", "blender", "blender", {"tex", " tex ", " ", ""}, {}, "",
         {"tex:pending:Title tex:"}},
        {"completed renewed, rendering kept", "blender", "blender", {"tex", "m"},
         {done, queue_item("m", "rendering", "model")}, "", {"tex:pending:Title tex:", "m:rendering:m:"}},
        {"other workspace active", "max", "blender", {"tex"}, {}, "管理器已切换，请在当前管理器中重新加入渲染队列。", {}},
        {"one missing id", "blender", "blender", {"tex", "nope", "hdr"}, {}, "选择的资源已不存在", {}},
        {"max materials by extension and family", "max", "max",
         {"vrscene_arnold", "mat_corona", "zip_vray", "mtlx_d5", "hdr", "tex"}, {}, "",
         {"vrscene_arnold:pending:Title vrscene_arnold:", "mat_corona:pending:Title mat_corona:",
          "zip_vray:pending:Title zip_vray:", "mtlx_d5:pending:Title mtlx_d5:", "hdr:pending:Title hdr:",
          "tex:pending:Title tex:"}},
        {"max arnold mat", "max", "max", {"tex", "mat_arnold"}, {}, "Title mat_arnold 仅支持 V-Ray 或 Corona 材质预览", {}},
        {"max model", "max", "max", {"m"}, {}, "Title m 不能加入渲染队列", {}},
        {"blender plug-in", "blender", "blender", {"g", "p"}, {}, "Title p 不能加入渲染队列", {}},
        // Every refused resource is named once with its reason; a missing one still ends it all.
        {"max refuses two", "max", "max", {"m", "tex", "mat_arnold", "m"}, {},
         "Title m 不能加入渲染队列；Title mat_arnold 仅支持 V-Ray 或 Corona 材质预览", {}},
        {"refused and missing", "max", "max", {"m", "nope"}, {}, "选择的资源已不存在", {}},
        {"blender kinds", "blender", "blender", {"g", "m", "mat_arnold", "hdr"}, {}, "",
         {"g:pending:Title g:", "m:pending:Title m:", "mat_arnold:pending:Title mat_arnold:", "hdr:pending:Title hdr:"}},
        {"nothing for blender", "blender", "blender", {" "}, {}, "请先选择贴图、HDR、材质、几何节点或模型", {}},
        {"nothing for max", "max", "max", {}, {}, "请先选择 V-Ray 或 Corona 材质、贴图或 HDR", {}},
        {"nothing new, queue kept", "blender", "blender", {}, {queue_item("x", "failed", "model")}, "",
         {"x:failed:x:"}},
        {"shared record wins", "blender", "blender", {"both"}, {}, "", {"both:pending:Shared both:"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_.set_active_workspace(c.active);
        // Writes the queue anew for each row, so no row depends on the one before it.
        write_queue(c.workspace, queue_of(c.queue));
        const std::string before = queue_bytes(c.workspace);
        const auto answer = call("enqueue_resource_renders", {{"workspace", c.workspace}, {"resourceIds", c.ids}});
        if (!c.error.empty()) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, c.error);
            // Equal bytes prove that a refusal did not even save the queue again in another form.
            EXPECT_EQ(queue_bytes(c.workspace), before);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto store = vantorel::json::from_text<ResourceRenderQueueStore>(answer.text).value();
        EXPECT_EQ(item_view(store), c.view);
        EXPECT_EQ(queue_bytes(c.workspace), answer.text);
        // Every pending item in these rows was just added and has the pinned time. Items that were
        // kept still have the 1 they were created with, so keeping them must not touch the time.
        for (const auto& item : store.items) EXPECT_EQ(item.updated_at, item.status == "pending" ? kCommandsNow : 1u);
    }
}

// A fresh item carries the record's kind, its trimmed source with size and time, and its trimmed
// renderer and datablock; a missing file gives 0 and 0. A record read that fails is the answer,
// before the queue lock is taken.
TEST_F(RenderQueueCommands, FreshItemsAndFailedRecordReads) {
    const auto store = store_of("enqueue_resource_renders", {{"workspace", "blender"}, {"resourceIds", {"tex", "m"}}});
    ASSERT_EQ(store.items.size(), 2u);
    const auto& tex = store.items[0];
    EXPECT_EQ(tex.asset_type, "texture");
    EXPECT_EQ(tex.source_path, source_.string());
    EXPECT_EQ(tex.source_size, 5u);
    EXPECT_EQ(tex.source_modified_at, 1'700'000'000u);
    EXPECT_EQ(tex.renderer, "vray");
    EXPECT_EQ(tex.datablock, "Mat");
    EXPECT_EQ(tex.message, "");
    EXPECT_EQ(tex.updated_at, kCommandsNow);
    const auto& model = store.items[1];
    EXPECT_EQ(model.asset_type, "model");
    // The path is stored even though no such file exists; size and time are then 0.
    EXPECT_EQ(model.source_path, "/gone/m.blend");
    EXPECT_EQ(model.source_size, 0u);
    EXPECT_EQ(model.source_modified_at, 0u);

    // The blend path is the source here, trimmed like a file path.
    auto blended = make_record("b", "", "model");
    blended.blend_path = " " + source_.string() + " ";
    EXPECT_EQ(preview::render_queue_item_from_record(blended).source_path, source_.string());

    const std::string before = queue_bytes("blender");
    // Replaces the shared database with bytes that are not a database. The caches must be dropped
    // afterwards, or the records could still be answered from memory.
    ScratchDir::write_at(library::resource_database_path(sandbox_.shared_dir()), std::string(4096, 'x'));
    library::invalidate_library_caches(sandbox_.shared_dir());
    const auto message = message_of("enqueue_resource_renders", {{"workspace", "blender"}, {"resourceIds", {"tex"}}});
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(queue_bytes("blender"), before);
    // With both faults present the answer is the failed read and not the busy message. That proves
    // the order: records are read before the queue lock is taken. The poison stays in the child
    // process.
    EXPECT_EXIT(
        {
            preview::render_queue_file_lock().poison_for_test();
            const auto answer =
                call("enqueue_resource_renders", {{"workspace", "blender"}, {"resourceIds", {"tex"}}});
            std::_Exit(!answer.ok && answer.text == message ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RenderQueueCommands, RemoveAndClear) {
    // The id "a" appears twice, with different statuses. Removing it must take out both entries.
    auto running = queue_of({queue_item("a"), queue_item("r", "rendering"), queue_item("a", "failed")}, true);
    write_queue("blender", running);
    const std::string before = queue_bytes("blender");
    // An item being rendered is refused while the queue runs, since the runner still works on it.
    EXPECT_EQ(message_of("remove_resource_render_queue_item", {{"workspace", "blender"}, {"resourceId", "r"}}),
              "正在渲染的资源不能移出队列");
    EXPECT_EQ(queue_bytes("blender"), before);
    auto store = store_of("remove_resource_render_queue_item", {{"workspace", "blender"}, {"resourceId", "a"}});
    EXPECT_EQ(item_view(store), (std::vector<std::string>{"r:rendering:r:"}));
    // The id is compared as given. " r" matches nothing, so the call succeeds and changes nothing;
    // trimmed, it would have met the refusal above.
    store = store_of("remove_resource_render_queue_item", {{"workspace", "blender"}, {"resourceId", " r"}});
    EXPECT_EQ(item_view(store), (std::vector<std::string>{"r:rendering:r:"}));

    // Once the queue no longer runs, a "rendering" status is merely a leftover and the item can be
    // removed.
    running.running = false;
    write_queue("blender", running);
    store = store_of("remove_resource_render_queue_item", {{"workspace", "blender"}, {"resourceId", "r"}});
    EXPECT_EQ(item_view(store), (std::vector<std::string>{"a:pending:a:", "a:failed:a:"}));

    // The unknown status "weird" shows how each command chooses. The first keeps what is pending
    // or rendering and drops the rest; the second drops what is pending and keeps the rest.
    const auto mixed = queue_of({queue_item("c", "completed"), queue_item("f", "failed"), queue_item("w", "weird"),
                                 queue_item("p", "pending"), queue_item("r", "rendering")});
    write_queue("max", mixed);
    store = store_of("clear_resource_render_queue", {{"workspace", "max"}});
    EXPECT_EQ(item_view(store), (std::vector<std::string>{"p:pending:p:", "r:rendering:r:"}));
    // The first command has already shortened the file, so the full queue is written again.
    write_queue("max", mixed);
    store = store_of("clear_pending_resource_render_queue", {{"workspace", "max"}});
    EXPECT_EQ(item_view(store),
              (std::vector<std::string>{"c:completed:c:", "f:failed:f:", "w:weird:w:", "r:rendering:r:"}));
    EXPECT_EQ(queue_bytes("max"), serialize_resource_render_queue_store(store));
}

// Pause, stop and cancel by the state of the store and whether this process owns the run.
TEST_F(RenderQueueCommands, RunControlTable) {
    // Says which run this process has recorded: none, one for the tested workspace, or one for the
    // other workspace. It is independent of `owner_pid`, which is what the queue file says.
    enum class Owner { none, owned, other_workspace };
    // The fields up to `items` describe the state before the command, the others the state after
    // it.
    struct Case {
        std::string name, command;
        bool running;
        std::uint32_t owner_pid;
        Owner owner;
        std::vector<ResourceRenderQueueItem> items;
        // Expected: the store's flags, the items, and the process flags.
        bool running_after, paused, pause_requested, stop_requested;
        std::vector<std::string> view;
        bool stop_flag, pause_flag;
    };
    const auto pending = queue_item("p");
    const auto done = queue_item("d", "completed");
    const auto rendering = queue_item("r", "rendering");
    // While a live run goes on, a stop or cancel leaves the store running with `stop_requested`;
    // where the run cannot be live any more, a stop ends it at once and sets the item back to
    // pending. The process flags change only when they concern this process: a run recorded for
    // the other workspace keeps its flags, unless the stop finds the tested run's owner gone,
    // which clears both. Listing leaves a run without a stop request alone, even if its owner has
    // gone.
    const std::vector<Case> cases = {
        {"pause idle, nothing pending", "pause_resource_render_queue", false, 0, Owner::none, {done},
         false, false, false, false, {"d:completed:d:"}, false, false},
        {"pause idle, pending", "pause_resource_render_queue", false, 0, Owner::owned, {pending},
         false, true, false, false, {"p:pending:p:"}, false, false},
        {"pause running owned", "pause_resource_render_queue", true, kSelf, Owner::owned, {pending},
         true, false, true, false, {"p:pending:p:"}, false, true},
        {"pause running not owned", "pause_resource_render_queue", true, kSelf, Owner::other_workspace, {pending},
         true, false, true, false, {"p:pending:p:"}, false, false},
        {"stop idle", "stop_resource_render_queue", false, 0, Owner::none, {rendering, pending},
         false, false, false, false, {"r:pending:r:" + kStopped, "p:pending:p:"}, false, false},
        {"stop running owned by this process", "stop_resource_render_queue", true, kSelf, Owner::owned, {rendering},
         true, false, false, true, {"r:rendering:r:"}, true, false},
        {"stop running owned, no owner pid", "stop_resource_render_queue", true, 0, Owner::owned, {rendering},
         false, false, false, false, {"r:pending:r:" + kStopped}, true, false},
        {"stop running owned, foreign pid", "stop_resource_render_queue", true, kGonePid, Owner::owned, {rendering},
         false, false, false, false, {"r:pending:r:" + kStopped}, false, false},
        {"stop running not owned, owner alive", "stop_resource_render_queue", true, kSelf, Owner::other_workspace,
         {rendering}, true, false, false, true, {"r:rendering:r:"}, true, true},
        {"stop running not owned, owner gone", "stop_resource_render_queue", true, kGonePid, Owner::none,
         {rendering}, false, false, false, false, {"r:pending:r:" + kStopped}, false, false},
        {"cancel running owned", "cancel_resource_render_queue", true, kSelf, Owner::owned, {rendering, pending},
         true, false, false, true, {}, true, false},
        {"cancel running not owned", "cancel_resource_render_queue", true, kSelf, Owner::other_workspace,
         {rendering}, true, false, false, true, {}, true, true},
        {"cancel idle owned", "cancel_resource_render_queue", false, kSelf, Owner::owned, {pending},
         false, false, false, false, {}, false, false},
        {"cancel idle not owned", "cancel_resource_render_queue", false, kSelf, Owner::none, {pending},
         false, false, false, false, {}, true, true},
        {"list running, not stopped", "list_resource_render_queue", true, kGonePid, Owner::none, {rendering},
         true, false, false, false, {"r:rendering:r:"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The run record from the previous row would otherwise decide this one.
        clear_run_state();
        if (c.owner == Owner::owned) own_run("blender");
        if (c.owner == Owner::other_workspace) own_run("max");
        // Both flags start set, which shows what a command clears, except for a pause, which can
        // only set one.
        const bool preset = c.command != "pause_resource_render_queue";
        preview::render_stop_flag().store(preset);
        preview::render_pause_flag().store(preset);
        auto store = queue_of(c.items, c.running);
        store.owner_pid = c.owner_pid;
        // A stop starts with a pause already requested, to show that the stop withdraws it.
        store.pause_requested = c.command == "stop_resource_render_queue" && c.running;
        // A cancel starts in idle mode, to show that it ends that mode; the check below expects it
        // off in every row.
        store.idle_mode = c.command == "cancel_resource_render_queue";
        write_queue("blender", store);

        const auto answered = store_of(c.command, {{"workspace", "blender"}});
        EXPECT_EQ(item_view(answered), c.view);
        EXPECT_EQ(answered.running, c.running_after);
        EXPECT_EQ(answered.paused, c.paused);
        EXPECT_EQ(answered.pause_requested, c.pause_requested);
        EXPECT_EQ(answered.stop_requested, c.stop_requested);
        EXPECT_FALSE(answered.idle_mode);
        // A store that does not run must not name an owner, or a later command could take that
        // process for a live runner.
        if (!answered.running) {
            EXPECT_EQ(answered.owner_pid, 0u);
        }
        EXPECT_EQ(preview::render_stop_flag().load(), c.stop_flag);
        EXPECT_EQ(preview::render_pause_flag().load(), c.pause_flag);
        EXPECT_EQ(queue_bytes("blender"), serialize_resource_render_queue_store(answered));
    }
}

// A start through the command answers the claimed store; a second start is refused while the
// run lasts; a cancel empties the queue and the runner stops.
TEST_F(RenderQueueCommands, StartThenCancelStopsTheRunner) {
    std::atomic<bool> rendering{false};
    std::atomic<int> rendered{0};
    preview::RenderQueueWork work;
    // Replaces the real rendering by a wait for the stop flag, so the item lasts until the test
    // cancels. The limit of 30 seconds keeps a broken cancel from hanging the test.
    work.render_item = [&](const ResourceRenderQueueItem&,
                           const preview::BlenderRenderRun&) -> std::expected<void, std::string> {
        rendering.store(true);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!preview::render_stop_flag().load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++rendered;
        return {};
    };
    // The work refers to the two atomics above, so they are declared first and outlive it.
    preview::ScopedRenderQueueWork scoped(std::move(work));
    // Two items, so that a runner which ignored the cancel would be noticed by rendering the
    // second one.
    write_queue("blender", queue_of({queue_item("v1", "pending", "video"), queue_item("v2", "pending", "video")}));

    // The workspace word is normalised, the resolution 5000 comes back as 1280, and the preview
    // format, which was not given, comes back as "jpg".
    const auto claimed = store_of("start_resource_render_queue",
                                  {{"workspace", " Blender "}, {"options", {{"resolution", 5000}}}});
    EXPECT_TRUE(claimed.running);
    EXPECT_EQ(claimed.owner_pid, kSelf);
    EXPECT_EQ(claimed.options.resolution, 1280u);
    EXPECT_EQ(claimed.options.preview_format, "jpg");
    EXPECT_EQ(message_of("start_resource_render_queue", {{"workspace", "blender"}, {"options", Json::object()}}),
              "渲染队列正在执行");

    // The cancel has to arrive in the middle of an item, so the test waits until the runner thread
    // has reached the fake work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!rendering.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(rendering.load());
    // The items go at once, but the store still shows the stop request because the runner has not
    // returned yet.
    const auto cancelled = store_of("cancel_resource_render_queue", {{"workspace", "blender"}});
    EXPECT_TRUE(cancelled.items.empty());
    EXPECT_TRUE(cancelled.stop_requested);
    // The runner writes the file last, so it must have ended before the file is read, and also
    // before the fake work and its atomics go out of scope.
    ASSERT_TRUE(test::wait_for_render_run_end());
    EXPECT_EQ(rendered.load(), 1);
    const auto file = read_queue("blender");
    EXPECT_TRUE(file.items.empty());
    EXPECT_FALSE(file.running || file.stop_requested);
    // A flag left set would stop the next run before its first item.
    EXPECT_FALSE(preview::render_stop_flag().load());
}

// The calling window is un-minimised, shown and focused, in this order; a failing step ends it.
TEST_F(RenderQueueCommands, ShowRenderProgressWindow) {
    auto& shell = *runner_.shell();
    // Drops what the shell may have recorded earlier, so the comparison covers this command alone.
    shell.clear_window_operations();
    EXPECT_EQ(call("show_render_progress_window", Json::object()), platform::Answer::success("null"));
    EXPECT_EQ(shell.window_operations(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));

    shell.clear_window_operations();
    // Fails the second of the three steps. The shell's text must reach the caller unchanged.
    shell.inject_failure("main.show", "窗口无法显示");
    EXPECT_EQ(message_of("show_render_progress_window", Json::object()), "窗口无法显示");
    // The shell records only the operations that succeeded: focus was not tried.
    EXPECT_EQ(shell.window_operations(), (std::vector<std::string>{"main.unminimize"}));
}

// The commands answer through the program's own dispatcher.
TEST_F(RenderQueueCommands, AnswersThroughTheInvokeProgram) {
    // Each call is a separate invocation over the same sandbox, so what the first one queued
    // reaches the next through the queue file. The shared record wins here as well.
    auto run = test::run_invoke_program({"enqueue_resource_renders", R"({"workspace":"blender","resourceIds":["tex","both"]})"});
    auto answer = Json::parse(run.out);
    ASSERT_TRUE(answer.is_object()) << run.out;
    ASSERT_EQ(answer.at("items").size(), 2u);
    EXPECT_EQ(answer.at("items")[0].at("sourceSize"), 5);
    EXPECT_EQ(answer.at("items")[1].at("title"), "Shared both");
    run = test::run_invoke_program({"list_resource_render_queue", R"({"workspace":" BLENDER "})"});
    // Listing answers the same store as the enqueue did, with the workspace word in capitals and
    // padded.
    EXPECT_EQ(Json::parse(run.out), answer);
    run = test::run_invoke_program({"enqueue_resource_renders", R"({"workspace":"blender","resourceIds":["p"]})"});
    // A refusal is printed as a JSON string with a line break at the end, on the same output as a
    // success.
    EXPECT_EQ(run.out, "\"Title p 不能加入渲染队列\"\n");
    run = test::run_invoke_program({"pause_resource_render_queue", R"({"workspace":"comfyui"})"});
    EXPECT_EQ(run.out, "\"渲染队列仅支持 Blender 和 3ds Max 管理器。\"\n");
}
