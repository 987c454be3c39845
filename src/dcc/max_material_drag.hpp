// The 3ds Max material drag: a material file or a material ZIP pack becomes a MAXScript zip
// package (".mzp") that 3ds Max unpacks and runs when it is dropped. Its drop script loads the
// material, relinks its textures and assigns it to the object under the cursor or puts it into
// the Material Editor, creating the two drop markers around that work. Packages are named by a
// digest of names, sizes and times of their inputs and reused while those stay the same.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/outbound_drag.hpp"
#include "platform/shell.hpp"

namespace vantorel::dcc {

// What the material drag takes from the subsystems above it; the program installs them at
// start-up. Without them no file counts as a packed material, a material has no texture folders
// and the drop script holds no loader.
struct MaxMaterialDragServices {
    // The already lower-cased extension is one 3ds Max loads as a material.
    std::function<bool(std::string_view)> is_material_extension;
    // The texture folders of a material file, in order.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path&)> texture_dirs;
    // The MAXScript material loader defining VantorelMaterialLoadSource.
    std::function<std::string_view()> loader_template;
};
void set_max_material_drag_services(MaxMaterialDragServices services);

// The first 91 bytes of every package: the mzp.run that makes 3ds Max run the drop script.
inline constexpr std::string_view mzp_run_text =
    "name \"Vantorel Material Drop\"\nversion 1\ndrop \"vantorel-material.ds\"\nclear temp on MAX exit\n";

// The most a ZIP pack may declare as its unpacked size: 8 GiB.
inline constexpr std::uint64_t material_zip_declared_limit = 8'589'934'592ULL;

// One texture of a material package: its entry name ("maps/…") and the file.
struct MaterialTextureEntry {
    std::string name;
    std::filesystem::path file;
};

// The path to drag for a material (trimmed): the canonical path of a ready package for a packed
// material file or a ZIP pack (reused while complete), the canonical file itself for osl, oso,
// adsklib and sbsar files, or the message for the user.
std::expected<std::filesystem::path, std::string> prepare_max_material_drag(std::string_view resource_path,
                                                                            std::string_view title);

// Writes the package of a material file: mzp.run, vantorel-material.ds, the asset entry and the
// texture entries in order; reads it back and answers its canonical path.
std::expected<std::filesystem::path, std::string> build_material_drop_package(
    const std::filesystem::path& package, std::string_view asset_name,
    const std::vector<std::filesystem::path>& texture_folders, const std::filesystem::path& start_marker,
    const std::filesystem::path& done_marker, const std::filesystem::path& material,
    const std::vector<MaterialTextureEntry>& textures);

// Writes the package of a ZIP pack around its asset.mat, copying the entries below the asset's
// folder with their compressed data under names relative to that folder.
std::expected<std::filesystem::path, std::string> build_material_drop_package_from_zip(
    const std::filesystem::path& zip_pack, const std::filesystem::path& package,
    const std::filesystem::path& start_marker, const std::filesystem::path& done_marker);

// The drop script: the template with the asset's name, the store folders, the two markers and the
// material loader filled in, trimmed.
std::string material_drop_script(std::string_view asset_name, const std::vector<std::filesystem::path>& store_folders,
                                 const std::filesystem::path& start_marker, const std::filesystem::path& done_marker);

// The drop script template (dcc/max_bridge/VantorelMaterialDrop.ms) as compiled in.
std::string_view material_drop_template_bytes();

// start_max_material_drag inside the outbound drag frame: the package (or the file dragged as it
// is) is the only path; a package is also the session's package, so a drop starts the load hint.
std::expected<void, std::string> start_max_material_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                         const std::string& resource_path, const std::string& title,
                                                         const OutboundDragArgs& args);

}  // namespace vantorel::dcc
