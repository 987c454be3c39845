// Page calls from each window: refused shell operations, read-only queries, program commands.
#include <sstream>

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/invoke_cli.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/test_commands.hpp"

namespace page_access_test {
namespace {

using namespace vantorel::platform;
using headless::HeadlessShell;

constexpr const char* labels[] = {"main", "desktop-icon", "drag-hint"};

class PageCalls : public ::testing::Test {
protected:
    void SetUp() override {
        ShellBuilder builder;
        builder.invoke_handler([this](Invocation invocation) {
            ++handler_calls_;
            return dispatcher_->dispatch_command(std::move(invocation));
        });
        auto built = HeadlessShell::build(std::move(builder), vantorel::app::create_app_config({}), {}, 2);
        ASSERT_TRUE(built) << built.error();
        shell_ = *built;
    }
    void TearDown() override { shell_->shutdown(); }

    headless::CallOutcome call(const std::string& label, const std::string& command,
                               nlohmann::json args = nlohmann::json::object()) {
        return shell_->invoke(label, command, std::move(args)).wait();
    }

    dispatch_test::Probe probe_;
    std::shared_ptr<const vantorel::commands::Dispatcher> dispatcher_ = dispatch_test::make_test_dispatcher(probe_);
    std::atomic<int> handler_calls_{0};
    std::shared_ptr<HeadlessShell> shell_;
};

TEST_F(PageCalls, WindowChangesAndShortcutsAreRefusedBeforeTheDispatcher) {
    const char* refused[] = {
        "plugin:window|set_size",          "plugin:window|set_position",    "plugin:window|show",
        "plugin:window|hide",              "plugin:window|set_focus",       "plugin:window|close",
        "plugin:window|destroy",           "plugin:window|minimize",        "plugin:window|maximize",
        "plugin:window|start_dragging",    "plugin:global-shortcut|register", "plugin:global-shortcut|unregister_all",
        "plugin:fs|read_file",             "plugin:shell|open",
    };
    for (const auto* label : labels) {
        const auto before = shell_->window_state(label);
        for (const auto* name : refused) {
            const auto outcome = call(label, name, {{"label", "main"}, {"value", {{"width", 1}, {"height", 1}}}});
            EXPECT_EQ(outcome.answer, Answer::failure(std::string("Command ") + name + " not allowed by ACL"))
                << label << ' ' << name;
        }
        const auto after = shell_->window_state(label);
        EXPECT_EQ(after.visible, before.visible);
        EXPECT_EQ(after.outer, before.outer);
    }
    EXPECT_EQ(handler_calls_, 0);
}

// The import chooser is the shell's: it answers the chosen paths (empty when cancelled), for the
// calling window, without the dispatcher, and other page calls are answered while it is open.
TEST_F(PageCalls, TheImportChooserAnswersTheChosenPathsWhileOtherCallsGoOn) {
    shell_->push_files_answer(std::vector<std::string>{"/home/artist/a.fbx", "/home/artist/b.obj"});
    EXPECT_EQ(call("main", "plugin:dialog|open", {{"directory", false}, {"title", "选择要导入的文件"}}).answer,
              Answer::success(R"(["/home/artist/a.fbx","/home/artist/b.obj"])"));
    EXPECT_EQ(call("main", "plugin:dialog|open", {{"directory", true}, {"title", "选择要导入的文件夹"}}).answer,
              Answer::success("[]"));

    shell_->set_pickers_wait(true);
    auto open = shell_->invoke("desktop-icon", "plugin:dialog|open", nlohmann::json{{"directory", true}});
    shell_->wait_for_open_picker();
    EXPECT_TRUE(call("main", "plugin:app|name").answer.ok);
    EXPECT_FALSE(open.answer().has_value());
    shell_->push_files_answer(std::vector<std::string>{"/home/artist/folder"});
    EXPECT_EQ(open.wait().answer, Answer::success(R"(["/home/artist/folder"])"));

    EXPECT_EQ(shell_->import_picker_folders(), (std::vector<bool>{false, true, true}));
    EXPECT_EQ(shell_->picker_owners(), (std::vector<std::string>{"main", "main", "desktop-icon"}));
    EXPECT_EQ(shell_->picker_titles(), (std::vector<std::string>{"选择要导入的文件", "选择要导入的文件夹", ""}));
    EXPECT_EQ(handler_calls_, 0);
}

TEST_F(PageCalls, ReadOnlyQueriesAnswerAboutTheCallingWindow) {
    shell_->set_monitors({Monitor{"m", Rect{0, 0, 2560, 1440}, Rect{0, 0, 2560, 1400}, 1.25}});
    ASSERT_TRUE(shell_->get_window("desktop-icon")->set_position({100, 200}));
    for (const auto* label : labels) {
        SCOPED_TRACE(label);
        const auto window = shell_->get_window(label);
        const auto pos = *window->outer_position();
        EXPECT_EQ(call(label, "plugin:window|outer_position", {{"label", "main"}}).answer,
                  Answer::success(nlohmann::json{{"x", pos.x}, {"y", pos.y}}.dump()));
        EXPECT_EQ(call(label, "plugin:window|is_visible").answer, Answer::success("false"));
        EXPECT_EQ(call(label, "plugin:window|is_maximized").answer, Answer::success("false"));
        EXPECT_EQ(call(label, "plugin:window|title").answer, Answer::success("\"Vantorel Manager\""));
        EXPECT_EQ(call(label, "plugin:window|scale_factor").answer, Answer::success("1.25"));
        const auto monitors = call(label, "plugin:window|available_monitors").answer;
        ASSERT_TRUE(monitors.ok);
        EXPECT_EQ(nlohmann::json::parse(monitors.text)[0]["workArea"]["size"]["height"], 1400);
        EXPECT_TRUE(call(label, "plugin:window|cursor_position").answer.ok);
        EXPECT_EQ(call(label, "plugin:app|version").answer, Answer::success("\"0.2.13\""));
        EXPECT_EQ(call(label, "plugin:event|emit", {{"event", "page-said"}, {"payload", {{"n", 1}}}}).answer,
                  Answer::success("null"));
    }
    EXPECT_EQ(call("main", "plugin:window|theme").answer, Answer::success("\"dark\""));
    EXPECT_EQ(call("drag-hint", "plugin:window|theme").answer, Answer::success("null"));

    // The drag region's maximise toggle works on the calling window only.
    EXPECT_EQ(call("main", "plugin:window|internal_toggle_maximize", {{"label", "drag-hint"}}).answer,
              Answer::success("null"));
    EXPECT_TRUE(shell_->window_state("main").maximized);
    EXPECT_FALSE(shell_->window_state("drag-hint").maximized);
    EXPECT_EQ(shell_->window_state("main").outer, (Rect{0, 0, 2560, 1400}));
    EXPECT_EQ(handler_calls_, 0);
    EXPECT_EQ(shell_->events().size(), 3u);
}

TEST_F(PageCalls, ProgramCommandsArriveWithTheCallingWindow) {
    for (const auto* label : labels) {
        EXPECT_EQ(call(label, "window_echo", {{"enabled", true}, {"window", "main"}}).answer,
                  Answer::success(nlohmann::json(std::string(label) + "+").dump()));
    }
    const auto unknown = call("desktop-icon", "window_echo_");
    EXPECT_FALSE(unknown.handled);
    EXPECT_EQ(unknown.answer, Answer::failure("Command window_echo_ not found"));
    EXPECT_EQ(handler_calls_, 4);
}

TEST(PageCallsFromTheRunner, TheWindowOptionNamesTheCaller) {
    dispatch_test::Probe probe;
    for (const std::string label : {"desktop-icon", "drag-hint"}) {
        std::ostringstream out, err;
        EXPECT_EQ(vantorel::app::run_invoke({"--window", label, "window_echo", R"({"enabled":false})"},
                                            dispatch_test::make_test_dispatcher(probe), out, err),
                  0);
        EXPECT_EQ(out.str(), "\"" + label + "-\"\n");
        std::ostringstream out2, err2;
        vantorel::app::run_invoke({"--window", label, "plugin:window|set_size"},
                                  dispatch_test::make_test_dispatcher(probe), out2, err2);
        EXPECT_EQ(out2.str(), "\"Command plugin:window|set_size not allowed by ACL\"\n");
    }
}

}  // namespace
}  // namespace page_access_test
