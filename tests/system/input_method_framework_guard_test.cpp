// The input-method guard over an input-method framework: fcitx5 and IBus stand-ins on a private
// session bus, the scripted XKB backend beneath them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input_method_framework.hpp"
#include "support/eventually.hpp"
#include "support/fake_input_frameworks.hpp"
#include "support/private_dbus.hpp"
#include "support/scratch_dir.hpp"
#include "system/english_lock_hooks.hpp"
#include "system/input_method_guard_fixture.hpp"
#include "system/keyboard_layouts.hpp"

namespace {

namespace system = vantorel::system;
namespace platform = vantorel::platform;
using namespace vantorel::test;
using namespace std::chrono_literals;

class FrameworkGuard : public InputMethodGuardFixture {
protected:
    void SetUp() override {
        InputMethodGuardFixture::SetUp();
        // The hook threads are the test's own here: none is started by an enable.
        auto& threads = system::english_lock_hook_threads();
        keyboard_started_ = threads.keyboard_started.exchange(true);
        foreground_started_ = threads.foreground_started.exchange(true);
        // XKB: one US group; the foreground window is this process's.
        platform_->layouts = {us_layout};
        platform_->set_foreground(0x100, 7, static_cast<std::uint32_t>(::getpid()), us_layout);
    }
    void TearDown() override {
        platform::install_input_method_platform(platform_.fake());
        auto& threads = system::english_lock_hook_threads();
        threads.keyboard_started.store(keyboard_started_);
        threads.foreground_started.store(foreground_started_);
        InputMethodGuardFixture::TearDown();
    }

    // fcitx5, then IBus, both on the private bus, over the scripted XKB backend; installed.
    std::shared_ptr<platform::FrameworkInputMethodPlatform> install_frameworks() {
        const std::string address = bus_.address();
        auto frameworks = std::make_shared<platform::FrameworkInputMethodPlatform>(
            platform_.fake(), std::vector<std::shared_ptr<platform::InputMethodFramework>>{
                                  platform::make_fcitx5_framework([address] { return std::optional(address); }),
                                  platform::make_ibus_framework([address] { return std::optional(address); })});
        frameworks->watch_period = 10ms;
        platform::install_input_method_platform(frameworks);
        return frameworks;
    }

    // Runs the foreground watch with the guard's procedure on a thread of the test until `done`.
    void watch_until(platform::FrameworkInputMethodPlatform& frameworks, const std::function<bool()>& done) {
        std::thread watcher([&] { frameworks.run_foreground_hook(system::english_lock_foreground_proc, {}); });
        EXPECT_TRUE(eventually(done, 10s));
        frameworks.stop_watching();
        watcher.join();
    }

    PrivateBus bus_;
    bool keyboard_started_ = false;
    bool foreground_started_ = false;
};

TEST_F(FrameworkGuard, DirectModeKeepsFcitx5InEnglishAndRestoresChineseAtThePause) {
    FakeFcitx5 fcitx5(bus_.address(), 2);  // pinyin on
    auto frameworks = install_frameworks();

    const auto layouts = system::list_keyboard_layouts();
    ASSERT_EQ(layouts.size(), 2u);
    EXPECT_EQ(layouts[0].name, "fcitx5 中文（pinyin）");
    EXPECT_EQ(layouts[1].name, "fcitx5 英文");

    const auto on = system::enable_input_method_guard(*shell_);
    ASSERT_TRUE(on.enabled) << on.message;
    EXPECT_EQ(on.message, "英文锁定已启用：全系统已切换到 fcitx5 英文。可在设置页或托盘菜单暂停。");
    EXPECT_EQ(on.previous_input_method->name, "fcitx5 中文（pinyin）");
    EXPECT_EQ(fcitx5.state(), 1);
    EXPECT_EQ(fcitx5.count("Deactivate"), 1u);
    EXPECT_TRUE(platform_->activated.empty());  // the XKB group was left alone

    // A lone Shift turns pinyin on again inside the guarded window: the watch turns it off.
    fcitx5.set_state(2);
    watch_until(*frameworks, [&] { return fcitx5.state() == 1; });
    // Another window comes to the front with its own Chinese state: it is kept in English too.
    fcitx5.set_state(2);
    platform_->set_foreground(0x200, 9, static_cast<std::uint32_t>(::getpid()), us_layout);
    watch_until(*frameworks, [&] { return fcitx5.state() == 1; });

    // The pause turns the Chinese input method back on.
    (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    EXPECT_EQ(fcitx5.state(), 2);
    EXPECT_EQ(statuses().back()["message"], "英文锁定已关闭，已恢复中文输入法。");

    // While the guard is off the watch changes nothing.
    watch_until(*frameworks, [&] { return fcitx5.count("State") > 40; });
    EXPECT_EQ(fcitx5.state(), 2);
}

TEST_F(FrameworkGuard, LegacyKeeperSwitchesIbusToEnglishAndThePauseRestoresTheEngine) {
    set_mode("legacy");
    FakeIbus ibus(bus_.address(), "libpinyin");
    install_frameworks();

    const auto on = system::enable_input_method_guard(*shell_);
    ASSERT_TRUE(on.enabled) << on.message;
    EXPECT_EQ(on.target_input_method->name, "IBus 英文");
    system::run_keeper_cycle(*shell_);
    EXPECT_EQ(ibus.engine(), "xkb:us::eng");
    EXPECT_EQ(system::current_input_method_guard_status().message, "检测到中文输入法，已切换为英文模式。");
    system::run_keeper_cycle(*shell_);
    EXPECT_EQ(system::current_input_method_guard_status().message, "英文锁定已启用，正在保持 IBus 英文。");

    const auto off = system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    EXPECT_EQ(off.message, "英文锁定已暂停\n已恢复启用前的中英文模式\n每次启用都重新记录");
    EXPECT_EQ(ibus.engine(), "libpinyin");
}

TEST_F(FrameworkGuard, WithoutAFrameworkTheXkbGroupsAreSwitchedAsBefore) {
    platform_->layouts = {pinyin_layout, us_layout};
    platform_->set_foreground(0x100, 7, static_cast<std::uint32_t>(::getpid()), pinyin_layout);
    install_frameworks();  // nobody owns either name on the bus

    EXPECT_EQ(system::installed_keyboard_layout_handles(), (std::vector<std::uint64_t>{pinyin_layout, us_layout}));
    const auto on = system::enable_input_method_guard(*shell_);
    ASSERT_TRUE(on.enabled);
    EXPECT_EQ(on.target_input_method->id, us_id);
    EXPECT_EQ(platform_->activated, (std::vector<std::uint64_t>{us_layout}));
    (void)system::pause_input_method_guard(*shell_, system::GuardPauseOrigin::Interactive);
    EXPECT_EQ(platform_->activated, (std::vector<std::uint64_t>{us_layout, pinyin_layout}));
}

// fcitx5 answers first; once it is gone, IBus is taken at the next look (after the pause between
// looks), and a framework that stops answering is never used for a switch.
TEST_F(FrameworkGuard, TheFirstFrameworkThatAnswersIsUsed) {
    FakeIbus ibus(bus_.address(), "xkb:us::eng");
    auto fcitx5 = std::make_unique<FakeFcitx5>(bus_.address(), 1);
    auto frameworks = install_frameworks();
    ASSERT_NE(frameworks->framework(), nullptr);
    EXPECT_EQ(frameworks->framework()->name(), "fcitx5");
    fcitx5.reset();
    EXPECT_EQ(frameworks->framework()->name(), "IBus");
    EXPECT_EQ(system::read_foreground_input()->layout.is_english, true);
    ibus.set_engine("rime");
    EXPECT_EQ(system::read_foreground_input()->layout.name, "IBus 中文（rime）");
}

// Both frameworks ship bus service files: looking for the one the user does not run must not
// start it.
TEST(InputMethodFrameworks, LookingForAFrameworkStartsNone) {
    ScratchDir dir;
    const auto marker = dir / "started";
    for (const char* name : {"org.fcitx.Fcitx5", "org.freedesktop.IBus"}) {
        dir.write(std::string("services/") + name + ".service",
                  std::string("[D-BUS Service]\nName=") + name + "\nExec=/bin/sh -c 'echo " + name + " >> " +
                      marker.string() + "'\n");
    }
    PrivateBus bus(dir / "services");
    const std::string address = bus.address();
    auto inner = std::make_shared<FakeInputMethodPlatform>();
    platform::FrameworkInputMethodPlatform frameworks(
        inner, {platform::make_fcitx5_framework([address] { return std::optional(address); }),
                platform::make_ibus_framework([address] { return std::optional(address); })});
    EXPECT_EQ(frameworks.framework(), nullptr);
    EXPECT_TRUE(frameworks.layout_handles().empty());
    // A start on demand would have run (and failed) before the lookup's answer came back.
    EXPECT_FALSE(std::filesystem::exists(marker)) << ScratchDir::read(marker);
}

}  // namespace
