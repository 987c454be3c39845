#include "dcc/drag_session.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/cursor_placement.hpp"
#include "dcc/drag_image_icon.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/native_file_drag.hpp"

namespace vantorel::dcc {

namespace {

using nlohmann::json;

constexpr std::string_view busy_text = "已有拖拽正在进行，请稍候再试。";
constexpr std::string_view button_up_text = "拖拽未完成：请按住鼠标左键把资源拖出预览图后再松手。";
constexpr double load_hint_offset = 53.0;

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::int64_t millis_since(const platform::AppHandle& app, std::chrono::milliseconds start) {
    return (app.monotonic_now() - start).count();
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Starts the loading hint after a package was dropped; every failure skips it silently.
void start_load_hint(platform::AppHandle& app, const std::string& package) {
    const auto hint = app.get_window("drag-hint");
    if (!hint) return;
    auto native = hint->native_handle();
    if (!native) return;
    const auto markers = drop_marker_paths(package);
    if (!markers) return;
    // The hint must not catch the cursor, and its look is the page's; neither failure stops it.
    (void)hint->set_ignore_cursor_events(true);
    (void)hint->eval("document.body.dataset.mode='loading'");
    const double scale = drag_hint_scale(*hint);
    auto flag = make_shared_flag();
    take_drag_hint_window(flag);
    auto owned = app.shared_handle();
    if (!owned) return;
    LoadHint input{markers->second, markers->first, package, *native, scale, flag};
    // A hint that cannot start only means no loading animation.
    (void)app.runtime().spawn_thread("drag load hint", [owned, input = std::move(input)](std::stop_token) mutable {
        watch_material_drop_load_hint(*owned, std::move(input));
    });
}

}  // namespace

std::atomic<bool>& drag_session_active() {
    static std::atomic<bool> active{false};
    return active;
}

void record_drag_outcome(const DragOutcomeSlot& slot, bool cancelled, std::int32_t x, std::int32_t y) {
    auto held = slot->lock();
    if (!held) return;
    **held = DragOutcome{cancelled ? "cancel" : "dropped", x, y};
}

std::vector<std::uint8_t> default_drag_icon_png() { return drag_image_icon(); }

std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string> drop_marker_paths(
    std::string_view package) {
    const std::filesystem::path path{std::string(package)};
    const std::string name = path.filename().string();
    const auto folder = path.parent_path();
    if (name.empty() || name == "." || name == ".." || folder.empty())
        return std::unexpected(std::string("Max 材质拖拽包路径无效。"));
    return std::pair{folder / (name + ".dropstart"), folder / (name + ".dropdone")};
}

std::filesystem::path outbound_drag_dir(std::string_view kind) {
    return base::workspace_temp_dir() / "outbound-drag" / std::string(kind);
}

void run_main_thread_drag_step(platform::AppHandle& app, MainThreadDragStep input) {
    if (input.logo_flag) (*input.logo_flag)->store(false);
    if (const auto hint = app.get_window("drag-hint")) {
        if (const auto native = hint->native_handle()) (*native)->post_hide();
    }
    auto step = std::make_shared<MainThreadDragStep>(std::move(input));
    // The drag's end (or its failure to start) clears the exit watch and reports; a report nobody
    // waits for any more is dropped.
    auto finish = [step](std::optional<std::string> report) {
        if (step->exit_flag) (*step->exit_flag)->store(false);
        try {
            step->report.set_value(std::move(report));
        } catch (const std::future_error&) {
            // Already reported: the channel takes one report.
        }
    };
    if (!app.left_button_down()) {
        finish(std::string(button_up_text));
        return;
    }
    if (step->on_drag_start) step->on_drag_start();
    start_native_file_drag(
        *step->window, step->paths, step->image,
        [outcome = step->outcome](bool cancelled, std::int32_t x, std::int32_t y) {
            record_drag_outcome(outcome, cancelled, x, y);
        },
        platform::FileDragMode::copy,
        [finish](std::expected<void, std::string> result) {
            finish(result ? std::nullopt : std::optional<std::string>(result.error()));
        });
}

std::expected<void, std::string> run_native_drag_session(platform::AppHandle& app, NativeDragSession session) {
    bool idle = false;
    if (!drag_session_active().compare_exchange_strong(idle, true)) return std::unexpected(std::string(busy_text));
    struct Release {
        ~Release() { drag_session_active().store(false, std::memory_order_release); }
    } release;

    std::vector<std::uint8_t> image = session.image ? std::move(*session.image) : default_drag_icon_png();
    std::promise<std::optional<std::string>> report;
    auto received = report.get_future();
    const auto started = app.monotonic_now();
    auto outcome = std::make_shared<Guarded<std::optional<DragOutcome>>>();

    json paths = json::array();
    for (const auto& path : session.paths) paths.push_back(path.string());
    append_drag_trace(json{{"event", "native_drag_queued"},
                           {"traceId", optional_text(session.trace_id)},
                           {"context", session.context},
                           {"paths", std::move(paths)},
                           {"previewBytes", image.size()},
                           {"at", base::unix_time_millis()}});

    if (session.package) {
        // Stale markers of an earlier drop of the same package would end the new hint at once.
        if (const auto markers = drop_marker_paths(*session.package)) {
            std::error_code ignored;
            std::filesystem::remove(markers->first, ignored);
            std::filesystem::remove(markers->second, ignored);
        }
    }

    MainThreadDragStep step{session.window, session.paths,    std::move(image),   outcome,
                            session.logo_flag, session.exit_flag, std::move(report), std::move(session.on_drag_start)};
    auto queued = app.run_on_main_thread(
        [&app, step = std::move(step)]() mutable { run_main_thread_drag_step(app, std::move(step)); });
    if (!queued) return std::unexpected(fmt::format("无法启动{}：{}", session.context, queued.error()));

    std::optional<std::string> start_error;
    try {
        start_error = received.get();
    } catch (const std::future_error& e) {
        return std::unexpected(fmt::format("{}未完成：{}", session.context, e.what()));
    }

    std::optional<DragOutcome> ended;
    if (auto held = outcome->lock()) ended = **held;
    append_drag_trace(json{{"event", "native_drag_end"},
                           {"traceId", optional_text(session.trace_id)},
                           {"context", session.context},
                           {"outcome", ended ? json(ended->outcome) : json(nullptr)},
                           {"cursorX", ended ? json(ended->cursor_x) : json(nullptr)},
                           {"cursorY", ended ? json(ended->cursor_y) : json(nullptr)},
                           {"startError", optional_text(start_error)},
                           {"durationMs", millis_since(app, started)},
                           {"at", base::unix_time_millis()}});

    if (ended && ended->outcome == "dropped" && session.package) start_load_hint(app, *session.package);
    if (start_error) return std::unexpected(std::move(*start_error));
    return {};
}

void watch_material_drop_load_hint(platform::AppHandle& app, LoadHint hint) {
    const auto start = app.monotonic_now();
    const auto offset = scaled_pixels(load_hint_offset, hint.scale);
    std::string reason = "done";
    bool shown = false;
    bool started = false;
    const auto trace_wait = [&](std::string_view event) {
        append_drag_trace(json{{"event", event}, {"package", hint.package}, {"waitMs", millis_since(app, start)}});
    };
    if (!hint.flag->load()) {
        reason = "superseded";
    } else {
        while (true) {
            if (is_file(hint.done_marker)) break;
            const auto elapsed = app.monotonic_now() - start;
            if (!started && is_file(hint.start_marker)) {
                started = true;
                trace_wait("load_hint_start_seen");
            }
            if (started && !shown && elapsed >= load_hint_show_delay) {
                place_window_at_cursor(app, *hint.window, offset);
                hint.window->post_show_without_activating();
                shown = true;
                trace_wait("load_hint_shown");
            }
            if (!started && !shown && elapsed >= load_hint_start_wait) {
                reason = "no_drop_start";
                break;
            }
            if (shown) {
                if (elapsed >= load_hint_longest) {
                    reason = "timeout";
                    break;
                }
                place_window_at_cursor(app, *hint.window, offset);
            }
            app.sleep_for(load_hint_poll);
            // The program's exit takes the window away like a newer drag.
            if (!hint.flag->load() || app.runtime().stop_token().stop_requested()) {
                reason = "superseded";
                break;
            }
        }
    }
    append_drag_trace(json{{"event", "load_hint_end"},
                           {"package", hint.package},
                           {"reason", reason},
                           {"shown", shown},
                           {"durationMs", millis_since(app, start)}});
    bool owns_window = false;
    if (auto slot = drag_hint_follower_slot().lock()) {
        if (**slot && **slot == hint.flag) {
            (**slot).reset();
            owns_window = true;
        }
    }
    if (owns_window) hint.window->post_hide();
}

}  // namespace vantorel::dcc
