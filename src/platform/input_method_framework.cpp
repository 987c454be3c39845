#include "platform/input_method_framework.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <thread>
#include <utility>

#include "platform/bus_connection.hpp"
#include "platform/captured_run.hpp"
#include "platform/process_launch.hpp"

namespace vantorel::platform {

namespace {

constexpr std::chrono::seconds reprobe_interval{2};

// A connection to a framework's bus, made on first use and made again after it was lost or the
// bus moved.
class FrameworkBus {
public:
    explicit FrameworkBus(BusAddressSource address) : address_(std::move(address)) {}

    std::expected<VariantRef, BusFailure> call(const char* destination, const char* path, const char* interface,
                                               const char* method, GVariant* arguments, const char* reply_type) {
        std::optional<BusConnection> connection = connection_for_call();
        if (!connection) {
            if (arguments != nullptr) g_variant_unref(g_variant_ref_sink(arguments));
            return std::unexpected(BusFailure{});
        }
        // Never started by asking: both frameworks ship bus service files, and the one the user
        // does not use must not come up because the guard looked for it.
        auto reply = connection->call(destination, path, interface, method, arguments, reply_type, framework_call_timeout,
                                      {.auto_start = false});
        if (!reply && connection->closed()) {
            const std::scoped_lock lock(mutex_);
            connection_.reset();
        }
        return reply;
    }

private:
    // The connection while it lasts; the address is asked for only to make a new one.
    std::optional<BusConnection> connection_for_call() {
        const std::scoped_lock lock(mutex_);
        if (connection_ && connection_->closed()) connection_.reset();
        if (connection_) return connection_;
        const auto address = address_ ? address_() : std::nullopt;
        if (!address) return std::nullopt;
        auto opened = BusConnection::open(*address, framework_call_timeout);
        if (!opened) return std::nullopt;
        connection_ = std::move(*opened);
        return connection_;
    }

    BusAddressSource address_;
    std::mutex mutex_;
    std::optional<BusConnection> connection_;
};

class Fcitx5Framework final : public InputMethodFramework {
public:
    explicit Fcitx5Framework(BusAddressSource bus) : bus_(std::move(bus)) {}

    std::string_view name() const override { return "fcitx5"; }

    std::optional<bool> chinese_active() override {
        const auto state = this->state();
        if (!state) return std::nullopt;
        if (*state == 2) remember_current_method();
        return *state == 2;
    }
    bool has_focused_context() override {
        const auto state = this->state();
        return state && *state != 0;
    }
    bool switch_to_english() override { return call_void("Deactivate"); }
    bool switch_to_chinese() override { return call_void("Activate"); }
    std::optional<std::string> chinese_input_method() override {
        const std::scoped_lock lock(mutex_);
        return chinese_method_;
    }

private:
    std::optional<int> state() {
        auto reply = call("State", "(i)");
        if (!reply) return std::nullopt;
        gint32 value = 0;
        g_variant_get(reply->get(), "(i)", &value);
        return value;
    }
    void remember_current_method() {
        auto reply = call("CurrentInputMethod", "(s)");
        if (!reply) return;
        const gchar* method = nullptr;
        g_variant_get(reply->get(), "(&s)", &method);
        const std::string_view text = method != nullptr ? method : "";
        // "keyboard-us" and its kin are the layouts, not an input method.
        if (text.empty() || text.starts_with("keyboard-")) return;
        const std::scoped_lock lock(mutex_);
        chinese_method_ = std::string(text);
    }
    bool call_void(const char* method) { return call(method, nullptr).has_value(); }
    std::expected<VariantRef, BusFailure> call(const char* method, const char* reply_type) {
        return bus_.call("org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1", method, nullptr, reply_type);
    }

    FrameworkBus bus_;
    std::mutex mutex_;
    std::optional<std::string> chinese_method_;
};

constexpr std::string_view ibus_english_engine = "xkb:us::eng";

class IbusFramework final : public InputMethodFramework {
public:
    explicit IbusFramework(BusAddressSource bus) : bus_(std::move(bus)) {}

    std::string_view name() const override { return "IBus"; }

    std::optional<bool> chinese_active() override {
        const auto engine = global_engine();
        if (!engine) return std::nullopt;
        // The keyboard engines ("xkb:us::eng", "xkb:cn::chi") type what their layout types.
        const bool chinese = !engine->empty() && !engine->starts_with("xkb:");
        if (chinese) {
            const std::scoped_lock lock(mutex_);
            chinese_engine_ = *engine;
        }
        return chinese;
    }
    bool has_focused_context() override { return global_engine().has_value(); }
    bool switch_to_english() override { return set_engine(std::string(ibus_english_engine)); }
    bool switch_to_chinese() override {
        std::optional<std::string> engine;
        {
            const std::scoped_lock lock(mutex_);
            engine = chinese_engine_;
        }
        return engine && set_engine(*engine);
    }
    std::optional<std::string> chinese_input_method() override {
        const std::scoped_lock lock(mutex_);
        return chinese_engine_;
    }

private:
    // The engine description is ("IBusEngineDesc", {attachments}, name, ...).
    std::optional<std::string> global_engine() {
        auto reply = bus_.call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.IBus", "GetGlobalEngine",
                               nullptr, "(v)");
        if (!reply) return std::nullopt;
        GVariant* boxed = nullptr;
        g_variant_get(reply->get(), "(v)", &boxed);
        const VariantRef description(boxed);
        if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(boxed) < 3) return std::string();
        const VariantRef name(g_variant_get_child_value(boxed, 2));
        if (!g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING)) return std::string();
        return std::string(g_variant_get_string(name.get(), nullptr));
    }
    bool set_engine(const std::string& engine) {
        return bus_
            .call("org.freedesktop.IBus", "/org/freedesktop/IBus", "org.freedesktop.IBus", "SetGlobalEngine",
                  g_variant_new("(s)", engine.c_str()), nullptr)
            .has_value();
    }

    FrameworkBus bus_;
    std::mutex mutex_;
    std::optional<std::string> chinese_engine_;
};

}  // namespace

std::shared_ptr<InputMethodFramework> make_fcitx5_framework(BusAddressSource bus) {
    return std::make_shared<Fcitx5Framework>(std::move(bus));
}

std::shared_ptr<InputMethodFramework> make_ibus_framework(BusAddressSource bus) {
    return std::make_shared<IbusFramework>(std::move(bus));
}

std::optional<std::string> ibus_bus_address() {
    if (const char* given = ::getenv("IBUS_ADDRESS"); given != nullptr && *given != '\0') return std::string(given);
    std::optional<std::filesystem::path> program;
    const char* path = ::getenv("PATH");
    for (std::string_view rest = path != nullptr ? path : ""; !rest.empty() && !program;) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty()) continue;
        const std::filesystem::path candidate = std::filesystem::path(folder) / "ibus";
        if (::access(candidate.c_str(), X_OK) == 0) program = candidate;
    }
    if (!program) return std::nullopt;
    ProcessLaunch launch;
    launch.program = *program;
    launch.arguments = {"address"};
    const auto run = run_captured(std::move(launch), 4096, std::chrono::seconds(2));
    if (!run || run->timed_out || run->exit_code != 0) return std::nullopt;
    std::string address = trimmed_output_text(run->out);
    // "(null)" when no daemon runs.
    if (address.empty() || address.find(':') == std::string::npos) return std::nullopt;
    return address;
}

FrameworkInputMethodPlatform::FrameworkInputMethodPlatform(std::shared_ptr<InputMethodPlatform> inner,
                                                           std::vector<std::shared_ptr<InputMethodFramework>> frameworks)
    : inner_(std::move(inner)), frameworks_(std::move(frameworks)) {}

std::shared_ptr<InputMethodFramework> FrameworkInputMethodPlatform::framework() {
    std::shared_ptr<InputMethodFramework> chosen;
    {
        const std::scoped_lock lock(mutex_);
        chosen = chosen_;
        if (!chosen && probed_ && std::chrono::steady_clock::now() - last_probe_ < reprobe_interval) return nullptr;
    }
    if (chosen && chosen->chinese_active()) return chosen;
    std::shared_ptr<InputMethodFramework> found;
    for (const auto& candidate : frameworks_) {
        if (candidate->chinese_active()) {
            found = candidate;
            break;
        }
    }
    const std::scoped_lock lock(mutex_);
    chosen_ = found;
    probed_ = true;
    last_probe_ = std::chrono::steady_clock::now();
    return found;
}

std::vector<std::uint64_t> FrameworkInputMethodPlatform::layout_handles() {
    if (!framework()) return inner_->layout_handles();
    return {framework_english_layout, framework_chinese_layout};
}

std::optional<std::string> FrameworkInputMethodPlatform::layout_description(std::uint64_t layout) {
    if (!is_framework_layout(layout)) return inner_->layout_description(layout);
    const auto active = framework();
    if (!active) return std::nullopt;
    const std::string name(active->name());
    if (layout == framework_english_layout) return name + " 英文";
    const auto method = active->chinese_input_method();
    return method ? name + " 中文（" + *method + "）" : name + " 中文";
}

std::optional<ForegroundWindowInput> FrameworkInputMethodPlatform::foreground() {
    auto window = inner_->foreground();
    if (!window) return window;
    if (const auto active = framework()) {
        const auto chinese = active->chinese_active();
        if (chinese) window->layout = *chinese ? framework_chinese_layout : framework_english_layout;
    }
    return window;
}

std::uint64_t FrameworkInputMethodPlatform::thread_layout(std::uint32_t thread_id) {
    const auto active = framework();
    if (!active) return inner_->thread_layout(thread_id);
    // The state is the focused input context's: the foreground window's.
    const auto chinese = active->chinese_active();
    if (!chinese) return 0;
    return *chinese ? framework_chinese_layout : framework_english_layout;
}

bool FrameworkInputMethodPlatform::activate_layout(std::uint64_t window, std::uint64_t layout) {
    if (!is_framework_layout(layout)) return inner_->activate_layout(window, layout);
    const auto active = framework();
    if (!active) return false;
    return layout == framework_english_layout ? active->switch_to_english() : active->switch_to_chinese();
}

std::optional<InputContextModes> FrameworkInputMethodPlatform::input_context_modes(std::uint64_t window) {
    const auto active = framework();
    if (!active) return inner_->input_context_modes(window);
    if (!active->has_focused_context()) return std::nullopt;
    const auto chinese = active->chinese_active();
    if (!chinese) return std::nullopt;
    return InputContextModes{*chinese ? 1u : 0u, 0};
}

bool FrameworkInputMethodPlatform::has_input_context(std::uint64_t window) {
    const auto active = framework();
    if (!active) return inner_->has_input_context(window);
    return active->has_focused_context();
}

bool FrameworkInputMethodPlatform::set_input_context_modes(std::uint64_t window, InputContextModes modes) {
    const auto active = framework();
    if (!active) return inner_->set_input_context_modes(window, modes);
    // Native conversion (0x1) is the Chinese state.
    return (modes.conversion & 0x1) != 0 ? active->switch_to_chinese() : active->switch_to_english();
}

bool FrameworkInputMethodPlatform::post_layout_request(std::uint64_t window, std::uint64_t layout) {
    if (!is_framework_layout(layout)) return inner_->post_layout_request(window, layout);
    return activate_layout(window, layout);
}

std::size_t FrameworkInputMethodPlatform::post_layout_request_to_thread(std::uint32_t thread_id, std::uint64_t layout,
                                                                        std::size_t limit) {
    if (!is_framework_layout(layout)) return inner_->post_layout_request_to_thread(thread_id, layout, limit);
    return limit > 0 && activate_layout(0, layout) ? 1 : 0;
}

void FrameworkInputMethodPlatform::run_foreground_hook(ForegroundHookProc proc, std::stop_token stop) {
    std::uint64_t last_window = 0;
    const std::uint64_t generation = watch_generation_.load();
    while (watch_generation_.load() == generation && !stop.stop_requested()) {
        if (const auto window = inner_->foreground(); window && window->window != 0) {
            bool tell = window->window != last_window;
            last_window = window->window;
            if (!tell) {
                if (const auto active = framework()) tell = active->chinese_active().value_or(false);
            }
            if (tell) proc(window->window);
        } else {
            last_window = 0;
        }
        std::this_thread::sleep_for(watch_period);
    }
}

void FrameworkInputMethodPlatform::stop_watching() { watch_generation_.fetch_add(1); }

std::shared_ptr<InputMethodPlatform> make_framework_input_method_platform(std::shared_ptr<InputMethodPlatform> inner) {
    std::vector<std::shared_ptr<InputMethodFramework>> frameworks{
        make_fcitx5_framework([] { return BusConnection::session_bus_address(); }),
        // `ibus address` is a program run: its answer is kept for a while.
        make_ibus_framework([cache = std::make_shared<std::pair<std::mutex, std::pair<std::chrono::steady_clock::time_point,
                                                                                         std::optional<std::string>>>>()] {
            const std::scoped_lock lock(cache->first);
            auto& [asked, address] = cache->second;
            const auto now = std::chrono::steady_clock::now();
            if (asked == std::chrono::steady_clock::time_point{} || now - asked > std::chrono::seconds(30)) {
                address = ibus_bus_address();
                asked = now;
            }
            return address;
        }),
    };
    return std::make_shared<FrameworkInputMethodPlatform>(std::move(inner), std::move(frameworks));
}

}  // namespace vantorel::platform
