/*
 * These tests cover the calls that switch the workspace and choose the enabled workspaces and
 * renderers, with settings saved in a sandbox. The main test is a table: for each row the settings
 * are written, an obstacle is set up, the call is made, the obstacle is removed, and the answer
 * and the reloaded settings are compared. The remaining tests look at renderers, at a library
 * folder that cannot be made, and at the same calls made by command name with JSON answers.
 */
#include "library/root/workspace_commands.hpp"

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/manager_settings.hpp"
#include "library/root/library_layout.hpp"
#include "library/root/register_commands.hpp"
#include "library/root/settings_save.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/register_commands.hpp"
#include "preview/files/preview_states.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/held_elsewhere.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = vantorel::library;
namespace base = vantorel::base;
using vantorel::ManagerSettings;
using vantorel::ManagerStorageInfo;
using vantorel::test::ConfigSandbox;
using vantorel::test::HeldElsewhere;
using Strings = std::vector<std::string>;
using StorageOutcome = std::expected<ManagerStorageInfo, std::string>;

// What stands in the way while the call runs: the library lock is held, the lock on the render
// state is held, or that state is free to read but names a run in blender.
enum class Guard { none, library_busy, render_state_busy, render_run_blender };

struct StorageCase {
    const char* name;
    std::string active_before;
    // Here nullopt and an empty list differ: nullopt reads back as both blender and max, an empty
    // list as no workspace at all.
    std::optional<Strings> enabled_before;
    Guard guard;
    std::function<StorageOutcome()> call;
    std::optional<std::string> error;  // none: success
    std::string active_after;
    std::optional<Strings> enabled_after;
};

class WorkspaceCommands : public ::testing::Test {
protected:
    // An ASSERT in a helper leaves the helper only, so a failed save is reported while the calling
    // test goes on.
    void settings(const std::string& active, const std::optional<Strings>& enabled) {
        ManagerSettings s;
        s.root_directory = root_.string();
        s.active_workspace = active;
        s.enabled_workspaces = enabled;
        ASSERT_TRUE(lib::save_manager_settings(s).has_value());
    }

    // Takes one row from saved settings to checked result. Settings are written before the
    // obstacle goes up, so that writing them cannot run into it.
    void run(const StorageCase& c) {
        SCOPED_TRACE(c.name);
        settings(c.active_before, c.enabled_before);
        StorageOutcome outcome;
        {
            // The holds live in optionals, so a row takes only the one it names and gives it up at
            // the end of the block. That has to come first, because the render state is locked
            // again right after the block.
            std::optional<HeldElsewhere<vantorel::GuardedLock>> library;
            std::optional<HeldElsewhere<vantorel::Guarded<std::optional<vantorel::preview::ActiveRenderRun>>>> render;
            if (c.guard == Guard::library_busy) library.emplace(lib::resource_library_lock());
            if (c.guard == Guard::render_state_busy) render.emplace(vantorel::preview::active_render_workspace());
            // The lock taken here ends with the statement, so the call finds the state readable
            // but occupied, unlike the row where the lock itself is held.
            if (c.guard == Guard::render_run_blender)
                **vantorel::preview::active_render_workspace().lock() =
                    vantorel::preview::ActiveRenderRun{root_ / "vantorel" / "blender", "blender"};
            outcome = c.call();
        }
        **vantorel::preview::active_render_workspace().lock() = std::nullopt;
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
        } else {
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(outcome->workspace, c.active_after);
            EXPECT_EQ(outcome->root_directory, root_.string());
        }
        // The saved settings are compared after a refusal too, where the row's expected values
        // equal those from before the call.
        const auto stored = base::load_manager_settings();
        EXPECT_EQ(stored.active_workspace, c.active_after);
        EXPECT_EQ(base::enabled_workspaces_of(stored), c.enabled_after.value_or(Strings{"blender", "max"}));
    }

    // Must stay ahead of root_, whose initial value is built from it.
    ConfigSandbox sandbox_;
    fs::path root_ = sandbox_.root() / "lib";
};

StorageOutcome switch_to(const char* workspace) { return lib::set_manager_workspace(workspace); }
StorageOutcome enable(const Strings& workspaces) { return lib::set_enabled_workspaces(workspaces); }

TEST_F(WorkspaceCommands, GuardsAndChangesInOrder) {
    const std::string busy = "资源正在处理，请完成后再切换工作区或资料目录。";
    const std::string unavailable = "这个工作区已不可用，请选择其他工作区。";
    const std::string render_state = "渲染队列状态不可用";
    const std::string not_enabled = "请先在设置中启用这个工作区。";
    // Switching away and disabling the active workspace are both refused during a render run, but
    // with different messages.
    const std::string switching = "预览渲染正在进行，请等待队列结束后再切换工作区。";
    const std::string closing = "预览渲染正在进行，请等待队列结束后再关闭当前工作区。";
    const auto none = std::nullopt;
    // Names are trimmed and lower-cased, so " Max " selects max. A render run in blender blocks
    // only what would leave blender: switching to blender or enabling just blender still works.
    // Enabling {"MAX"} while blender is active moves the active workspace to max, while an empty
    // list keeps it where it is, and after that even switching to the active one is refused.
    const StorageCase cases[] = {
        {"trimmed mixed case", "blender", none, Guard::none, [] { return switch_to(" Max "); }, none, "max", none},
        {"unknown workspace", "blender", none, Guard::none, [] { return switch_to("comfyui"); }, unavailable,
         "blender", none},
        {"library work runs", "blender", none, Guard::library_busy, [] { return switch_to("max"); }, busy, "blender",
         none},
        {"render state held", "blender", none, Guard::render_state_busy, [] { return switch_to("max"); },
         render_state, "blender", none},
        {"render run, other workspace", "blender", none, Guard::render_run_blender, [] { return switch_to("max"); },
         switching, "blender", none},
        {"render run, same workspace", "blender", none, Guard::render_run_blender,
         [] { return switch_to("blender"); }, none, "blender", none},
        {"not enabled", "blender", Strings{"blender"}, Guard::none, [] { return switch_to("max"); }, not_enabled,
         "blender", Strings{"blender"}},
        {"none enabled keeps the active one", "max", none, Guard::none, [] { return enable({}); }, none, "max",
         Strings{}},
        {"max refused once none is enabled", "max", Strings{}, Guard::none, [] { return switch_to("max"); },
         not_enabled, "max", Strings{}},
        {"blender refused once none is enabled", "max", Strings{}, Guard::none,
         [] { return switch_to("blender"); }, not_enabled, "max", Strings{}},
        {"dropping the active one moves it", "blender", none, Guard::none, [] { return enable({"MAX"}); }, none,
         "max", Strings{"max"}},
        {"dropping the active one during a render run", "blender", none, Guard::render_run_blender,
         [] { return enable({"max"}); }, closing, "blender", none},
        {"keeping the active one during a render run", "blender", none, Guard::render_run_blender,
         [] { return enable({"blender"}); }, none, "blender", Strings{"blender"}},
        {"enabled list under a busy library", "blender", none, Guard::library_busy,
         [] { return enable({"blender"}); }, busy, "blender", none},
    };
    // Rows do not build on each other, since each one writes its own starting settings.
    for (const auto& c : cases) run(c);
}

TEST_F(WorkspaceCommands, EnabledRenderers) {
    settings("blender", std::nullopt);
    // The names are lower-cased, the second corona is dropped, and the result comes back as vray,
    // corona, which is not the order given. The answer speaks of max although blender is the
    // active workspace.
    const auto stored = lib::set_enabled_renderers("max", {"Corona", "vray", "corona"});
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->workspace, "max");
    EXPECT_EQ(stored->enabled_renderers_by_workspace.at("max"), (Strings{"vray", "corona"}));
    EXPECT_EQ(base::enabled_renderers_for(base::load_manager_settings(), "max"), (Strings{"vray", "corona"}));

    // Renderers of a workspace that is not enabled are refused, with the same message as a switch
    // to it.
    settings("blender", Strings{"blender"});
    EXPECT_EQ(lib::set_enabled_renderers("max", {"vray"}), StorageOutcome(std::unexpected("请先在设置中启用这个工作区。")));

    // The layout cannot be made under a file: the save stays, the answer is the layout's.
    ConfigSandbox::write(sandbox_.root() / "file", "x");
    // A regular file stands where a parent folder would be needed, so creating the library below
    // it fails on any system.
    root_ = sandbox_.root() / "file" / "lib";
    settings("blender", std::nullopt);
    const auto failed = lib::set_enabled_renderers("blender", {"vray"});
    ASSERT_FALSE(failed);
    // The expected text is taken from the layout call itself, which keeps the operating system's
    // wording out of the test.
    EXPECT_EQ(failed.error(), lib::ensure_library_layout_cached(root_).error());
    EXPECT_EQ(base::enabled_renderers_for(base::load_manager_settings(), "blender"), (Strings{"vray"}));
}

TEST_F(WorkspaceCommands, LayoutFailureLeavesTheSettings) {
    ConfigSandbox::write(sandbox_.root() / "file", "x");
    root_ = sandbox_.root() / "file" / "lib";
    settings("blender", std::nullopt);
    // Unlike the renderer choice above, which stays saved when the layout fails, a switch must not
    // be stored: blender has to remain active.
    const auto failed = lib::set_manager_workspace("max");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), lib::ensure_library_layout_cached(root_).error());
    EXPECT_EQ(base::load_manager_settings().active_workspace, "blender");
}

TEST_F(WorkspaceCommands, AnswerThroughTheRunner) {
    settings("blender", std::nullopt);
    const vantorel::test::CommandRunner runner([](vantorel::commands::CommandRegistry& registry) { lib::register_store_commands(registry); lib::register_root_commands(registry); });
    const auto info = [](const vantorel::platform::Answer& answer) { return nlohmann::json::parse(answer.text); };
    const auto switched = runner.call("set_manager_workspace", {{"workspace", "max"}});
    ASSERT_TRUE(switched.ok) << switched.text;
    EXPECT_EQ(info(switched).at("workspace"), "max");
    // Blender has to be in this list for the renderer call that follows, which would otherwise be
    // refused.
    const auto enabled = runner.call("set_enabled_workspaces", {{"workspaces", {"blender"}}});
    ASSERT_TRUE(enabled.ok) << enabled.text;
    EXPECT_EQ(info(enabled).at("enabledWorkspaces"), nlohmann::json({"blender"}));
    const auto renderers = runner.call("set_enabled_renderers", {{"workspace", "blender"}, {"renderers", {"vray"}}});
    ASSERT_TRUE(renderers.ok) << renderers.text;
    EXPECT_EQ(info(renderers).at("enabledRenderersByWorkspace").at("blender"), nlohmann::json({"vray"}));
    // A refusal carries the plain message, so it is compared as a whole answer and not parsed as
    // JSON.
    EXPECT_EQ(runner.call("set_manager_workspace", {{"workspace", "comfyui"}}),
              vantorel::platform::Answer::failure("这个工作区已不可用，请选择其他工作区。"));
    runner.shell()->shutdown();
}

}  // namespace
