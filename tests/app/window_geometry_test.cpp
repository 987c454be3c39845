/*
 * Checks how the main window's position, size and maximised flag travel between window.json and
 * the window. A fixture gives a test its own sandboxed configuration directory and, on request, a
 * headless shell whose main window has a known rectangle. The tests prepare the file and the
 * window, call the app function, and compare the parsed geometry, the exact file text or the
 * rectangle the shell reports. Stored records and injected failures have to be in place before the
 * call that reads them. The work area arithmetic is checked on plain values, with neither file nor
 * shell.
 */
#include "app/window_geometry.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_shell.hpp"
#include "support/config_sandbox.hpp"
#include "support/recording_native_handle.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace app = vantorel::app;
using vantorel::WindowGeometry;
using vantorel::platform::Monitor;
using vantorel::platform::PhysicalPosition;
using vantorel::platform::PhysicalSize;
using vantorel::platform::Rect;
using vantorel::platform::WindowEvent;
using vantorel::platform::WindowSize;
using vantorel::platform::headless::HeadlessShell;
using vantorel::test::ConfigSandbox;
using vantorel::test::RecordingNativeHandle;
using vantorel::test::ScratchDir;

// These limits feed the cases where a sum has to stop at the end of the 32-bit range instead of
// wrapping round.
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// GoogleTest builds a new fixture object for each test, so no window.json is carried from one test
// to the next. Within one test the file persists, and loops over cases must overwrite or remove it
// themselves.
class WindowGeometryFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return sandbox_.config_dir() / "window.json"; }
    // Writes raw text past the app's own writer, which lets a test present malformed or foreign
    // content to the reader.
    void store(const std::string& text) const { ConfigSandbox::write(file(), text); }
    // An absent file gives nullopt and an empty file gives an empty string, so a comparison can
    // tell "nothing was written" from "something empty was written".
    std::optional<std::string> stored() const {
        if (!std::filesystem::exists(file())) return std::nullopt;
        return ScratchDir::read(file());
    }

    // The main window of a fresh headless shell (one 1920 x 1080 monitor, work area 1920 x 1040),
    // `size` physical pixels large at the origin.
    std::shared_ptr<HeadlessShell> shell_with_main(PhysicalSize size = {800, 600}) {
        // Replaces the shell of an earlier call. TearDown sees only the last one, so a test that
        // calls this repeatedly shuts down each shell before asking for the next.
        shell_ = HeadlessShell::create(1);
        (void)shell_->get_window("main")->set_size(WindowSize::physical(size.width, size.height));
        (void)shell_->get_window("main")->show();
        return shell_;
    }
    // Reads the shell's own record of the window instead of asking the window for its size, so it
    // still answers while a failure is injected for main.outer_size.
    Rect main_rect() const { return shell_->window_state("main").outer; }

    void TearDown() override {
        // A test that shut its last shell down itself still gets here with shell_ set, so
        // shutdown() has to accept a second call.
        if (shell_) shell_->shutdown();
    }

    // Declared before shell_ and therefore destroyed after it: the configuration directory
    // outlives the fixture's reference to the shell.
    ConfigSandbox sandbox_;
    std::shared_ptr<HeadlessShell> shell_;
};

// ---------------------------------------------------------------------------------------------
// Reading and writing window.json.

TEST_F(WindowGeometryFile, ReadsOnlyOneValidObjectOfAtLeast640By480) {
    struct Case {
        const char* name;
        std::string text;
        // nullopt means the reader must reject the whole text; there is no partly filled result.
        std::optional<WindowGeometry> expected;
    };
    // Each rejected text differs from an acceptable one in a single respect. 639 and 479 lie one
    // below the minimum, and 4294967296 is one above the largest unsigned 32-bit value. An unknown
    // key is ignored but a repeated known key is refused, and 100.0 is refused although its value
    // is whole.
    const std::vector<Case> cases = {
        {"too narrow", R"({"x": 100, "y": 50, "width": 639, "height": 800, "maximized": false})", std::nullopt},
        {"too low", R"({"x": 100, "y": 50, "width": 800, "height": 479, "maximized": false})", std::nullopt},
        {"smallest size", R"({"x": 100, "y": 50, "width": 640, "height": 480, "maximized": true})",
         WindowGeometry{100, 50, 640, 480, true}},
        {"negative position", R"({"x": -1920, "y": -20, "width": 1280, "height": 720, "maximized": false})",
         WindowGeometry{-1920, -20, 1280, 720, false}},
        {"keys in another order", R"({"maximized": false, "height": 720, "width": 1280, "y": 2, "x": 1})",
         WindowGeometry{1, 2, 1280, 720, false}},
        {"extra key", R"({"x": 1, "y": 2, "width": 1280, "height": 720, "maximized": false, "dpi": 2})",
         WindowGeometry{1, 2, 1280, 720, false}},
        {"duplicate key", R"({"x": 1, "x": 2, "y": 2, "width": 1280, "height": 720, "maximized": false})",
         std::nullopt},
        {"missing key", R"({"x": 1, "y": 2, "width": 1280, "height": 720})", std::nullopt},
        {"fraction for an integer", R"({"x": 100.0, "y": 2, "width": 1280, "height": 720, "maximized": false})",
         std::nullopt},
        {"negative width", R"({"x": 1, "y": 2, "width": -1280, "height": 720, "maximized": false})", std::nullopt},
        {"width beyond 32 bits", R"({"x": 1, "y": 2, "width": 4294967296, "height": 720, "maximized": false})",
         std::nullopt},
        {"text after the object", R"({"x": 1, "y": 2, "width": 1280, "height": 720, "maximized": false} x)",
         std::nullopt},
        {"array form", R"([1, 2, 1280, 720, false])", std::nullopt},
        {"not JSON", "window", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    // Has to run before the first store(), while the sandbox still holds no window.json.
    EXPECT_EQ(app::load_window_geometry(), std::nullopt) << "no file";
    for (const auto& c : cases) {
        store(c.text);
        EXPECT_EQ(app::load_window_geometry(), c.expected) << c.name;
    }
}

TEST_F(WindowGeometryFile, WritesTheGoldenTextAndDropsUnknownKeys) {
    // The directory must be absent here, so that the successful write below shows that the writer
    // creates it.
    ASSERT_FALSE(std::filesystem::exists(sandbox_.config_dir()));
    ASSERT_TRUE(app::write_window_geometry(WindowGeometry{-120, -8, 1440, 900, true}));
    // Fixes the layout byte for byte: two-space indent, this key order, and no newline after the
    // closing brace.
    const std::string golden =
        "{\n  \"x\": -120,\n  \"y\": -8,\n  \"width\": 1440,\n  \"height\": 900,\n  \"maximized\": true\n}";
    EXPECT_EQ(stored(), golden);

    // The record has no place for "later", so reading and writing back loses it, including its
    // nested object.
    store(R"({"x": 7, "y": 8, "width": 1280, "height": 720, "maximized": false, "later": {"a": 1}})");
    const auto read = app::load_window_geometry();
    ASSERT_TRUE(read);
    ASSERT_TRUE(app::write_window_geometry(*read));
    EXPECT_EQ(stored(),
              "{\n  \"x\": 7,\n  \"y\": 8,\n  \"width\": 1280,\n  \"height\": 720,\n  \"maximized\": false\n}");
}

// Every record ties its width to its x, as width = 1000 + x, so a file mixed from two writers
// would show a pair that doesn't match, such as x 3 with width 1005.
TEST_F(WindowGeometryFile, ConcurrentWritersLeaveOneWholeRecordAndNoTemporaryFiles) {
    std::vector<std::thread> writers;
    for (std::int32_t i = 0; i < 8; ++i) {
        // The index is captured by value because the loop variable changes while the threads are
        // already running.
        writers.emplace_back([i] {
            for (std::int32_t round = 0; round < 5; ++round)
                (void)app::write_window_geometry(
                    WindowGeometry{i, round, 1000u + static_cast<std::uint32_t>(i), 700, false});
        });
    }
    // Joining comes before reading: only then is the last write finished and the directory listing
    // final.
    for (auto& writer : writers) writer.join();
    const auto read = app::load_window_geometry();
    ASSERT_TRUE(read) << stored().value_or("<no file>");
    EXPECT_EQ(read->width, 1000u + static_cast<std::uint32_t>(read->x));
    // The write that lands last is also the last one of its own thread, and that is round 4
    // whichever thread wins.
    EXPECT_EQ(read->y, 4);
    // Comparing the complete set of names makes any leftover temporary file fail the test.
    EXPECT_EQ(ScratchDir::names_in(sandbox_.config_dir()), (std::set<std::string>{"window.json"}));
}

// ---------------------------------------------------------------------------------------------
// Restoring the position.

TEST_F(WindowGeometryFile, RestoreWithoutStoredGeometryCentres) {
    auto shell = shell_with_main();
    app::restore_main_window_position(*shell->get_window("main"));
    // Centring uses the work area: (1920 - 800) / 2 = 560 and (1040 - 600) / 2 = 220. The full
    // monitor height of 1080 would give 240.
    EXPECT_EQ(main_rect(), (Rect{560, 220, 800, 600}));
}

TEST_F(WindowGeometryFile, RestoreMovesOnlyWhenTheCentreOfTheCurrentSizeIsOnAWorkArea) {
    // Work area 1920 x 1040 at the origin; the window is 800 x 600 now, so its centre is the
    // stored position plus (400, 300).
    struct Case {
        const char* name;
        WindowGeometry stored;
        Rect expected;
    };
    // The edges count as inside: 1520 + 400 = 1920 and 740 + 300 = 1040 keep the stored position,
    // while one pixel more falls back to centring. The expected size stays 800 x 600 in every case
    // because restoring moves the window and never applies the stored size.
    const std::vector<Case> cases = {
        {"well inside", {100, 50, 1000, 700, false}, {100, 50, 800, 600}},
        {"centre on the right edge", {1520, 50, 1000, 700, false}, {1520, 50, 800, 600}},
        {"centre on the bottom edge", {100, 740, 1000, 700, false}, {100, 740, 800, 600}},
        {"centre one pixel right of the work area", {1521, 50, 1000, 700, false}, {560, 220, 800, 600}},
        {"centre one pixel below the work area", {100, 741, 1000, 700, false}, {560, 220, 800, 600}},
        {"monitor since removed", {4000, 50, 1000, 700, false}, {560, 220, 800, 600}},
        // The stored width would put the centre on the right edge (1600 + 320); the current
        // width puts it off screen (1600 + 400).
        {"stored size not used for the centre", {1600, 50, 640, 480, false}, {560, 220, 800, 600}},
    };
    for (const auto& c : cases) {
        // A new shell puts the window back at its starting rectangle, so a case can't pass on the
        // position the previous one left behind.
        auto shell = shell_with_main();
        ASSERT_TRUE(app::write_window_geometry(c.stored));
        const auto before = stored();
        app::restore_main_window_position(*shell->get_window("main"));
        EXPECT_EQ(main_rect(), c.expected) << c.name;
        EXPECT_EQ(stored(), before) << c.name << ": restoring never writes";
        shell->shutdown();
    }
}

TEST_F(WindowGeometryFile, RestoreFallsBackOnTheStoredSizeAndMovesWhenMonitorsCannotBeListed) {
    {
        // Outer size unreadable: the stored 1400 puts the centre at 1200 + 700, on screen.
        auto shell = shell_with_main();
        ASSERT_TRUE(app::write_window_geometry(WindowGeometry{1200, 50, 1400, 700, false}));
        shell->inject_failure("main.outer_size", "no size");
        app::restore_main_window_position(*shell->get_window("main"));
        EXPECT_EQ(main_rect(), (Rect{1200, 50, 800, 600}));
        shell->shutdown();
    }
    {
        auto shell = shell_with_main();
        ASSERT_TRUE(app::write_window_geometry(WindowGeometry{4000, -3000, 1400, 700, false}));
        // With a readable monitor list x = 4000 leads to centring, as in the removed monitor case
        // above. Without a list there is nothing to check the point against, and the stored
        // position is applied as it is.
        shell->inject_failure("monitors", "no monitors");
        app::restore_main_window_position(*shell->get_window("main"));
        EXPECT_EQ(main_rect(), (Rect{4000, -3000, 800, 600}));
    }
}

TEST(WorkArea, EdgesCountAndSumsSaturate) {
    // Bounds and work area get the same rectangle, so a case describes a monitor by one area only.
    const auto monitor = [](Rect area) { return Monitor{"m", area, area, 1.0}; };
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        PhysicalPosition point;
        bool inside;
    };
    // Both far edges are inclusive: -1920 + 1920 = 0 and -40 + 1080 = 1040 still count. For the
    // same reason an area of size zero contains its own corner. A far edge beyond the 32-bit range
    // stops at the maximum, which then counts as inside.
    const std::vector<Case> cases = {
        {"no monitors", {}, {0, 0}, false},
        {"top-left corner", {monitor({-1920, -40, 1920, 1080})}, {-1920, -40}, true},
        {"bottom-right corner", {monitor({-1920, -40, 1920, 1080})}, {0, 1040}, true},
        {"left of it", {monitor({-1920, -40, 1920, 1080})}, {-1921, 0}, false},
        {"second monitor", {monitor({0, 0, 100, 100}), monitor({100, 0, 100, 100})}, {200, 100}, true},
        // The width is capped before the sum: -100 + 2147483647, not a saturated -100 + 4294967295.
        {"huge width, last inside", {monitor({-100, 0, u32_max, 10})}, {i32_max - 100, 5}, true},
        {"huge width, first outside", {monitor({-100, 0, u32_max, 10})}, {i32_max - 99, 5}, false},
        {"sum saturates at the limit", {monitor({i32_max - 5, i32_max - 5, 100, 100})}, {i32_max, i32_max}, true},
        {"lowest corner", {monitor({i32_min, i32_min, 0, 0})}, {i32_min, i32_min}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(app::is_point_on_work_area(c.monitors, c.point), c.inside) << c.name;

    // Half of the largest unsigned value is 2147483647. Added to i32_max - 1 it saturates at
    // i32_max; added to i32_min it gives exactly -1.
    EXPECT_EQ(app::rectangle_centre({i32_max - 1, i32_min}, {u32_max, u32_max}), (PhysicalPosition{i32_max, -1}));
    // Odd sizes round down: 10 + 5 / 2 = 12 and 20 + 7 / 2 = 23.
    EXPECT_EQ(app::rectangle_centre({10, 20}, {5, 7}), (PhysicalPosition{12, 23}));
}

// ---------------------------------------------------------------------------------------------
// Storing the geometry.

TEST_F(WindowGeometryFile, SaveStoresTheOuterRectangleOrMarksTheStoredOneMaximised) {
    const std::string earlier =
        "{\n  \"x\": 100,\n  \"y\": 50,\n  \"width\": 1000,\n  \"height\": 700,\n  \"maximized\": false\n}";
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool minimise;
        bool maximise;
        std::optional<WindowGeometry> after;
    };
    // A maximised window keeps the stored rectangle and only turns the flag on, so the normal size
    // isn't lost. Without a stored rectangle there is nothing to mark, and no file appears.
    const std::vector<Case> cases = {
        {"normal", earlier, false, false, WindowGeometry{30, 40, 800, 600, false}},
        {"normal, no file", std::nullopt, false, false, WindowGeometry{30, 40, 800, 600, false}},
        {"minimised", earlier, true, false, WindowGeometry{100, 50, 1000, 700, false}},
        {"minimised, no file", std::nullopt, true, false, std::nullopt},
        {"maximised", earlier, false, true, WindowGeometry{100, 50, 1000, 700, true}},
        {"maximised, no file", std::nullopt, false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left; removing a file that doesn't exist is not an error.
        std::filesystem::remove(file());
        if (c.file) store(*c.file);
        auto shell = shell_with_main();
        auto main = shell->get_window("main");
        (void)main->set_position({30, 40});
        // The window already stands at (30, 40) here, which differs from the stored (100, 50), so
        // the result shows which of the two rectangles was kept.
        if (c.minimise) (void)main->minimize();
        if (c.maximise) (void)main->maximize();
        app::save_window_geometry(*main);
        EXPECT_EQ(app::load_window_geometry(), c.after) << c.name;
        if (c.minimise) {
            // Compares the text and not only the parsed record, and also covers the case where no
            // file may appear.
            EXPECT_EQ(stored(), c.file) << c.name << ": a minimised window never changes the file";
        }
        shell->shutdown();
    }
}

TEST_F(WindowGeometryFile, EndOfMoveStoresWhatTheNativeWindowShows) {
    RecordingNativeHandle native;
    native.rect = Rect{-5, 7, 1300, 800};
    EXPECT_EQ(app::geometry_at_end_of_move(native), (WindowGeometry{-5, 7, 1300, 800, false}));

    // The native rectangle stays readable, yet it must not be used: a maximised window reports the
    // stored rectangle with the flag set, or nothing if none is stored.
    native.maximized = true;
    EXPECT_EQ(app::geometry_at_end_of_move(native), std::nullopt) << "maximised without a stored rectangle";
    ASSERT_TRUE(app::write_window_geometry(WindowGeometry{100, 50, 1000, 700, false}));
    EXPECT_EQ(app::geometry_at_end_of_move(native), (WindowGeometry{100, 50, 1000, 700, true}));

    // The maximised flag and the stored record are both still there, so this also shows that
    // minimised takes precedence.
    native.minimized = true;
    EXPECT_EQ(app::geometry_at_end_of_move(native), std::nullopt) << "minimised";

    native.minimized = false;
    native.maximized = false;
    // The stored record still exists, so an unreadable rectangle must give nothing instead of
    // falling back on the file.
    native.rect.reset();
    EXPECT_EQ(app::geometry_at_end_of_move(native), std::nullopt) << "rectangle unreadable";
}

TEST_F(WindowGeometryFile, RecorderWritesAtTheEndOfAMoveOnAThreadOfItsOwn) {
    auto shell = shell_with_main();
    auto main = shell->get_window("main");
    auto native = main->native_handle();
    ASSERT_TRUE(native);
    // The first star unwraps the result checked above and the second follows the handle it holds.
    ASSERT_TRUE(app::install_window_geometry_recorder(*shell, main, **native));

    WindowEvent moved;
    moved.kind = WindowEvent::Kind::Moved;
    moved.position = {64, 32};
    shell->inject_window_event("main", moved);
    WindowEvent ended;
    ended.kind = WindowEvent::Kind::MoveResizeEnded;
    // The record is expected after this event, with the position from the Moved event and the size
    // set by shell_with_main().
    shell->inject_window_event("main", ended);

    // The write happens on the blocking pool; wait for it (no timing is asserted).
    std::optional<WindowGeometry> read;
    // Polls for up to 2000 x 5 ms, about ten seconds, and stops at the first readable record. If
    // none arrives, read stays empty and the comparison below fails.
    for (int i = 0; i < 2000 && !read; ++i) {
        read = app::load_window_geometry();
        if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(read, (WindowGeometry{64, 32, 800, 600, false}));
}

TEST_F(WindowGeometryFile, RecorderInstallFailsWithTheShellTextWhenTheNativeWindowIsUnreachable) {
    auto shell = shell_with_main();
    auto main = shell->get_window("main");
    auto native = main->native_handle();
    ASSERT_TRUE(native);
    // Injected after the handle was fetched, so the failure can only strike the lookup made during
    // installation. Its text must come back unchanged.
    shell->inject_failure("main.native_handle", "窗口句柄不可用");
    EXPECT_EQ(app::install_window_geometry_recorder(*shell, main, **native),
              std::unexpected(std::string("窗口句柄不可用")));
}

}  // namespace
