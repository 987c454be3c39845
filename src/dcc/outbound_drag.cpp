#include "dcc/outbound_drag.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "base/blocking.hpp"
#include "base/file_utils.hpp"
#include "dcc/blender_drag_files.hpp"
#include "dcc/drag_hint.hpp"
#include "dcc/drag_session.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/texture_drag_settings.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::optional<OutboundDragSourceBounds> drag_bounds(const std::optional<vantorel::OutboundDragSourceBounds>& given) {
    if (!given) return std::nullopt;
    return OutboundDragSourceBounds{given->left, given->top, given->right, given->bottom};
}

// Clears both helper flags when the command leaves, whichever way.
struct HelperFlags {
    std::optional<SharedFlag> exit_flag;
    std::optional<SharedFlag> logo_flag;
    ~HelperFlags() {
        if (exit_flag) (*exit_flag)->store(false);
        if (logo_flag) (*logo_flag)->store(false);
    }
};

std::mutex texture_check_lock;
TextureDragFileCheck& texture_check() {
    static TextureDragFileCheck check;
    return check;
}

}  // namespace

std::expected<void, std::string> run_outbound_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                   const OutboundDragArgs& args, OutboundDragCommand command) {
    const auto started = app.monotonic_now();
    if (command.check) {
        if (auto checked = command.check(); !checked) return std::unexpected(checked.error());
    }

    json received{{"event", "invoke_received"},
                  {"traceId", optional_text(args.trace_id)},
                  {"command", command.name},
                  {"at", base::unix_time_millis()}};
    for (const auto& [key, value] : command.invoke_keys.items()) received[key] = value;
    append_drag_trace(received);

    const auto [minimize_to_tray, minimize_on_exit] = read_drag_window_behavior(app);
    HelperFlags flags;
    flags.exit_flag =
        start_minimize_on_drag_exit(app, window, minimize_to_tray, minimize_on_exit, drag_bounds(args.source_bounds));
    flags.logo_flag = show_drag_hint_logo(app);

    // A preparation that fails answers the failure's own text, with no prefix.
    std::expected<PreparedOutboundDrag, std::string> prepared;
    try {
        prepared = command.prepare();
    } catch (...) {
        return std::unexpected(base::exception_cause(std::current_exception()));
    }
    if (!prepared) return std::unexpected(prepared.error());

    const auto elapsed = (app.monotonic_now() - started).count();
    json done{{"traceId", optional_text(args.trace_id)}, {"command", command.name}};
    if (command.request_line) {
        done["event"] = "request_written";
        done["requestDurationMs"] = elapsed;
        done["dragPath"] = prepared->paths.empty() ? json(nullptr) : json(prepared->paths.front().string());
    } else {
        json paths = json::array();
        for (const auto& path : prepared->paths) paths.push_back(path.string());
        done["event"] = "prep_done";
        done["prepDurationMs"] = elapsed;
        if (command.single_drag_path)
            done["dragPath"] = paths.empty() ? json(nullptr) : paths.front();
        else
            done["dragPaths"] = std::move(paths);
    }
    append_drag_trace(done);

    if (command.after_prepared) command.after_prepared(*prepared);

    NativeDragSession session;
    session.window = window;
    session.paths = std::move(prepared->paths);
    session.exit_flag = flags.exit_flag;
    session.logo_flag = flags.logo_flag;
    session.package = std::move(prepared->package);
    session.context = command.context;
    session.trace_id = args.trace_id;
    session.on_drag_start = std::move(command.on_drag_start);
    return run_native_drag_session(app, std::move(session));
}

void set_texture_drag_file_check(TextureDragFileCheck check) {
    const std::lock_guard lock(texture_check_lock);
    texture_check() = std::move(check);
}

std::expected<void, std::string> start_max_texture_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                        const std::vector<std::string>& resource_paths,
                                                        const std::optional<std::string>& bitmap_preference,
                                                        const OutboundDragArgs& args) {
    OutboundDragCommand command;
    command.name = "start_max_texture_drag";
    command.context = "Max 贴图拖拽";
    command.invoke_keys = {{"resourcePaths", resource_paths},
                           {"bitmapPreference", bitmap_preference.value_or("renderer")}};
    command.check = [&]() -> std::expected<void, std::string> {
        if (resource_paths.empty()) return std::unexpected(std::string("请选择要拖拽的贴图文件"));
        if (bitmap_preference) return write_texture_drag_bitmap_setting(*bitmap_preference);
        return {};
    };
    command.prepare = [&]() -> std::expected<PreparedOutboundDrag, std::string> {
        TextureDragFileCheck check;
        {
            const std::lock_guard lock(texture_check_lock);
            check = texture_check();
        }
        if (!check) return std::unexpected(std::string("请选择 3ds Max 支持的贴图文件。"));
        auto files = check(resource_paths);
        if (!files) return std::unexpected(files.error());
        return PreparedOutboundDrag{std::move(*files), std::nullopt};
    };
    return run_outbound_drag(app, window, args, std::move(command));
}

std::expected<void, std::string> start_blender_resource_drag(platform::AppHandle& app,
                                                             const platform::WindowPtr& window,
                                                             const std::vector<BridgeAssetCommand>& assets,
                                                             const OutboundDragArgs& args) {
    OutboundDragCommand command;
    command.name = "start_blender_resource_drag";
    command.context = "系统拖拽";
    if (!assets.empty())
        command.invoke_keys = {{"resourceId", assets.front().resource_id}, {"assetCount", assets.size()}};
    command.check = [&]() -> std::expected<void, std::string> {
        if (assets.empty()) return std::unexpected(std::string("请选择要拖拽的资源"));
        return {};
    };
    command.prepare = [&]() -> std::expected<PreparedOutboundDrag, std::string> {
        auto files = write_blender_drag_signatures(assets);
        if (!files) return std::unexpected(files.error());
        return PreparedOutboundDrag{std::move(*files), std::nullopt};
    };
    return run_outbound_drag(app, window, args, std::move(command));
}

}  // namespace vantorel::dcc
