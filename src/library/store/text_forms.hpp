// Text forms that many of the library's files use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/unicode_text.hpp"

namespace vantorel::library {

// The text without its leading and trailing Unicode white space, as a string of its own.
inline std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

// The path as UTF-8 text (bytes that are not UTF-8 replaced).
inline std::string path_text(const std::filesystem::path& path) { return platform::lossy_utf8(path.native()); }

}  // namespace vantorel::library
