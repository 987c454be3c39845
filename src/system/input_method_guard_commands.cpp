#include "system/input_method_guard_commands.hpp"

#include <fmt/format.h>

#include "base/file_utils.hpp"
#include "system/english_lock_settings.hpp"
#include "system/input_method_guard.hpp"
#include "system/input_method_guard_runtime.hpp"
#include "system/keyboard_layouts.hpp"

namespace vantorel::system {
namespace {

// The installed layout with that id, described, when it is English (or not English).
std::optional<InputMethodLayout> installed_layout(std::string_view id, bool english) {
    const auto handle = find_installed_layout(id);
    if (!handle) return std::nullopt;
    InputMethodLayout layout = describe_keyboard_layout(*handle);
    if (layout.is_english != english) return std::nullopt;
    return layout;
}

}  // namespace

InputMethodGuardStatus input_method_guard_status() {
    InputMethodGuardStatus status = current_input_method_guard_status();
    if (!status.target_input_method) {
        if (auto target = resolve_english_lock_target(false)) status.target_input_method = std::move(*target);
    }
    if (!status.chinese_input_method) {
        const EnglishLockSettings settings = load_english_lock_settings();
        std::optional<std::uint64_t> stored;
        if (settings.chinese_input_method_id) stored = find_installed_layout(*settings.chinese_input_method_id);
        if (stored) {
            status.chinese_input_method = describe_keyboard_layout(*stored);
        } else {
            for (auto& layout : list_keyboard_layouts()) {
                if (!layout.is_english) {
                    status.chinese_input_method = std::move(layout);
                    break;
                }
            }
        }
    }
    return status;
}

std::expected<InputMethodGuardStatus, std::string> set_input_method_guard_target(std::string_view input_method_id) {
    if (english_lock_enabled().load()) return std::unexpected(std::string("请先暂停英文锁定，再修改目标英文输入法。"));
    auto layout = installed_layout(input_method_id, true);
    if (!layout) return std::unexpected(std::string("所选输入法不可用或不是英文输入法。"));
    EnglishLockSettings settings = load_english_lock_settings();
    settings.target_input_method_id = layout->id;
    if (auto saved = save_english_lock_settings(settings); !saved) return std::unexpected(saved.error());

    InputMethodGuardStatus status = current_input_method_guard_status();
    status.target_input_method = layout;
    status.message = fmt::format("目标英文输入法已设为 {}。", layout->name);
    status.checked_at = base::unix_time_seconds();
    if (auto lock = input_method_guard_runtime().lock()) {
        (*lock)->target = layout;
        (*lock)->last_status = status;
    }
    return status;
}

std::expected<InputMethodGuardStatus, std::string> set_input_method_guard_chinese_target(
    std::string_view input_method_id) {
    if (english_lock_enabled().load()) return std::unexpected(std::string("请先暂停英文锁定，再修改中文输入法。"));
    auto layout = installed_layout(input_method_id, false);
    if (!layout) return std::unexpected(std::string("所选输入法不可用或不是中文输入法。"));
    EnglishLockSettings settings = load_english_lock_settings();
    settings.chinese_input_method_id = layout->id;
    if (auto saved = save_english_lock_settings(settings); !saved) return std::unexpected(saved.error());

    InputMethodGuardStatus status = current_input_method_guard_status();
    status.chinese_input_method = layout;
    status.message = fmt::format("中文输入法已设为 {}。", layout->name);
    status.checked_at = base::unix_time_seconds();
    // The runtime keeps no Chinese layout: a pause reads it from the settings file.
    store_input_method_guard_status(status);
    return status;
}

}  // namespace vantorel::system
