/*
 * Checks a walk over a shell's top-level windows, which passes them one at a time to a callback
 * that may end it early. One callback posts a request to windows of a thread, up to a limit; the
 * other looks for a visible window of a process. Both keep their progress in a context supplied by
 * the caller. The walk returns the number of windows visited, including the one that ended it, or
 * the shell's error.
 */
#include "app/window_enumeration.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"

namespace {

using vantorel::app::EnumerationStep;
using vantorel::app::enumerate_top_level_windows;
using vantorel::app::find_visible_process_window;
using vantorel::app::InputLanguageRequestContext;
using vantorel::app::post_input_language_request;
using vantorel::app::VisibleProcessWindowContext;
using vantorel::platform::TopLevelWindow;
using vantorel::platform::headless::HeadlessShell;

using Post = std::tuple<std::uint64_t, std::uint32_t, std::uintptr_t, std::uintptr_t>;

class WindowEnumeration : public ::testing::Test {
protected:
    void TearDown() override { shell_->shutdown(); }

    // The enumeration with the input-language callback; `posts` records what it posted.
    std::size_t post_requests(InputLanguageRequestContext& context) {
        // Installed here, so tests pass a null post. The lambda captures the fixture and must not
        // be called after the fixture is gone.
        context.post = [this](std::uint64_t window, std::uint32_t message, std::uintptr_t first, std::uintptr_t second) {
            posts.emplace_back(window, message, first, second);
        };
        auto visited = enumerate_top_level_windows(
            *shell_, [&](const TopLevelWindow& w) { return post_input_language_request(w, context); });
        // The streamed part is evaluated just when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(visited) << visited.error();
        return visited.value_or(0);
    }

    std::size_t find(VisibleProcessWindowContext& context) {
        auto visited = enumerate_top_level_windows(
            *shell_, [&](const TopLevelWindow& w) { return find_visible_process_window(w, context); });
        EXPECT_TRUE(visited) << visited.error();
        return visited.value_or(0);
    }

    std::shared_ptr<HeadlessShell> shell_ = HeadlessShell::create(1);
    std::vector<Post> posts;
};

// The process number also stands in for a thread: one callback compares it with thread_id, the
// other with process_id.
TopLevelWindow window(std::uint64_t id, std::uint32_t process, bool visible = true) {
    return TopLevelWindow{id, "w" + std::to_string(id), process, visible};
}

TEST_F(WindowEnumeration, AtMostEightWindowsOfTheThreadReceiveTheRequest) {
    // Ten windows of thread 42 (ids 100..109) interleaved with windows of thread 7 (ids 200..209).
    std::vector<TopLevelWindow> windows;
    for (std::uint64_t i = 0; i < 10; ++i) {
        windows.push_back(window(100 + i, 42));
        windows.push_back(window(200 + i, 7));
    }
    shell_->set_top_level_windows(windows);

    InputLanguageRequestContext context{.layout = 0x04090409, .posted = 0, .thread_id = 42, .post = nullptr};
    // The eighth post goes to window 107 (the 15th visited); the next window visited, of another
    // thread, ends the enumeration.
    EXPECT_EQ(post_requests(context), 16u);
    EXPECT_EQ(context.posted, 8u);
    std::vector<Post> expected;
    // Message number and first argument are the same for the eight posts, and the second argument
    // carries the layout from the context.
    for (std::uint64_t i = 0; i < 8; ++i) expected.emplace_back(100 + i, 0x0050u, 0u, 0x04090409u);
    EXPECT_EQ(posts, expected);
}

TEST_F(WindowEnumeration, NoWindowOfTheThreadMeansNothingPosted) {
    shell_->set_top_level_windows({window(1, 7), window(2, 8), window(3, 0)});
    InputLanguageRequestContext context{.layout = 1, .posted = 0, .thread_id = 42, .post = nullptr};
    // Windows that do not match still count as visited, and without a match nothing ends the walk
    // early.
    EXPECT_EQ(post_requests(context), 3u);
    EXPECT_EQ(context.posted, 0u);
    EXPECT_TRUE(posts.empty());
}

TEST_F(WindowEnumeration, FindsTheFirstVisibleWindowOfTheProcess) {
    struct Case {
        const char* name;
        std::vector<TopLevelWindow> windows;
        std::uint32_t process;
        std::optional<std::uint64_t> found;
        std::size_t visited;
    };
    // The count shows where the walk stops. In the second row window 2 matches on the second
    // visit, so windows 3 and 4 are not visited. The posting walk differs: it ends one window
    // after its last post.
    const std::vector<Case> cases{
        {"only hidden windows", {window(1, 5, false), window(2, 9), window(3, 5, false)}, 5, std::nullopt, 3},
        {"two visible windows", {window(1, 9), window(2, 5), window(3, 5), window(4, 9)}, 5, 2, 2},
        {"hidden first, then visible", {window(1, 5, false), window(2, 5)}, 5, 2, 2},
        // A window whose thread cannot be told is skipped, even for a caller looking for process 0.
        {"no thread", {window(1, 0), window(2, 0, false)}, 0, std::nullopt, 2},
        {"no windows", {}, 5, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell_->set_top_level_windows(c.windows);
        VisibleProcessWindowContext context{.window = std::nullopt, .process_id = c.process};
        EXPECT_EQ(find(context), c.visited);
        EXPECT_EQ(context.window, c.found);
    }
}

TEST_F(WindowEnumeration, AFailedListingIsTheShellsText) {
    shell_->inject_failure("top_level_windows", "cannot connect to the X server");
    const auto visited =
        enumerate_top_level_windows(*shell_, [](const TopLevelWindow&) { return EnumerationStep::Continue; });
    // The outer parentheses keep the comma in the template arguments from splitting the macro
    // call.
    EXPECT_EQ(visited, (std::expected<std::size_t, std::string>(std::unexpected("cannot connect to the X server"))));
}

}  // namespace
