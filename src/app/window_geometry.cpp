#include "app/window_geometry.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/window_step.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/state_file_object.hpp"

namespace vantorel::app {

namespace {

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Writers of window.json take turns: the end-of-move threads of quick successive moves and the
// stores of other threads.
std::mutex& window_geometry_file_lock() {
    static std::mutex lock;
    return lock;
}

// A geometry that cannot be stored only means the next start places the window afresh.
void log_geometry_write(const std::expected<void, std::string>& written) {
    platform::log_failure(written, "[Vantorel window] could not store the window geometry in {}",
                          window_geometry_path().string());
}

std::expected<void, std::string> write_window_geometry_locked(const WindowGeometry& geometry) {
    return base::write_json_text_file(window_geometry_path(), serialize_window_geometry_pretty(geometry));
}

// Marks the stored geometry maximised, leaving its rectangle the last normal one; nothing when
// none is stored. Load and write happen under one turn of the lock.
void mark_stored_geometry_maximized() {
    std::lock_guard lock(window_geometry_file_lock());
    auto stored = load_window_geometry();
    if (!stored) return;
    stored->maximized = true;
    log_geometry_write(write_window_geometry_locked(*stored));
}

}  // namespace

std::filesystem::path window_geometry_path() { return base::manager_config_dir() / "window.json"; }

std::optional<WindowGeometry> load_window_geometry() {
    auto stored = base::read_state_file_object<WindowGeometry>(window_geometry_path());
    if (!stored) return std::nullopt;
    if (stored->width < min_stored_window_width || stored->height < min_stored_window_height) return std::nullopt;
    return stored;
}

std::expected<void, std::string> write_window_geometry(const WindowGeometry& geometry) {
    std::lock_guard lock(window_geometry_file_lock());
    return write_window_geometry_locked(geometry);
}

void save_window_geometry(platform::Window& window) {
    // A minimised window's rectangle is never stored.
    if (window.is_minimized().value_or(false)) return;
    if (window.is_maximized().value_or(false)) {
        mark_stored_geometry_maximized();
        return;
    }
    const auto position = window.outer_position();
    if (!position) return;
    const auto size = window.outer_size();
    if (!size) return;
    log_geometry_write(write_window_geometry(WindowGeometry{position->x, position->y, size->width, size->height, false}));
}

platform::PhysicalPosition rectangle_centre(platform::PhysicalPosition origin, platform::PhysicalSize size) {
    const auto half = [](std::int32_t start, std::uint32_t extent) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{start} + extent / 2, int32_max));
    };
    return {half(origin.x, size.width), half(origin.y, size.height)};
}

void restore_main_window_position(platform::Window& window) {
    const auto stored = load_window_geometry();
    if (!stored) {
        window_step(window.center(), "center", window);
        return;
    }
    // The centre of the window as it is now, placed at the stored position; the stored size is
    // only a stand-in for an unreadable one.
    const platform::PhysicalSize size =
        window.outer_size().value_or(platform::PhysicalSize{stored->width, stored->height});
    const platform::PhysicalPosition position{stored->x, stored->y};
    const auto monitors = window.available_monitors();
    if (monitors && !is_point_on_work_area(*monitors, rectangle_centre(position, size))) {
        window_step(window.center(), "center", window);
        return;
    }
    window_step(window.set_position(position), "set_position", window);
}

bool is_point_on_work_area(const std::vector<platform::Monitor>& monitors, platform::PhysicalPosition point) {
    for (const auto& monitor : monitors) {
        const auto& area = monitor.work_area;
        // Extents are capped before the sums, which saturate.
        const std::int64_t right =
            std::min(std::int64_t{area.x} + std::min<std::int64_t>(area.width, int32_max), int32_max);
        const std::int64_t bottom =
            std::min(std::int64_t{area.y} + std::min<std::int64_t>(area.height, int32_max), int32_max);
        if (point.x >= area.x && point.x <= right && point.y >= area.y && point.y <= bottom) return true;
    }
    return false;
}

std::optional<WindowGeometry> geometry_at_end_of_move(const platform::NativeHandle& native) {
    if (native.is_minimized()) return std::nullopt;
    if (native.is_maximized()) {
        auto stored = load_window_geometry();
        if (stored) stored->maximized = true;
        return stored;
    }
    const auto rect = native.outer_rect();
    if (!rect) return std::nullopt;
    return WindowGeometry{rect->x, rect->y, rect->width, rect->height, false};
}

void save_window_geometry_thread(WindowGeometry geometry) { log_geometry_write(write_window_geometry(geometry)); }

std::expected<void, std::string> install_window_geometry_recorder(platform::AppHandle& app,
                                                                  const platform::WindowPtr& window,
                                                                  platform::NativeHandle&) {
    if (auto attached = window->native_handle(); !attached) return std::unexpected(attached.error());
    // The window delivers its own events, so it is alive whenever the recorder runs; holding it
    // weakly keeps the window and its handler from owning each other.
    std::weak_ptr<platform::Window> weak = window;
    // The application owns the window, so the handler holds it weakly too.
    std::weak_ptr<platform::AppHandle> weak_app = app.shared_handle();
    auto removed = std::make_shared<std::atomic<bool>>(false);
    window->on_event([weak, weak_app, removed](const platform::WindowEvent& event) {
        if (removed->load()) return;
        if (event.kind == platform::WindowEvent::Kind::Destroyed) {
            removed->store(true);
            return;
        }
        if (event.kind != platform::WindowEvent::Kind::MoveResizeEnded) return;
        const auto window = weak.lock();
        if (!window) return;
        const auto native = window->native_handle();
        if (!native) return;
        const auto geometry = geometry_at_end_of_move(**native);
        if (!geometry) return;
        if (const auto owner = weak_app.lock()) {
            owner->runtime().spawn_blocking([geometry = *geometry] { save_window_geometry_thread(geometry); },
                                            "window geometry save");
        } else {
            save_window_geometry_thread(*geometry);
        }
    });
    return {};
}

}  // namespace vantorel::app
