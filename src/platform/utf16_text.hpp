// UTF-16 text as Windows-shaped interfaces carry it (clipboard blocks, dialog buffers), and its
// conversion to and from the UTF-8 the rest of the program uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantorel::platform {

// None when the units hold an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units);

// Every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// None when the bytes are not valid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace vantorel::platform
