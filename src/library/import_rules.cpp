#include "library/import_rules.hpp"

#include <algorithm>
#include <array>

namespace vantorel::library {

bool is_material_file_extension(std::string_view lowercase_extension) {
    static constexpr std::array<std::string_view, 12> material_extensions{
        "mat", "ass", "mdl", "osl", "oso", "mtlx", "vrmat", "sbsar", "vismat", "vrscan", "vrscene", "adsklib"};
    return std::ranges::find(material_extensions, lowercase_extension) != material_extensions.end();
}

}  // namespace vantorel::library
