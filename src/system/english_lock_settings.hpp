// english-lock.json, the choice of the English layout the guard keeps, and the one-time switch
// of the system option that lets every window keep its own input method.
//
// The file has no lock of its own: the guard, its commands and its hooks read and write it.
// Saves replace it in one step, so a reader never sees half a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/system_records.hpp"

namespace vantorel::system {

inline constexpr std::string_view no_english_layout_message = "未找到英文输入法，请先在 Windows 中添加目标英文输入法。";
inline constexpr std::string_view target_layout_gone_message = "目标英文输入法已不可用，请在英文锁定设置中重新选择。";

// Where the per-user store keeps the option, and the value it reads as when nothing is stored
// (the system's own default).
inline constexpr std::string_view desktop_preferences_key = "Control Panel\\Desktop";
inline constexpr std::string_view user_preferences_mask_value = "UserPreferencesMask";
inline const std::vector<std::uint8_t> default_user_preferences_mask = {0x9E, 0x1E, 0x07, 0x80, 0x12, 0x00, 0x00, 0x00};

// "english-lock.json" in the configuration folder.
std::filesystem::path english_lock_settings_path();

// The settings; never fails. A missing file, or one whose text does not parse (a copy of it is
// kept first as english-lock.json.damaged-<unix seconds>), is written back with the defaults; an
// empty or blank mode is rewritten "direct". A file that cannot be read gives the defaults
// without touching it.
EnglishLockSettings load_english_lock_settings();

// Creates the folder and replaces the file's content in one step; the failure's own text.
std::expected<void, std::string> save_english_lock_settings(const EnglishLockSettings& settings);

// False only when the stored mode is exactly "legacy"; read from the file at every call.
bool is_direct_english_lock_mode();

// Records that the per-window input preference is on (a failed save is ignored).
void mark_windows_input_preferences_applied();

// The English layout to keep: the stored one (which must still be installed and English) or,
// with none stored, the first English layout of the sorted list. With `save`, an id that was
// missing or differs from the layout's canonical id is stored.
std::expected<InputMethodLayout, std::string> resolve_english_lock_target(bool save);

// Sets bit 0x10 of the fourth byte of the stored preference mask, keeping every other byte.
std::expected<void, std::string> enable_per_window_input_method();

}  // namespace vantorel::system
