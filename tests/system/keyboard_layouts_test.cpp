/*
 * Checks how keyboard layouts are described, listed, looked up, read from the foreground window
 * and activated, all against a fake input method platform and a sandboxed registry. Tests fill the
 * fake's fields before calling the system functions, and the activation test reads back what the
 * fake recorded. Layout texts take another path: they are written as JSON to the sandbox's machine
 * registry. The last test stands outside the fixture, so it shows the answers when no fake
 * platform is installed.
 */
#include "system/keyboard_layouts.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_input_method_platform.hpp"
#include "system/register_commands.hpp"

namespace {

namespace system = vantorel::system;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScopedInputMethodPlatform;

class KeyboardLayouts : public ::testing::Test {
protected:
    ConfigSandbox sandbox_;
    ScopedInputMethodPlatform platform_;
};

// The low 16 bits of a handle are its Windows language id, and the low 10 bits of that are the
// primary language. So 0x1009 & 0x3FF = 0x009 makes a layout English even where only the plain
// name "English" is given. Descriptions and layout texts are trimmed, and a blank one counts as
// none.
TEST_F(KeyboardLayouts, NamesFollowTheDescriptionTheLayoutTextAndTheLanguage) {
    struct Case {
        std::uint64_t handle;
        const char* description;  // nullptr: none
        const char* layout_text;  // nullptr: no registry key
        const char* name;
        const char* id;
        bool english;
    };
    const Case cases[] = {
        {0x08040804, "微软拼音", nullptr, "微软拼音", "0000000008040804", false},
        {0xE0010411, " Microsoft IME ", nullptr, "Japanese - Microsoft IME", "00000000E0010411", false},
        {0xE0010412, "IME", nullptr, "Korean - IME", "00000000E0010412", false},
        {0x04090409, nullptr, " US ", "English (United States) - US", "0000000004090409", true},
        {0x04090409, nullptr, nullptr, "English (United States)", "0000000004090409", true},
        {0x04090409, "  ", "   ", "English (United States)", "0000000004090409", true},
        {0x10091009, nullptr, nullptr, "English", "0000000010091009", true},
        {0x10091009, "Canadian", nullptr, "Canadian", "0000000010091009", true},
        {0x00000415, nullptr, nullptr, "Windows input method", "0000000000000415", false},
        {0xFFFFFFFF00000C09, nullptr, nullptr, "English (Australia)", "FFFFFFFF00000C09", true},
    };
    for (const Case& c : cases) {
        // The fake lives for the whole test, so a description left by an earlier row would change
        // the later rows that reuse a handle.
        platform_->descriptions.clear();
        if (c.description) platform_->descriptions[c.handle] = c.description;
        nlohmann::json registry = nlohmann::json::object();
        if (c.layout_text) {
            // The key uses only the low 32 bits as eight hex digits, whereas the id shows all 64
            // bits as sixteen.
            registry[fmt::format("SYSTEM\\CurrentControlSet\\Control\\Keyboard Layouts\\{:08X}", c.handle & 0xFFFFFFFF)]
                    ["Layout Text"] = c.layout_text;
        }
        // Written even when empty: the " US " text of one row would otherwise still be found by
        // the next, which has the same handle.
        ConfigSandbox::write(sandbox_.machine_registry(), registry.dump());
        const auto layout = system::describe_keyboard_layout(c.handle);
        EXPECT_EQ(layout.name, c.name) << c.id;
        EXPECT_EQ(layout.id, c.id);
        EXPECT_EQ(layout.is_english, c.english) << c.id;
    }
}

TEST_F(KeyboardLayouts, ListIsSortedByNameThenIdWithEqualIdsOnce) {
    // 0x04090409 and 0x100000409 share the language 0x0409 and so the same name, which leaves
    // their order to the id. The Chinese name comes last because its UTF-8 bytes sort after ASCII
    // letters.
    platform_->layouts = {0x08040804, 0x04090409, 0x1'0000'0409, 0x08040804, 0x00000415};
    platform_->descriptions[0x08040804] = "微软拼音";
    const auto layouts = system::list_keyboard_layouts();
    std::vector<std::string> ids;
    for (const auto& layout : layouts) ids.push_back(layout.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"0000000004090409", "0000000100000409", "0000000000000415",
                                             "0000000008040804"}));
}

TEST_F(KeyboardLayouts, FindMatchesIdsIgnoringAsciiCaseButNotSpaces) {
    platform_->layouts = {0xE0010411, 0x04090409};
    EXPECT_EQ(system::find_installed_layout("00000000e0010411"), 0xE0010411u);
    EXPECT_EQ(system::find_installed_layout("0000000004090409"), 0x04090409u);
    EXPECT_EQ(system::find_installed_layout(" 0000000004090409"), std::nullopt);
    // The leading zeros are part of the id, so the same number written shorter does not match.
    EXPECT_EQ(system::find_installed_layout("4090409"), std::nullopt);
    EXPECT_EQ(system::find_installed_layout(""), std::nullopt);
}

TEST_F(KeyboardLayouts, ForegroundSnapshotNeedsAWindowAThreadAndALayout) {
    EXPECT_FALSE(system::read_foreground_input());
    // The window belongs to this test's own process, which is why the executable name expected
    // below is that of the test program.
    platform_->set_foreground(0x200, 9, static_cast<std::uint32_t>(::getpid()), 0x04090409);
    const auto snapshot = system::read_foreground_input();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->window, 0x200u);
    EXPECT_EQ(snapshot->thread_id, 9u);
    EXPECT_EQ(snapshot->layout.id, "0000000004090409");
    EXPECT_EQ(snapshot->exe_name, "test_system");

    platform_->foreground_window->layout = 0;
    EXPECT_FALSE(system::read_foreground_input());
    // The layout is restored first, so the next refusal can only come from the missing thread.
    platform_->foreground_window->layout = 0x04090409;
    platform_->foreground_window->thread_id = 0;
    EXPECT_FALSE(system::read_foreground_input());
}

TEST_F(KeyboardLayouts, ActivationNeedsBothHandlesAndTheWindowsThread) {
    platform_->set_foreground(0x200, 9, 1, 0x04090409);
    EXPECT_FALSE(system::activate_layout_for_window(0, 0x08040804));
    EXPECT_FALSE(system::activate_layout_for_window(0x200, 0));
    // 0x300 is not the window set above, so no thread is known for it.
    EXPECT_FALSE(system::activate_layout_for_window(0x300, 0x08040804));
    EXPECT_TRUE(platform_->activated.empty());
    EXPECT_TRUE(system::activate_layout_for_window(0x200, 0x08040804));
    EXPECT_EQ(platform_->activated, std::vector<std::uint64_t>{0x08040804});
}

TEST(KeyboardLayoutsWithoutBackend, NoLayoutsNoForegroundAndAnEmptyListCommand) {
    ConfigSandbox sandbox;
    EXPECT_TRUE(system::installed_keyboard_layout_handles().empty());
    EXPECT_FALSE(system::read_foreground_input());
    const vantorel::test::CommandRunner runner(system::register_commands);
    const auto answer = runner.call("list_input_method_guard_layouts", nlohmann::json::object());
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(nlohmann::json::parse(answer.text), nlohmann::json::array());
}

}  // namespace
