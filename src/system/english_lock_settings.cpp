#include "system/english_lock_settings.hpp"

#include <system_error>
#include <utility>

#include "base/damaged_copy.hpp"
#include "base/file_io.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/failure_log.hpp"
#include "platform/registry_store.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"
#include "system/keyboard_layouts.hpp"

namespace vantorel::system {
namespace {

constexpr std::string_view default_mode = "direct";

// The defaults, with the mode left empty so that the caller writes them back.
EnglishLockSettings defaults_to_write() {
    EnglishLockSettings settings;
    settings.english_lock_mode.clear();
    return settings;
}

}  // namespace

std::filesystem::path english_lock_settings_path() { return base::manager_config_dir() / "english-lock.json"; }

EnglishLockSettings load_english_lock_settings() {
    const auto path = english_lock_settings_path();
    EnglishLockSettings settings;
    if (auto bytes = base::read_file_bytes(path)) {
        if (auto parsed = json::from_text<EnglishLockSettings>(*bytes)) {
            settings = std::move(*parsed);
        } else if (auto kept = base::keep_damaged_copy(path, *bytes)) {
            settings = defaults_to_write();
        } else {
            // Without a copy the unreadable file is left for the user; the defaults serve now.
            platform::log_failure(kept, "[Vantorel input method] could not keep a copy of {}", path.string());
        }
    } else if (bytes.error() == std::errc::no_such_file_or_directory) {
        settings = defaults_to_write();
    } else {
        // A read that failed says nothing about the content: nothing is written over it.
        platform::log_failure(bytes, "[Vantorel input method] could not read {}", path.string());
    }
    if (platform::trim_unicode(settings.english_lock_mode).empty()) {
        settings.english_lock_mode = std::string(default_mode);
        platform::log_failure(save_english_lock_settings(settings), "[Vantorel input method] could not write {}",
                              path.string());
    }
    return settings;
}

std::expected<void, std::string> save_english_lock_settings(const EnglishLockSettings& settings) {
    const auto path = english_lock_settings_path();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(base::error_text(ec));
    return base::write_file_atomically(path, serialize_english_lock_settings_pretty(settings));
}

bool is_direct_english_lock_mode() { return load_english_lock_settings().english_lock_mode != "legacy"; }

void mark_windows_input_preferences_applied() {
    EnglishLockSettings settings = load_english_lock_settings();
    if (settings.windows_input_preferences_applied) return;
    settings.windows_input_preferences_applied = true;
    platform::log_failure(save_english_lock_settings(settings), "[Vantorel input method] could not write {}",
                          english_lock_settings_path().string());
}

std::expected<InputMethodLayout, std::string> resolve_english_lock_target(bool save) {
    EnglishLockSettings settings = load_english_lock_settings();
    std::optional<InputMethodLayout> resolved;
    if (!settings.target_input_method_id) {
        for (auto& layout : list_keyboard_layouts()) {
            if (layout.is_english) {
                resolved = std::move(layout);
                break;
            }
        }
        if (!resolved) return std::unexpected(std::string(no_english_layout_message));
    } else {
        const auto handle = find_installed_layout(*settings.target_input_method_id);
        if (handle) resolved = describe_keyboard_layout(*handle);
        // A stored layout that has gone is never replaced by another one.
        if (!resolved || !resolved->is_english) return std::unexpected(std::string(target_layout_gone_message));
    }
    if (save && settings.target_input_method_id != resolved->id) {
        settings.target_input_method_id = resolved->id;
        if (auto saved = save_english_lock_settings(settings); !saved) return std::unexpected(saved.error());
    }
    return std::move(*resolved);
}

std::expected<void, std::string> enable_per_window_input_method() {
    auto stored = platform::read_user_registry_binary(desktop_preferences_key, user_preferences_mask_value);
    if (!stored) {
        const bool open = stored.error().kind == platform::RegistryReadError::Kind::Open;
        return std::unexpected((open ? std::string("无法打开系统输入法设置：") : std::string("无法读取系统输入法设置："))
                               + stored.error().text);
    }
    std::vector<std::uint8_t> mask = stored->value_or(default_user_preferences_mask);
    if (mask.size() < 4) return std::unexpected(std::string("当前系统的输入法设置格式无法识别。"));
    mask[3] |= 0x10;
    // Written even when the bit was set already; never changed back. Nothing here listens for a
    // settings-change broadcast, so none is sent.
    if (auto written = platform::write_user_registry_binary(desktop_preferences_key, user_preferences_mask_value, mask);
        !written)
        return std::unexpected("写入系统输入法设置失败：" + written.error());
    return {};
}

}  // namespace vantorel::system
