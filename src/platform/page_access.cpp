#include "platform/page_access.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace vantorel::platform {

namespace {

using nlohmann::json;

constexpr std::array allowed_calls = {
    std::string_view{"plugin:app|version"},
    std::string_view{"plugin:app|name"},
    std::string_view{"plugin:app|identifier"},
    std::string_view{"plugin:event|listen"},
    std::string_view{"plugin:event|unlisten"},
    std::string_view{"plugin:event|emit"},
    std::string_view{"plugin:event|emit_to"},
    std::string_view{"plugin:window|scale_factor"},
    std::string_view{"plugin:window|inner_position"},
    std::string_view{"plugin:window|outer_position"},
    std::string_view{"plugin:window|inner_size"},
    std::string_view{"plugin:window|outer_size"},
    std::string_view{"plugin:window|is_maximized"},
    std::string_view{"plugin:window|is_minimized"},
    std::string_view{"plugin:window|is_visible"},
    std::string_view{"plugin:window|is_focused"},
    std::string_view{"plugin:window|title"},
    std::string_view{"plugin:window|theme"},
    std::string_view{"plugin:window|current_monitor"},
    std::string_view{"plugin:window|primary_monitor"},
    std::string_view{"plugin:window|available_monitors"},
    std::string_view{"plugin:window|cursor_position"},
    std::string_view{"plugin:window|internal_toggle_maximize"},
    std::string_view{"plugin:dialog|open"},
};

std::atomic<std::uint64_t> next_listener_id{1};

json position_json(PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", position_json({m.rect.x, m.rect.y})},
            {"size", size_json({m.rect.width, m.rect.height})},
            {"workArea",
             {{"position", position_json({m.work_area.x, m.work_area.y})},
              {"size", size_json({m.work_area.width, m.work_area.height})}}},
            {"scaleFactor", m.scale}};
}

json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json(nullptr); }

json theme_json(WindowTheme theme) {
    switch (theme) {
    case WindowTheme::Dark: return "dark";
    case WindowTheme::Light: return "light";
    case WindowTheme::System: break;
    }
    return nullptr;
}

template <class T, class F>
std::expected<json, std::string> map(ShellResult<T> result, F to_json) {
    if (!result) return std::unexpected(result.error());
    return json(to_json(*result));
}

const json& body_object(const Invocation& invocation) {
    static const json empty = json::object();
    const auto* body = std::get_if<json>(&invocation.body);
    return body && body->is_object() ? *body : empty;
}

std::string payload_text(const json& body) {
    const auto it = body.find("payload");
    return it == body.end() ? std::string("null") : it->dump();
}

std::expected<json, std::string> carry_out(AppHandle& app, const Invocation& invocation) {
    const std::string_view op = std::string_view(invocation.command).substr(shell_call_prefix.size());
    const json& body = body_object(invocation);

    if (op == "app|version" || op == "app|name" || op == "app|identifier") {
        const AppConfig* config = app.config();
        if (!config) return std::unexpected(std::string("application information is not available"));
        if (op == "app|version") return json(config->version);
        if (op == "app|name") return json(config->product_name);
        return json(config->identifier);
    }
    if (op == "event|listen") return json(next_listener_id.fetch_add(1));
    if (op == "event|unlisten") return json(nullptr);
    if (op == "event|emit" || op == "event|emit_to") {
        const auto event = body.find("event");
        if (event == body.end() || !event->is_string()) return std::unexpected(std::string("missing event name"));
        if (op == "event|emit") {
            app.emit(event->get_ref<const std::string&>(), payload_text(body));
        } else {
            const auto target = body.find("target");
            std::string label;
            if (target != body.end() && target->is_string()) label = target->get<std::string>();
            else if (target != body.end() && target->is_object() && target->contains("label") &&
                     (*target)["label"].is_string())
                label = (*target)["label"].get<std::string>();
            else return std::unexpected(std::string("missing event target"));
            app.emit_to(label, event->get_ref<const std::string&>(), payload_text(body));
        }
        return json(nullptr);
    }
    if (op == "window|cursor_position") return map(app.cursor_position(), position_json);

    // Window queries answer about the calling window only, whatever the arguments name.
    const WindowPtr window = invocation.webview.window;
    if (!window) return std::unexpected("window not found: " + invocation.webview.label);
    const Window& w = *window;
    const auto same = [](const auto& v) { return v; };
    if (op == "window|scale_factor") return map(w.scale_factor(), same);
    if (op == "window|inner_position") return map(w.inner_position(), position_json);
    if (op == "window|outer_position") return map(w.outer_position(), position_json);
    if (op == "window|inner_size") return map(w.inner_size(), size_json);
    if (op == "window|outer_size") return map(w.outer_size(), size_json);
    if (op == "window|is_maximized") return map(w.is_maximized(), same);
    if (op == "window|is_minimized") return map(w.is_minimized(), same);
    if (op == "window|is_visible") return map(w.is_visible(), same);
    if (op == "window|is_focused") return map(w.is_focused(), same);
    if (op == "window|title") return map(w.title(), same);
    if (op == "window|theme") return map(w.theme(), theme_json);
    if (op == "window|current_monitor") return map(w.current_monitor(), optional_monitor_json);
    if (op == "window|primary_monitor") return map(w.primary_monitor(), optional_monitor_json);
    if (op == "window|available_monitors") {
        return map(w.available_monitors(), [](const std::vector<Monitor>& all) {
            json list = json::array();
            for (const auto& m : all) list.push_back(monitor_json(m));
            return list;
        });
    }
    if (op == "window|internal_toggle_maximize") {
        const auto maximized = window->is_maximized();
        if (!maximized) return std::unexpected(maximized.error());
        const auto done = *maximized ? window->unmaximize() : window->maximize();
        if (!done) return std::unexpected(done.error());
        return json(nullptr);
    }
    return std::unexpected(not_allowed_message(invocation.command));
}

// The import chooser of the calling window ({"directory": bool, "title": text}), run on the
// blocking pool: the page's call is answered with the chosen paths once the chooser closes.
void open_import_chooser(AppHandle& app, Invocation& invocation) {
    const json& body = body_object(invocation);
    const bool folders = body.value("directory", false);
    std::string title = body.contains("title") && body["title"].is_string() ? body["title"].get<std::string>() : "";
    app.runtime().spawn_blocking(
        [&app, keep = invocation.app, label = invocation.webview.label, title = std::move(title), folders,
         answer = std::move(invocation.answer)]() mutable {
            auto picked = (keep ? *keep : app).pick_import_paths(label, title, folders);
            std::move(answer).send(picked ? Answer::success(json(*picked).dump())
                                          : Answer::failure(std::move(picked.error().message)));
        },
        "import chooser");
}

}  // namespace

std::string not_allowed_message(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

bool page_may_call(std::string_view command) { return std::ranges::find(allowed_calls, command) != allowed_calls.end(); }

bool answer_shell_call(AppHandle& app, Invocation& invocation) {
    if (!invocation.command.starts_with(shell_call_prefix)) return false;
    if (!page_may_call(invocation.command)) {
        std::move(invocation.answer).send(Answer::failure(not_allowed_message(invocation.command)));
        return true;
    }
    if (invocation.command == "plugin:dialog|open") {
        open_import_chooser(app, invocation);
        return true;
    }
    std::expected<json, std::string> result;
    try {
        result = carry_out(app, invocation);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    }
    std::move(invocation.answer)
        .send(result ? Answer::success(result->dump()) : Answer::failure(std::move(result.error())));
    return true;
}

}  // namespace vantorel::platform
