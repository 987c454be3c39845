// The main window's stored geometry (window.json): reading and writing it, storing the window's
// current rectangle, putting the window back at start-up and recording the end of each move or
// resize.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "records/settings_records.hpp"

namespace vantorel::app {

// Sizes below these count as no stored geometry.
inline constexpr std::uint32_t min_stored_window_width = 640;
inline constexpr std::uint32_t min_stored_window_height = 480;

// window.json in the configuration folder.
std::filesystem::path window_geometry_path();

// The stored geometry; none when the file is missing, is not one JSON object holding a valid
// record, or is smaller than 640 x 480.
std::optional<WindowGeometry> load_window_geometry();

// Creates the folder when missing and replaces the file atomically with the record (keys x, y,
// width, height, maximized; two-space indent; no final line break). Writers of window.json take
// turns. The failure's text otherwise.
std::expected<void, std::string> write_window_geometry(const WindowGeometry& geometry);

// Stores the window's current geometry: nothing while it is minimised; while it is maximised the
// stored rectangle marked maximised (nothing when none is stored); otherwise its outer rectangle.
// Every failure is ignored.
void save_window_geometry(platform::Window& window);

// Moves the window to the stored position when the centre of a window of its current size placed
// there lies on a work area (or the monitors cannot be listed), else centres it; centres it when
// nothing is stored. The stored size is never applied. Every failure is ignored.
void restore_main_window_position(platform::Window& window);

// True when some monitor's work area contains the point, edges included.
bool is_point_on_work_area(const std::vector<platform::Monitor>& monitors, platform::PhysicalPosition point);

// The centre of a rectangle: integer halves, sums saturating at the 32-bit signed limit.
platform::PhysicalPosition rectangle_centre(platform::PhysicalPosition origin, platform::PhysicalSize size);

// What the end of a move or resize stores, read from the native window: none while it is
// minimised; while it is maximised the stored geometry marked maximised (none when nothing is
// stored); otherwise its outer rectangle (none when that cannot be read).
std::optional<WindowGeometry> geometry_at_end_of_move(const platform::NativeHandle& native);

// Body of the short-lived work that writes one recorded geometry; its failure is ignored.
void save_window_geometry_thread(WindowGeometry geometry);

// Hangs the geometry recorder on the window: at the end of each move or resize it writes
// `geometry_at_end_of_move` on the application's blocking pool, so the event loop never waits for
// the disk (inline when the application is gone or not shared); it stops when the window is
// destroyed. The recorder keeps no native handle (not even the caller's `native`): it attaches
// through the window, reaching its native window afresh at each event, and answers the shell's
// text when the native window cannot be reached.
std::expected<void, std::string> install_window_geometry_recorder(platform::AppHandle& app,
                                                                  const platform::WindowPtr& window,
                                                                  platform::NativeHandle& native);

}  // namespace vantorel::app
