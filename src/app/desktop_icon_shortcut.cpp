/*
 * Turns a stored shortcut text into a system-wide hotkey and toggles the desktop icon when it is
 * pressed. Start-up adds the press handler, then registers the stored hotkey if the setting is
 * enabled; later changes arrive as commands, pass through the parser, and swap the registration
 * before the file is written. The file is read afresh at each press, while two process-wide
 * atomics hold what it does not: whether the hotkey is registered, and whether presses are ignored
 * during capture.
 */
#include "app/desktop_icon_shortcut.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/background_monitors.hpp"
#include "app/tray.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/state_file_object.hpp"
#include "commands/command_registry.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::app {

namespace {

constexpr std::string_view need_modifier_message = "快捷键必须至少包含 Alt 或 Ctrl，例如 Alt+/。";
constexpr std::string_view need_key_message = "请在 Alt 或 Ctrl 后再按一个字母、数字或常用符号键。";
constexpr std::string_view one_key_message = "快捷键只能指定一个字母、数字或常用符号键。";
constexpr std::string_view unsupported_key_message = "快捷键仅支持字母、数字或常用符号键。";
constexpr std::string_view restore_failed_message = "无法恢复之前的悬浮图标快捷键。";

// `part` is compared after trimming and upper-casing, so a name must be listed in upper case to
// match. `key` is the character that ends up in the canonical text.
struct Alias {
    std::string_view part;
    char key;
};

// Key parts after upper-casing, and the key each stands for.
constexpr Alias key_aliases[] = {
    {"\"", '\''}, {"'", '\''}, {"\u2018", '\''}, {"\u2019", '\''}, {"QUOTE", '\''},
    {"<", ','}, {",", ','}, {"\uFF0C", ','}, {"COMMA", ','},
    {"_", '-'}, {"-", '-'}, {"MINUS", '-'},
    {">", '.'}, {".", '.'}, {"\u3002", '.'}, {"PERIOD", '.'},
    {"?", '/'}, {"/", '/'}, {"\uFF0F", '/'}, {"\uFF1F", '/'}, {"SLASH", '/'},
    {":", ';'}, {";", ';'}, {"\uFF1B", ';'}, {"SEMICOLON", ';'},
    {"=", '='}, {"EQUAL", '='},
    {"{", '['}, {"[", '['}, {"\u3010", '['}, {"BRACKETLEFT", '['},
    {"\\", '\\'}, {"\u3001", '\\'}, {"BACKSLASH", '\\'},
    {"}", ']'}, {"]", ']'}, {"\u3011", ']'}, {"BRACKETRIGHT", ']'},
};

struct SymbolKey {
    char key;
    std::string_view code;
};

// Each key that `key_aliases` can yield needs a row here; without one, the alias would resolve and
// `key_code` would then reject it.
constexpr std::array<SymbolKey, 10> symbol_keys{{
    {'\'', "Quote"}, {',', "Comma"}, {'-', "Minus"}, {'.', "Period"}, {'/', "Slash"},
    {';', "Semicolon"}, {'=', "Equal"}, {'[', "BracketLeft"}, {'\\', "Backslash"}, {']', "BracketRight"},
}};

// Bytes outside a-z pass unchanged, so the UTF-8 bytes of the full-width and CJK aliases still
// match the table.
std::string ascii_uppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A part without an alias comes back as it is, so "K" stays "K" and "F5" stays "F5"; `key_code`
// decides afterwards which of them is a key.
std::string alias_of(std::string part) {
    for (const auto& alias : key_aliases) {
        if (alias.part == part) return std::string(1, alias.key);
    }
    return part;
}

// The W3C code of one of the 46 keys; none for any other text.
std::optional<std::string> key_code(std::string_view key) {
    // The size is in bytes, which turns away names such as "F5" and non-ASCII characters without
    // an alias.
    if (key.size() != 1) return std::nullopt;
    const char c = key.front();
    if (c >= 'A' && c <= 'Z') return "Key" + std::string(1, c);
    if (c >= '0' && c <= '9') return "Digit" + std::string(1, c);
    for (const auto& symbol : symbol_keys) {
        if (symbol.key == c) return std::string(symbol.code);
    }
    return std::nullopt;
}

// The hotkey that start-up registered for a stored text: its own, else Alt + Period.
platform::Hotkey hotkey_of_stored(std::string_view stored) {
    auto parsed = parse_desktop_icon_shortcut(stored);
    return parsed ? parsed->hotkey : fallback_desktop_icon_hotkey();
}

// Rollback: registers the shortcut that was let go of again.
void restore_old_shortcut(platform::AppHandle& app, const std::string& shortcut) {
    // The restore also sets the registered flag to its outcome. Its failure is only logged because
    // the caller already has an error of its own to return.
    platform::log_failure(restore_desktop_icon_shortcut(app, shortcut),
                          "[Vantorel shortcut] rollback: could not register {} again", shortcut);
}

}  // namespace

std::filesystem::path desktop_icon_shortcut_path() { return base::manager_config_dir() / "desktop-icon-shortcut.json"; }

std::string default_desktop_icon_shortcut() { return "Alt+."; }

DesktopIconShortcutConfig load_desktop_icon_shortcut_config() {
    return base::read_state_file_object<DesktopIconShortcutConfig>(desktop_icon_shortcut_path())
        .value_or(DesktopIconShortcutConfig{});
}

std::expected<void, std::string> save_desktop_icon_shortcut_config(const DesktopIconShortcutConfig& config) {
    return base::write_json_text_file(desktop_icon_shortcut_path(), serialize_desktop_icon_shortcut_config_pretty(config));
}

// For " ctrl + period + alt" the parts are CTRL, PERIOD and ALT; PERIOD becomes ".", and the
// result is "Ctrl+Alt+." with the code "Period".
std::expected<ParsedShortcut, std::string> parse_desktop_icon_shortcut(std::string_view text) {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    std::optional<std::string> key;

    std::size_t start = 0;
    // `<=` admits one last pass at the end of the text, where the part is empty; `start` then
    // becomes size + 1 and the loop ends. Empty text takes that single pass and fails for want of
    // a modifier.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('+', start), text.size());
        const std::string part = ascii_uppercase(platform::trim_unicode(text.substr(start, end - start)));
        start = end + 1;
        // As "+" is purely a separator, it cannot be the key: "Alt++" holds only ALT and fails for
        // want of a key.
        if (part.empty()) continue;
        if (part == "CTRL" || part == "CONTROL") ctrl = true;
        else if (part == "ALT") alt = true;
        else if (part == "SHIFT") shift = true;
        else {
            // Tested before the key is validated, so "Alt+F5+K" reports too many keys rather than
            // an unsupported one. Repeating the same key, as in "Alt+K+K", is refused too.
            if (key) return std::unexpected(std::string(one_key_message));
            key = alias_of(part);
        }
    }

    if (!ctrl && !alt) return std::unexpected(std::string(need_modifier_message));
    if (!key) return std::unexpected(std::string(need_key_message));
    auto code = key_code(*key);
    if (!code) return std::unexpected(std::string(unsupported_key_message));

    // The fixed order gives equal shortcuts equal texts, which `set_desktop_icon_shortcut` relies
    // on when it compares the new text with the stored one.
    std::string canonical;
    if (ctrl) canonical += "Ctrl+";
    if (alt) canonical += "Alt+";
    if (shift) canonical += "Shift+";
    canonical += *key;
    return ParsedShortcut{std::move(canonical), platform::Hotkey{ctrl, alt, shift, std::move(*code)}};
}

// The same hotkey that the default text "Alt+." parses to; the two have to be changed together.
platform::Hotkey fallback_desktop_icon_hotkey() { return platform::Hotkey{false, true, false, "Period"}; }

platform::Hotkey current_desktop_icon_hotkey() { return hotkey_of_stored(load_desktop_icon_shortcut_config().shortcut); }

std::atomic<bool>& desktop_icon_shortcut_registered() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& desktop_icon_shortcut_capture() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::expected<void, std::string> setup_global_shortcut(platform::AppHandle& app) {
    // Added even when the setting is disabled, because `set_desktop_icon_shortcut` only registers
    // hotkeys and does not add the facility.
    if (auto added = app.add_global_shortcut(handle_desktop_icon_shortcut); !added) return added;
    if (!load_desktop_icon_shortcut_config().enabled) return {};
    // A refusal leaves the flag off, which makes a later `set_desktop_icon_shortcut` try again
    // even with an unchanged text.
    desktop_icon_shortcut_registered().store(app.register_shortcut(current_desktop_icon_hotkey()).has_value());
    return {};
}

void handle_desktop_icon_shortcut(platform::AppHandle& app, const platform::Hotkey& hotkey,
                                  platform::ShortcutState state) {
    // Reacting to the release as well would toggle the icon twice per stroke and undo the first
    // toggle.
    if (state != platform::ShortcutState::Pressed || desktop_icon_shortcut_capture().load()) return;
    // During a change the new hotkey is registered before the file is written; a press in between
    // differs from the stored hotkey and is dropped.
    if (hotkey != current_desktop_icon_hotkey()) return;
    // The toggle's window work never holds up the delivery of hotkeys.
    (void)spawn_app_thread(app, "desktop icon toggle",
                           [](platform::AppHandle& owner, std::stop_token) { toggle_desktop_icon(owner); });
}

std::expected<void, std::string> restore_desktop_icon_shortcut(platform::AppHandle& app, std::string_view shortcut) {
    const bool registered = app.register_shortcut(hotkey_of_stored(shortcut)).has_value();
    desktop_icon_shortcut_registered().store(registered);
    if (!registered) return std::unexpected(std::string(restore_failed_message));
    return {};
}

DesktopIconShortcutStatus get_desktop_icon_shortcut_status() {
    const auto config = load_desktop_icon_shortcut_config();
    // Enabled with registered off is a valid combination: the setting is wanted, but the system
    // refused the hotkey.
    return DesktopIconShortcutStatus{config.enabled, config.shortcut, desktop_icon_shortcut_registered().load()};
}

void set_desktop_icon_shortcut_capture(bool active) { desktop_icon_shortcut_capture().store(active); }

std::expected<DesktopIconShortcutStatus, std::string> set_desktop_icon_shortcut(platform::AppHandle& app,
                                                                                bool enabled,
                                                                                std::string_view shortcut) {
    // The text must parse even when the call only disables the shortcut; a bad one is refused
    // before any registration is touched.
    auto parsed = parse_desktop_icon_shortcut(shortcut);
    if (!parsed) return std::unexpected(parsed.error());
    const std::string& canonical = parsed->canonical;

    const auto stored = load_desktop_icon_shortcut_config();
    // The stored text is compared as written, so a hand-edited "alt+." counts as changed against
    // "Alt+." and is rewritten in canonical form.
    const bool changed = canonical != stored.shortcut;
    auto& registered = desktop_icon_shortcut_registered();

    // The old hotkey is the one start-up (or the last change) registered for the stored text, so
    // a hand-edited text that does not parse still lets go of Alt + Period.
    bool old_unregistered = false;
    if (registered.load() && (enabled != stored.enabled || changed)) {
        platform::log_failure(app.unregister_shortcut(hotkey_of_stored(stored.shortcut)),
                              "[Vantorel shortcut] could not let go of {}", stored.shortcut);
        registered.store(false);
        old_unregistered = true;
    }

    // Registration follows the flag as it stands after the step above, so a hotkey let go there
    // is taken again whenever the shortcut is to stay enabled.
    bool new_registered = false;
    if (enabled && (changed || !registered.load())) {
        if (!app.register_shortcut(parsed->hotkey)) {
            // Only a hotkey let go in this call is taken back; otherwise none was held before, and
            // there is nothing to restore.
            if (old_unregistered) restore_old_shortcut(app, stored.shortcut);
            return std::unexpected("无法注册 " + canonical + "，该快捷键可能已被其他软件占用，请更换快捷键后重试。");
        }
        registered.store(true);
        new_registered = true;
    }

    if (auto saved = save_desktop_icon_shortcut_config(DesktopIconShortcutConfig{enabled, canonical}); !saved) {
        // The new hotkey goes first, since it may be the same combination as the old one, as with
        // "alt+." and "Alt+.". The reverse order would also clear the flag that the restore has
        // just set.
        if (new_registered) {
            platform::log_failure(app.unregister_shortcut(parsed->hotkey),
                                  "[Vantorel shortcut] rollback: could not let go of {}", canonical);
            registered.store(false);
        }
        if (old_unregistered) restore_old_shortcut(app, stored.shortcut);
        return std::unexpected(saved.error());
    }
    return DesktopIconShortcutStatus{enabled, canonical, registered.load()};
}

void register_desktop_icon_shortcut_commands(commands::CommandRegistry& registry) {
    // The names in braces follow the order of the lambda's parameters. The two commands that use
    // the setting file carry `sync_on_pool`; the capture command, which only stores an atomic,
    // does not.
    registry.sync("get_desktop_icon_shortcut_status", {}, commands::sync_on_pool,
                  []() -> commands::Result<DesktopIconShortcutStatus> { return get_desktop_icon_shortcut_status(); });
    registry.sync("set_desktop_icon_shortcut_capture", {"active"}, [](bool active) -> commands::Result<> {
        set_desktop_icon_shortcut_capture(active);
        return {};
    });
    registry.sync("set_desktop_icon_shortcut", {"enabled", "shortcut"}, commands::sync_on_pool,
                  [](bool enabled, std::string shortcut, platform::AppHandle& app) -> commands::Result<DesktopIconShortcutStatus> {
                      return set_desktop_icon_shortcut(app, enabled, shortcut);
                  });
}

}  // namespace vantorel::app
