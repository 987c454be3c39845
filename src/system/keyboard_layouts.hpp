// The installed keyboard layouts (input methods) and the foreground window's input state, as the
// input-method guard sees them through the platform's input-method backend.
//
// Nothing here fails with a message: a failed query gives the empty list, none, false or the
// plainer name. Free of shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/system_records.hpp"

namespace vantorel::system {

// The foreground window's input state.
struct ForegroundInputSnapshot {
    std::string exe_name;  // lower-cased executable file name; empty when it cannot be read
    InputMethodLayout layout;
    std::uint64_t window = 0;
    std::uint64_t layout_handle = 0;
    std::uint32_t thread_id = 0;
};

// The registry key that holds a layout's "Layout Text", below the machine-wide root.
inline constexpr std::string_view keyboard_layouts_registry_key = "SYSTEM\\CurrentControlSet\\Control\\Keyboard Layouts";

// The layout handle as 16 upper-case hexadecimal digits.
std::string keyboard_layout_id(std::uint64_t handle);
// The primary language of the handle is English (its low 10 bits are 9).
bool is_english_layout_handle(std::uint64_t handle);
// The language name of the handle's low 16 bits ("English (United States)", ...).
std::string keyboard_language_name(std::uint64_t handle);

// The layout's id, display name and English flag.
InputMethodLayout describe_keyboard_layout(std::uint64_t handle);
// The installed handles in the platform's order.
std::vector<std::uint64_t> installed_keyboard_layout_handles();
// Every installed layout described, sorted by name then id (bytes), equal neighbouring ids once.
std::vector<InputMethodLayout> list_keyboard_layouts();
// The first installed handle whose id has the text's length and equals it ignoring ASCII case;
// the text is not trimmed.
std::optional<std::uint64_t> find_installed_layout(std::string_view id);
// Switches the window's thread to the layout; false when either is 0 or the window has no thread.
bool activate_layout_for_window(std::uint64_t window, std::uint64_t layout);
// The foreground window, its thread, its layout and its program; none without a foreground
// window, a thread or a layout.
std::optional<ForegroundInputSnapshot> read_foreground_input();

}  // namespace vantorel::system
