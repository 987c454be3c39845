/*
 * Turns raw layout handles from the platform backend into ids, names and English flags, and turns
 * ids back into handles. The queries fetch the backend when they run and treat a missing one as no
 * layouts, no snapshot or a refused switch. Listing, lookup and the foreground snapshot derive the
 * id from the handle in the same way, so an id taken from the list finds its layout again while
 * that layout stays installed.
 */
#include "system/keyboard_layouts.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/input_method.hpp"
#include "platform/registry_store.hpp"
#include "platform/unicode_text.hpp"
#include "system/process_query.hpp"

namespace vantorel::system {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // The sizes must match first, because this form of std::equal reads b for the full length of
    // a.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::string keyboard_layout_id(std::uint64_t handle) { return fmt::format("{:016X}", handle); }

// The bits above the low ten hold the region: 0x0409 and 0x0809 both mask to 0x09, while 0x0804
// gives 0x04.
bool is_english_layout_handle(std::uint64_t handle) { return (handle & 0x3FF) == 0x09; }

std::string keyboard_language_name(std::uint64_t handle) {
    switch (handle & 0xFFFF) {
    case 0x0404: return "Chinese (Traditional, Taiwan)";
    case 0x0407: return "German (Germany)";
    case 0x0409: return "English (United States)";
    case 0x040A: return "Spanish (Traditional Sort)";
    case 0x040C: return "French (France)";
    case 0x0410: return "Italian (Italy)";
    case 0x0411: return "Japanese";
    case 0x0412: return "Korean";
    case 0x0419: return "Russian";
    case 0x0804: return "Chinese (Simplified, China)";
    case 0x0809: return "English (United Kingdom)";
    case 0x0C04: return "Chinese (Traditional, Hong Kong)";
    case 0x0C09: return "English (Australia)";
    // An English region missing from the table, such as 0x1009, is still named "English" through
    // its primary language.
    default: return is_english_layout_handle(handle) ? "English" : "Windows input method";
    }
}

InputMethodLayout describe_keyboard_layout(std::uint64_t handle) {
    const std::string language = keyboard_language_name(handle);
    std::string name = language;
    std::string description;
    if (const auto backend = platform::input_method_platform()) {
        if (auto text = backend->layout_description(handle)) description = std::string(platform::trim_unicode(*text));
    }
    if (!description.empty()) {
        // A backend description replaces the language name, except for Japanese and Korean, which
        // keep the language in front of it.
        name = language == "Japanese" || language == "Korean" ? language + " - " + description : description;
    } else {
        // The mask keeps the key at eight digits: 0xFFFFFFFFF0010409 looks up F0010409. Without
        // usable text there, the bare language name stands.
        const std::string key = fmt::format("{}\\{:08X}", keyboard_layouts_registry_key, handle & 0xFFFFFFFFu);
        const auto text = platform::read_registry_string(platform::RegistryRoot::LocalMachine, key, "Layout Text");
        if (text) {
            const std::string_view trimmed = platform::trim_unicode(*text);
            if (!trimmed.empty()) name = language + " - " + std::string(trimmed);
        }
    }
    return InputMethodLayout{keyboard_layout_id(handle), std::move(name), is_english_layout_handle(handle)};
}

std::vector<std::uint64_t> installed_keyboard_layout_handles() {
    const auto backend = platform::input_method_platform();
    return backend ? backend->layout_handles() : std::vector<std::uint64_t>{};
}

std::vector<InputMethodLayout> list_keyboard_layouts() {
    std::vector<InputMethodLayout> layouts;
    for (const std::uint64_t handle : installed_keyboard_layout_handles()) layouts.push_back(describe_keyboard_layout(handle));
    // Repeated handles normally get the same name and id, so sorting puts them side by side;
    // std::unique below compares neighbours only.
    std::sort(layouts.begin(), layouts.end(), [](const InputMethodLayout& a, const InputMethodLayout& b) {
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    layouts.erase(std::unique(layouts.begin(), layouts.end(),
                              [](const InputMethodLayout& a, const InputMethodLayout& b) { return a.id == b.id; }),
                  layouts.end());
    return layouts;
}

std::optional<std::uint64_t> find_installed_layout(std::string_view id) {
    for (const std::uint64_t handle : installed_keyboard_layout_handles()) {
        // The whole id must match, leading zeros included: "0409" does not find 0000000000000409.
        if (equal_ignoring_ascii_case(keyboard_layout_id(handle), id)) return handle;
    }
    return std::nullopt;
}

bool activate_layout_for_window(std::uint64_t window, std::uint64_t layout) {
    if (window == 0 || layout == 0) return false;
    const auto backend = platform::input_method_platform();
    // A window that no longer has a thread is refused here, before the backend is asked to switch
    // anything.
    if (!backend || backend->window_thread(window) == 0) return false;
    return backend->activate_layout(window, layout);
}

std::optional<ForegroundInputSnapshot> read_foreground_input() {
    const auto backend = platform::input_method_platform();
    if (!backend) return std::nullopt;
    const auto foreground = backend->foreground();
    // A snapshot that is returned therefore has a non-zero window, thread and layout handle.
    if (!foreground || foreground->window == 0 || foreground->thread_id == 0 || foreground->layout == 0) return std::nullopt;
    ForegroundInputSnapshot snapshot;
    // An unknown or unreadable process costs only the program name; the rest of the snapshot is
    // still returned.
    snapshot.exe_name = foreground->process_id == 0
                            ? std::string()
                            : process_exe_name_lowercase(static_cast<pid_t>(foreground->process_id)).value_or("");
    snapshot.layout = describe_keyboard_layout(foreground->layout);
    snapshot.window = foreground->window;
    snapshot.layout_handle = foreground->layout;
    snapshot.thread_id = foreground->thread_id;
    return snapshot;
}

}  // namespace vantorel::system
