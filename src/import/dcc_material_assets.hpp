// DCC material assets: a material file imported into 材质 becomes a folder of its own with the
// file under `source`, its texture folders under `maps`, a preview and a `meta.json` manifest,
// built in a staging folder behind a reservation marker.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "library/store/material_files.hpp"
#include "records/library_records.hpp"

namespace vantorel::base {
class Section;
class SubcategoryName;
}  // namespace vantorel::base

namespace vantorel::library {

// The schema of an asset and the test of a folder for one are in library/store/material_files.hpp.

// Builds the asset for a material file in the tag folder of the section and answers its record,
// or a message; a failure leaves no staging folder, marker or asset folder behind.
std::expected<LocalResourceFile, std::string> create_dcc_material_asset(const std::filesystem::path& source,
                                                                        std::string_view title,
                                                                        const base::Section& section,
                                                                        const base::SubcategoryName& subcategory,
                                                                        std::string_view datablock);

// Test seam: while an instance lives, the build asks `fail` before each of its steps ("source",
// "maps", "textures", "preview", "meta", "rename", "record") and fails with the text it answers.
class ScopedDccAssetStepFailure {
public:
    explicit ScopedDccAssetStepFailure(std::function<std::optional<std::string>(std::string_view step)> fail);
    ~ScopedDccAssetStepFailure();
    ScopedDccAssetStepFailure(const ScopedDccAssetStepFailure&) = delete;
    ScopedDccAssetStepFailure& operator=(const ScopedDccAssetStepFailure&) = delete;

private:
    std::function<std::optional<std::string>(std::string_view)> fail_;
    const std::function<std::optional<std::string>(std::string_view)>* previous_;
};

}  // namespace vantorel::library
