// Material files and the texture folders beside them, as the import recognises them.
#pragma once

#include <filesystem>
#include <string_view>

namespace vantorel::library {

// True for the lower-case extensions of material files: mat, ass, mdl, osl, oso, mtlx, vrmat,
// sbsar, vismat, vrscan, vrscene and adsklib.
bool is_material_file_extension(std::string_view lowercase_extension);

// Whether an existing folder holds the textures of a material file beside it: a folder named
// "maps" (ASCII case ignored) beside a meta.json file whose parent holds any material file; else
// a folder whose parent holds a material file of the folder's name (a trailing ".maps" cut from
// a name longer than four characters), the stem compared ignoring ASCII case. The folder scans
// of the library leave such folders out.
bool is_material_texture_folder(const std::filesystem::path& folder);

}  // namespace vantorel::library
