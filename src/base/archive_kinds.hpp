// The archive formats the library keeps models in, by file extension.
#pragma once

#include <string_view>

namespace vantorel::base {

// zip, rar, tar, bz2, 7z, gz or xz (a lower-case extension without the dot).
bool is_archive_extension(std::string_view lowercase_extension);

}  // namespace vantorel::base
