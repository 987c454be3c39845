// Canonical renderer ids.
//
// Renderer names arrive in many spellings (typed by users, taken from file and folder names, from
// a material's meta.json or a record's renderer field). `normalize_renderer_id` turns a name into
// one of corona-physical, corona-legacy, vray, corona, fstorm, d5, enscape, redshift, arnold,
// max-native and blender, or none when it names no known renderer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <filesystem>

namespace vantorel::base {

// The name trimmed and lower-cased, "." and "_" turned into "-", split at white space and the
// non-empty pieces joined with "-". Existing hyphens stay, runs of them included.
std::string renderer_name_key(std::string_view name);

std::optional<std::string> normalize_renderer_id(std::string_view name);

// The renderer family of a name: its canonical renderer id, with the three Corona material
// families folded into "corona"; the empty text for a name that names no known renderer.
std::string renderer_family_key(std::string_view renderer);

// The renderer of a material file: the renderer family of the whole path's text (every folder
// name takes part), else by extension: mdl, vrmat, vismat, vrscan and vrscene give "vray"; mat,
// mtlx, sbsar, adsklib, ass, osl and oso give "max-native"; anything else the empty text.
std::string renderer_for_material_file(const std::filesystem::path& path);

}  // namespace vantorel::base
