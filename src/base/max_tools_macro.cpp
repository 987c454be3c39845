#include "base/max_tools_macro.hpp"

#include "base/file_utils.hpp"

namespace vantorel::base {

std::filesystem::path max_tools_macro_path(const std::filesystem::path& startup_folder) {
    // The folder's own components: "/" counts as a grandparent ("/a/s" → "/"), nothing above a
    // relative path's first name does ("a/s" has none).
    const auto parts = path_component_texts(startup_folder);
    std::filesystem::path base = startup_folder;
    if (parts.size() >= 3) {
        base.clear();
        for (std::size_t i = 0; i + 2 < parts.size(); ++i) base /= parts[i];
    }
    return base / "usermacros" / "VantorelMaxTools.mcr";
}

}  // namespace vantorel::base
