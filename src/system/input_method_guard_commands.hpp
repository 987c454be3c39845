// The front end's commands of the input-method guard, besides toggling and switching it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "records/system_records.hpp"

namespace vantorel::system {

// The current status completed with the target layout (resolved without saving) and the Chinese
// layout (the stored one when installed, else the first non-English one); nothing stored or
// emitted.
InputMethodGuardStatus input_method_guard_status();

// Stores an installed English layout as the target while the guard is off.
std::expected<InputMethodGuardStatus, std::string> set_input_method_guard_target(std::string_view input_method_id);

// Stores an installed non-English layout as the Chinese layout a pause restores, while the guard
// is off.
std::expected<InputMethodGuardStatus, std::string> set_input_method_guard_chinese_target(
    std::string_view input_method_id);

}  // namespace vantorel::system
