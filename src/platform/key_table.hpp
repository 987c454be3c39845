// Global shortcuts as the X key grabber names them: the 46 keys a shortcut may use, from their
// W3C KeyboardEvent.code values to X keysym names, and the accelerator text of a whole hotkey.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_types.hpp"

namespace vantorel::platform {

// "KeyA" -> "a", "Digit7" -> "7", "Period" -> "period", ...; none for any other code.
std::optional<std::string_view> keysym_name(std::string_view code);

// "<Control><Alt><Shift>" (those present, in this order) followed by the key's keysym name, e.g.
// "<Alt>period"; none when the code is not one of the 46 keys.
std::optional<std::string> shortcut_accelerator(const Hotkey& hotkey);

}  // namespace vantorel::platform
