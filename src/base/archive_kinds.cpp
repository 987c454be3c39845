#include "base/archive_kinds.hpp"

#include <array>

namespace vantorel::base {

bool is_archive_extension(std::string_view lowercase_extension) {
    static constexpr std::array<std::string_view, 7> archives{"zip", "rar", "tar", "bz2", "7z", "gz", "xz"};
    for (const auto known : archives)
        if (lowercase_extension == known) return true;
    return false;
}

}  // namespace vantorel::base
