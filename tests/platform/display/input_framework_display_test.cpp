// The display server's side of the system utilities, on the display tests' Xvfb and session bus:
// the current display modes from XRandR, and the input-method guard driving Debian's real fcitx5.
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bus_connection.hpp"
#include "platform/display/display_session.hpp"  // Process
#include "platform/gtk/x11_display_modes.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/input_method_framework.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/fake_input_method_platform.hpp"
#include "system/english_lock_hooks.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_runtime.hpp"

namespace {

namespace platform = vantorel::platform;
namespace system = vantorel::system;
using namespace std::chrono_literals;

TEST(DisplayModes, XrandrNamesTheCurrentModeOfTheVirtualScreen) {
    const auto modes = platform::gtk::x11_current_output_modes();
    ASSERT_FALSE(modes.empty());
    EXPECT_FALSE(modes[0].output.empty());
    EXPECT_EQ(modes[0].width, 1600u);
    EXPECT_EQ(modes[0].height, 1000u);
}

// fcitx5 with a group of two keyboards: the second one stands in for the Chinese input method
// (the framework's "active" state is any input method after the group's first).
constexpr const char* two_keyboard_profile = R"([Groups/0]
Name=Default
Default Layout=us
DefaultIM=keyboard-de

[Groups/0/Items/0]
Name=keyboard-us
Layout=

[Groups/0/Items/1]
Name=keyboard-de
Layout=

[GroupOrder]
0=Default
)";

std::optional<bool> call_ok(GDBusConnection* connection, const char* path, const char* interface, const char* method,
                            GVariant* arguments, const char* reply_type, GVariant** reply = nullptr) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection, "org.fcitx.Fcitx5", path, interface, method, arguments,
                                                   reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    if (answer == nullptr) return std::nullopt;
    if (reply != nullptr) *reply = answer;
    else g_variant_unref(answer);
    return true;
}

TEST(RealFcitx5, TheGuardKeepsItInEnglishAndRestoresItAtThePause) {
    if (::access("/usr/bin/fcitx5", X_OK) != 0) GTEST_SKIP() << "fcitx5 is not installed";
    vantorel::test::ConfigSandbox sandbox;  // fcitx5 reads its profile from here too
    vantorel::test::ConfigSandbox::write(sandbox.root() / "config" / "fcitx5" / "profile", two_keyboard_profile);
    vantorel::test::Process fcitx5({"fcitx5", "--disable=all", "--enable=dbus,keyboard,dbusfrontend"}, {},
                                   sandbox.root() / "fcitx5.log");
    const auto address = platform::BusConnection::session_bus_address();
    ASSERT_TRUE(address);
    const auto framework = platform::make_fcitx5_framework([address] { return address; });
    // It answers once it is up; a fcitx5 that cannot run here ends instead.
    vantorel::test::eventually([&] { return framework->chinese_active().has_value() || !fcitx5.running(); });
    if (!framework->chinese_active().has_value())
        GTEST_SKIP() << "fcitx5 does not start here; see " << (sandbox.root() / "fcitx5.log");

    // An input context of a client of ours, focused, as a focused text field of a DCC window
    // would have; it lives as long as this connection.
    GError* error = nullptr;
    GDBusConnection* client = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    ASSERT_NE(client, nullptr);
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a(ss)"));
    g_variant_builder_add(&details, "(ss)", "program", "blender");
    GVariant* created = nullptr;
    ASSERT_TRUE(call_ok(client, "/org/freedesktop/portal/inputmethod", "org.fcitx.Fcitx.InputMethod1",
                        "CreateInputContext", g_variant_new("(a(ss))", &details), "(oay)", &created));
    const gchar* context = nullptr;
    g_variant_get_child(created, 0, "&o", &context);
    const std::string context_path = context;
    g_variant_unref(created);
    ASSERT_TRUE(call_ok(client, context_path.c_str(), "org.fcitx.Fcitx.InputContext1", "FocusIn", nullptr, nullptr));
    ASSERT_TRUE(vantorel::test::eventually([&] { return framework->has_focused_context(); }));
    // The controller answers before the profile's input methods are loaded: until they are, an
    // Activate changes nothing.
    ASSERT_TRUE(vantorel::test::eventually(
        [&] { return framework->switch_to_chinese() && framework->chinese_active() == true; }));

    // The guard over fcitx5, the foreground window scripted; no hook thread of its own.
    vantorel::test::ScopedInputMethodPlatform inner;
    inner->layouts = {0x04090409};
    inner->set_foreground(0x100, 7, static_cast<std::uint32_t>(::getpid()), 0x04090409);
    auto frameworks = std::make_shared<platform::FrameworkInputMethodPlatform>(
        inner.fake(), std::vector<std::shared_ptr<platform::InputMethodFramework>>{framework});
    frameworks->watch_period = 10ms;
    platform::install_input_method_platform(frameworks);
    auto& threads = system::english_lock_hook_threads();
    const bool keyboard_started = threads.keyboard_started.exchange(true);
    const bool foreground_started = threads.foreground_started.exchange(true);
    system::english_lock_enabled().store(false);
    if (auto lock = system::input_method_guard_runtime().lock()) **lock = system::InputMethodGuardRuntime{};
    auto shell = platform::headless::HeadlessShell::create(1);

    const auto on = system::enable_input_method_guard(*shell);
    EXPECT_TRUE(on.enabled) << on.message;
    EXPECT_EQ(on.message, "英文锁定已启用：全系统已切换到 fcitx5 英文。可在设置页或托盘菜单暂停。");
    EXPECT_EQ(framework->chinese_active(), false);

    // Chinese turned on again behind the guard's back (a lone Shift): the watch turns it off.
    ASSERT_TRUE(framework->switch_to_chinese());
    std::thread watcher([&] { frameworks->run_foreground_hook(system::english_lock_foreground_proc, {}); });
    EXPECT_TRUE(vantorel::test::eventually([&] { return framework->chinese_active() == false; }));
    frameworks->stop_watching();
    watcher.join();

    const auto off = system::pause_input_method_guard(*shell, system::GuardPauseOrigin::Interactive);
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(framework->chinese_active(), true);

    shell->shutdown();
    threads.keyboard_started.store(keyboard_started);
    threads.foreground_started.store(foreground_started);
    if (auto lock = system::input_method_guard_runtime().lock()) **lock = system::InputMethodGuardRuntime{};
    g_dbus_connection_close_sync(client, nullptr, nullptr);
    g_object_unref(client);
}

}  // namespace
