#include "library/category_folders.hpp"

#include <array>

#include "platform/unicode_text.hpp"

namespace vantorel::library {

bool is_shared_category(std::string_view category) {
    static constexpr std::array<std::string_view, 5> shared{"HDR", "HDRI", "贴图", "音效", "灵感"};
    const std::string_view trimmed = platform::trim_unicode(category);
    for (const auto name : shared)
        if (trimmed == name) return true;
    return false;
}

}  // namespace vantorel::library
