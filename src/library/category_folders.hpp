// Categories and the library folders that hold their files.
#pragma once

#include <string_view>

namespace vantorel::library {

// True exactly for the trimmed names "HDR", "HDRI", "贴图", "音效" and "灵感" (letter case
// counts): the categories whose resources live in the shared library.
bool is_shared_category(std::string_view category);

}  // namespace vantorel::library
