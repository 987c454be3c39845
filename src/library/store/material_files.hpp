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

// The `schema` of the `meta.json` of a DCC material asset.
inline constexpr std::string_view dcc_material_asset_schema = "vantorel-dcc-material-asset-v1";

// Whether the folder holds a `meta.json` of a DCC material asset (a JSON object whose `schema` is
// the one above); Blender material assets and other managed folders do not.
bool is_dcc_material_asset_folder(const std::filesystem::path& folder);

}  // namespace vantorel::library
