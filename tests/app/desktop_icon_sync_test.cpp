// The desktop-icon step of the desktop sync, against the headless shell's monitors.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/all_commands.hpp"
#include "app/desktop_icon_window.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/command_runner.hpp"
#include "support/library_sandbox.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace app = vantorel::app;
namespace platform = vantorel::platform;
using Json = nlohmann::json;
using platform::Monitor;
using platform::Rect;
using platform::headless::HeadlessShell;
using vantorel::DesktopIconSyncPosition;
using vantorel::test::ConfigSandbox;
using vantorel::test::ScratchDir;

constexpr std::int32_t int_max = std::numeric_limits<std::int32_t>::max();
// The work area starts at y 40, below the monitor's own top edge, so the corner fallback is x 0 +
// 20 and y 40 + 20, which gives the expected {20, 60}.
const Monitor plain_monitor{"one", {0, 0, 1920, 1080}, {0, 40, 1920, 1040}, 1.0};

class DesktopIconSync : public ::testing::Test {
protected:
    void TearDown() override { shell_->shutdown(); }

    std::filesystem::path file() { return sandbox_.config().config_dir() / "desktop-icon.json"; }
    // An absent file comes back as nullopt, which keeps "nothing was stored" apart from any stored
    // content, and parsing makes the comparisons independent of spacing and key order.
    std::optional<Json> stored() {
        if (!std::filesystem::exists(file())) return std::nullopt;
        return Json::parse(ScratchDir::read(file()));
    }
    platform::PhysicalPosition window_at() const {
        const auto outer = shell_->window_state("desktop-icon").outer;
        return {outer.x, outer.y};
    }

    // Members are destroyed in reverse order, so the shell reference goes first and the config
    // directory outlives it.
    vantorel::test::LibrarySandbox sandbox_;
    std::shared_ptr<HeadlessShell> shell_ = HeadlessShell::create(1);
};

TEST_F(DesktopIconSync, OnScreenOrMovedToThePrimaryCorner) {
    struct Case {
        const char* name;
        DesktopIconSyncPosition requested;
        std::vector<Monitor> monitors;
        std::optional<std::size_t> primary;
        platform::PhysicalPosition placed;
    };
    // Adding 20 to a work area that starts at int_max - 10 would overflow 32 bits; the expected
    // corner stays at int_max on both axes.
    const Monitor far_away{"far", {0, 0, 100, 100}, {int_max - 10, int_max - 10, 10, 10}, 1.0};
    const Case cases[] = {
        {"on screen", {100, 200}, {plain_monitor}, 0, {100, 200}},
        {"on no monitor", {1'000'000, -1'000'000}, {plain_monitor}, 0, {20, 60}},
        {"corner saturates", {0, 0}, {far_away}, 0, {int_max, int_max}},
        {"no primary monitor", {1'000'000, 5}, {plain_monitor}, std::nullopt, {1'000'000, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten for each case with x and y that no case expects, so a match proves
        // both were replaced, while "visible" and "size" have to survive from here.
        ConfigSandbox::write(file(), R"({"x": 1, "y": 2, "visible": false, "size": "large"})");
        shell_->set_monitors(c.monitors, c.primary);
        const auto applied = app::apply_synced_desktop_icon_position(*shell_, c.requested);
        ASSERT_TRUE(applied) << applied.error();
        EXPECT_EQ(window_at(), c.placed);
        EXPECT_EQ(stored(), (Json{{"x", c.placed.x}, {"y", c.placed.y}, {"visible", false}, {"size", "large"}}));
    }
}

TEST_F(DesktopIconSync, FailingMoveStoresNothingAndNoWindowOnlyStores) {
    shell_->set_monitors({plain_monitor});
    // The move comes before the store: when it fails, its error text is returned and no file may
    // appear.
    shell_->inject_failure("desktop-icon.set_position", "the window cannot move");
    const auto failed = app::apply_synced_desktop_icon_position(*shell_, {100, 200});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the window cannot move");
    EXPECT_EQ(stored(), std::nullopt);
    shell_->clear_failure("desktop-icon.set_position");

    // With no window there is nothing to place, so the off-screen request is stored as it came. No
    // file exists yet, which is why "visible" and "size" take their defaults.
    shell_->remove_window("desktop-icon");
    const auto only_stored = app::apply_synced_desktop_icon_position(*shell_, {1'000'000, -1'000'000});
    ASSERT_TRUE(only_stored) << only_stored.error();
    EXPECT_EQ(stored(), (Json{{"x", 1'000'000}, {"y", -1'000'000}, {"visible", true}, {"size", "small"}}));
}

TEST_F(DesktopIconSync, CommandsReachTheIconThroughTheProgramsRegistrations) {
    const vantorel::test::CommandRunner runner(app::register_all_commands);
    // Without the icon window no corner fallback replaces the numbers, so the stored values show
    // the command's own limit: 5,000,000 becomes 1,000,000 and -5,000,000 becomes -1,000,000.
    runner.shell()->remove_window("desktop-icon");
    const auto applied = runner.call("apply_desktop_sync_settings",
                                     {{"settings", {{"desktopIconPosition", {{"x", 5'000'000}, {"y", -5'000'000}}}}}});
    ASSERT_TRUE(applied.ok) << applied.text;
    // If no file was written, value_or yields a JSON null and at() throws, which fails the test
    // instead of reading an empty optional.
    EXPECT_EQ(stored().value_or(Json()).at("x"), 1'000'000);
    EXPECT_EQ(stored().value_or(Json()).at("y"), -1'000'000);

    const auto collected = runner.call("collect_desktop_sync_settings", {{"syncTypes", {"desktopIconPosition"}}});
    ASSERT_TRUE(collected.ok) << collected.text;
    EXPECT_EQ(Json::parse(collected.text), Json::parse(R"({"desktopIconPosition":{"x":1000000,"y":-1000000}})"));
}

}  // namespace
