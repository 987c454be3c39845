// Rules of what the import accepts.
#pragma once

#include <string_view>

namespace vantorel::library {

// True for the lower-case extensions of material files: mat, ass, mdl, osl, oso, mtlx, vrmat,
// sbsar, vismat, vrscan, vrscene and adsklib.
bool is_material_file_extension(std::string_view lowercase_extension);

}  // namespace vantorel::library
