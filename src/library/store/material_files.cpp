/*
 * Recognises material files and the folders that belong to them. A texture folder is judged by its
 * own name and the files beside it, an asset folder by the schema in its meta.json. Nothing is
 * kept between calls, and a folder or file that cannot be read counts as no match.
 */
#include "library/store/material_files.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

// The match is exact, so "mtlx" is found while "MTLX" and ".mtlx" are not.
bool is_material_file_extension(std::string_view lowercase_extension) {
    static constexpr std::array<std::string_view, 12> material_extensions{
        "mat", "ass", "mdl", "osl", "oso", "mtlx", "vrmat", "sbsar", "vismat", "vrscan", "vrscene", "adsklib"};
    return std::ranges::find(material_extensions, lowercase_extension) != material_extensions.end();
}

namespace {

// True when one entry of the folder is a material file for which `wanted` holds.
bool folder_holds_material_file(const std::filesystem::path& folder,
                                const std::function<bool(const std::filesystem::path&)>& wanted) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return false;
    // A failed increment turns the iterator into the end, so a read error midway ends the loop
    // with false.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (is_material_file(it->path()) && wanted(it->path())) return true;
    }
    return false;
}

}  // namespace

bool is_material_texture_folder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    const auto name_bytes = base::path_file_name(folder);
    if (!name_bytes || !folder.has_parent_path()) return false;
    const std::filesystem::path parent = folder.parent_path();
    const std::string name = base::lossy_utf8(*name_bytes);
    // Here the parent's material file may have any name; without a meta.json a maps folder falls
    // through to the stem rule.
    if (platform::equals_ignore_ascii_case(name, "maps") &&
        std::filesystem::is_regular_file(parent / "meta.json", error))
        return folder_holds_material_file(parent, [](const std::filesystem::path&) { return true; });
    std::string_view stem = name;
    // The length test keeps size minus 5 from wrapping round. Oak.maps has 8 characters, so the
    // tail from 3 is cut and Oak matches the file stem oak.
    if (stem.size() > 4 && platform::equals_ignore_ascii_case(stem.substr(stem.size() - 5), ".maps"))
        stem.remove_suffix(5);
    return folder_holds_material_file(parent, [stem](const std::filesystem::path& file) {
        const auto file_stem = base::path_file_stem(file);
        return file_stem && platform::equals_ignore_ascii_case(base::lossy_utf8(*file_stem), stem);
    });
}

bool is_dcc_material_asset_folder(const std::filesystem::path& folder) {
    const auto bytes = base::read_file_bytes(folder / "meta.json");
    if (!bytes) return false;
    // With exceptions off, broken JSON yields a discarded value, which fails the object test
    // below.
    const auto meta = nlohmann::json::parse(*bytes, nullptr, false);
    if (!meta.is_object()) return false;
    const auto schema = meta.find("schema");
    return schema != meta.end() && schema->is_string() && schema->get<std::string>() == dcc_material_asset_schema;
}

}  // namespace vantorel::library
