/*
 * Builds a material asset folder in a hidden staging folder and renames it into place once it is
 * complete. create_dcc_material_asset settles the renderer and the tag folder, claims a free name
 * through a marker file, lets fill_staging copy the material, its textures and a preview and write
 * the manifest, then renames the result and derives the record from it. Errors travel as text in
 * std::expected; once the name is reserved, a failed step goes through one clean-up lambda that
 * knows whether the rename has happened. The process-wide pointer step_failure lets a test make a
 * named step fail.
 */
#include "import/dcc_material_assets.hpp"
#include "library/store/change_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/copy_path.hpp"
#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "import/material_conversion.hpp"
#include "library/store/asset_manifests.hpp"
#include "library/store/category_placement.hpp"
#include "library/store/file_records.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view material_category = "材质";
// Bounds the search for a free name. The plain name is the first candidate, so the suffixes run
// from -2 to -9999.
constexpr int most_candidates = 9999;

// Points at the function held by the latest live ScopedDccAssetStepFailure, null when there is
// none. It owns nothing, so that object must outlive any build that may still call through it.
std::atomic<const std::function<std::optional<std::string>(std::string_view)>*> step_failure{nullptr};

// Succeeds when no hook is set or the hook answers nullopt; a text from the hook becomes the
// error, just as if the step itself had failed.
std::expected<void, std::string> check_step(std::string_view step) {
    const auto* fail = step_failure.load();
    if (!fail) return {};
    if (auto text = (*fail)(step)) return std::unexpected(*text);
    return {};
}

// Compares with the room left instead of adding first, because unsigned addition would wrap round
// to a small number. With total at UINT64_MAX - 5 and more at 10, 10 > 5 holds and the sum stays
// at UINT64_MAX.
std::uint64_t add_saturating(std::uint64_t total, std::uint64_t more) {
    return more > UINT64_MAX - total ? UINT64_MAX : total + more;
}

// The reserved asset name and its marker.
struct Reservation {
    // The candidate that won, which can differ from the requested name by a suffix such as -2.
    std::string name;
    // The holder of the reservation has to remove this file, on success as well as on failure;
    // while it exists, other builds pass over the name.
    fs::path marker;
};

// A candidate wins when nothing lies at its name and its marker could be created. With a folder
// "Wood" present and ".Wood-2.vantorel-reserve" held by another build, the base name "Wood" ends
// as "Wood-3".
std::expected<Reservation, std::string> reserve_asset_name(const fs::path& tag_folder, const std::string& base_name) {
    for (int i = 1; i <= most_candidates; ++i) {
        const std::string candidate = i == 1 ? base_name : base_name + "-" + std::to_string(i);
        std::error_code error;
        // symlink_status looks at the entry itself, so a dangling link takes the name too.
        if (fs::exists(fs::symlink_status(tag_folder / candidate, error))) continue;
        const fs::path marker = tag_folder / ("." + candidate + ".vantorel-reserve");
        // O_EXCL makes the creation an atomic test: of two builds racing for one candidate, one
        // gets the marker and the other sees file_exists.
        auto created = base::open_file(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (created) {
            // Another build may have moved its folder under this name and let go of its marker
            // between the look above and this marker: the name is taken after all.
            if (!fs::exists(fs::symlink_status(tag_folder / candidate, error))) return Reservation{candidate, marker};
            // The marker is ours but the name is not, so the marker has to go before the next
            // candidate is tried. A failed removal goes to the log and does not end the search.
            platform::log_failure(base::remove_path_if_exists(marker), "[import] releasing the name mark {}", marker.string());
            continue;
        }
        // Another build holds this candidate, so the next number is tried. Other errors, such as a
        // folder without write permission, would meet the later candidates as well and end the
        // search.
        if (created.error() == std::errc::file_exists) continue;
        return std::unexpected(base::error_text(created.error()));
    }
    return std::unexpected(std::string("无法为材质包分配唯一目录。"));
}

// Copies the texture folders of the material into <staging>/maps; the bytes copied.
std::expected<std::uint64_t, std::string> copy_texture_folders(const fs::path& source, const fs::path& staging) {
    const auto folders = material_texture_dirs(source);
    // Without texture folders no maps folder is made here.
    if (folders.empty()) return 0;
    const fs::path maps = staging / "maps";
    std::error_code error;
    if (fs::create_directories(maps, error); error) return std::unexpected(base::error_text(error));
    std::uint64_t total = 0;
    for (const auto& folder : folders) {
        const auto name = base::path_file_name(folder);
        // A folder already called maps, in any ASCII case, is poured entry by entry into
        // staging/maps, so that no maps/maps arises. Other folders keep a level of their own:
        // "Textures" becomes maps/Textures.
        if (name && platform::equals_ignore_ascii_case(*name, "maps")) {
            fs::directory_iterator it(folder, error);
            if (error) return std::unexpected(base::error_text(error));
            // A failed increment sets error and makes the iterator equal to end, so the loop
            // simply stops; the check after it tells a failure from a finished listing.
            for (fs::directory_iterator end; it != end; it.increment(error)) {
                auto copied = base::copy_path(it->path(), maps / it->path().filename());
                if (!copied) return std::unexpected(copied.error());
                total = add_saturating(total, *copied);
            }
            if (error) return std::unexpected(base::error_text(error));
            continue;
        }
        // A missing or blank name is replaced, because maps / "" would name the maps folder
        // itself.
        const bool usable = name && !platform::trim_unicode(*name).empty();
        const std::string target = usable ? base::sanitize_file_name(base::lossy_utf8(*name)) : std::string("贴图");
        auto copied = base::copy_path(folder, maps / target);
        if (!copied) return std::unexpected(copied.error());
        total = add_saturating(total, *copied);
    }
    return total;
}

// Paths in the manifest are relative to the asset folder, for example "source/wood.mtlx". The id
// is derived from asset_folder, the final place and not the staging one, so it still fits after
// the rename.
nlohmann::json asset_manifest(const fs::path& asset_folder, std::string_view title, std::string_view renderer,
                              std::string_view section, std::string_view datablock, const std::string& stored_name,
                              const std::string& preview) {
    nlohmann::json meta = nlohmann::json::object();
    meta["schema"] = std::string(dcc_material_asset_schema);
    meta["id"] = path_resource_id("vantorel-dcc-material", asset_folder);
    meta["type"] = "material";
    meta["name"] = std::string(platform::trim_unicode(title));
    meta["category"] = std::string(material_category);
    meta["renderer"] = std::string(renderer);
    meta["section"] = std::string(section);
    meta["datablock"] = std::string(platform::trim_unicode(datablock));
    // The key is blend whatever extension the stored file has.
    meta["blend"] = "source/" + stored_name;
    meta["materialX"] = "";
    meta["dccCompatible"] = false;
    meta["dccMaterialSchema"] = "vantorel-dcc-material-v1";
    meta["dccMaterialMode"] = "source_only";
    meta["dccConversionSource"] = "queued";
    // Empty when fill_staging copied no preview image.
    meta["preview"] = preview;
    meta["tags"] = nlohmann::json::array();
    meta["favorite"] = false;
    return meta;
}

// Steps 7 to 11 in the staging folder; the bytes copied plus the size of meta.json.
std::expected<std::uint64_t, std::string> fill_staging(const fs::path& staging, const fs::path& asset_folder,
                                                       const fs::path& source, const std::string& stored_name,
                                                       std::string_view title, std::string_view renderer,
                                                       std::string_view section, std::string_view datablock,
                                                       std::string& preview) {
    // Sums what the copies report and finally the manifest's size; the caller stores it as the
    // record's file_size.
    std::uint64_t total = 0;
    // The check stands before the work of its step, so an injected failure leaves the output of
    // the earlier steps in staging, which is what the caller's clean-up has to cope with.
    if (auto failed = check_step("source"); !failed) return std::unexpected(failed.error());
    std::error_code error;
    // The staging folder itself comes into being here, as the parent of source.
    if (fs::create_directories(staging / "source", error); error) return std::unexpected(base::error_text(error));
    auto copied = base::copy_path(source, staging / "source" / stored_name);
    if (!copied) return std::unexpected(copied.error());
    total = add_saturating(total, *copied);

    if (auto failed = check_step("maps"); !failed) return std::unexpected(failed.error());
    auto textures = copy_texture_folders(source, staging);
    if (!textures) return std::unexpected(textures.error());
    total = add_saturating(total, *textures);

    if (auto failed = check_step("textures"); !failed) return std::unexpected(failed.error());
    auto referenced = copy_materialx_textures(source, staging);
    if (!referenced) return std::unexpected(referenced.error());
    total = add_saturating(total, *referenced);

    if (auto failed = check_step("preview"); !failed) return std::unexpected(failed.error());
    if (const auto image = find_preview_image_beside(source)) {
        const std::string extension = base::lowercase_extension(*image);
        if (!extension.empty()) {
            // Handed back to the caller, which needs the name for the record's preview path. It
            // stays empty when no image is found or the image has no extension; neither is a
            // failure.
            preview = "preview." + extension;
            auto copied_preview = base::copy_path(*image, staging / preview);
            if (!copied_preview) return std::unexpected(copied_preview.error());
            total = add_saturating(total, *copied_preview);
        }
    }

    if (auto failed = check_step("meta"); !failed) return std::unexpected(failed.error());
    std::string text;
    try {
        // dump throws when a string is not valid UTF-8, for instance the title. Turned into an
        // error text, it takes the same clean-up path as a failed copy.
        text = asset_manifest(asset_folder, title, renderer, section, datablock, stored_name, preview).dump(2);
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    // The manifest comes last, once the files it names are in place.
    const fs::path meta = staging / "meta.json";
    if (auto written = base::write_file_atomically(meta, text); !written) return std::unexpected(written.error());
    const auto size = fs::file_size(meta, error);
    if (error) return std::unexpected(base::error_text(error));
    return add_saturating(total, size);
}

}  // namespace

// Remembers the hook in force and puts its own before it, so instances can nest.
ScopedDccAssetStepFailure::ScopedDccAssetStepFailure(std::function<std::optional<std::string>(std::string_view)> fail)
    : fail_(std::move(fail)), previous_(step_failure.load()) {
    // Points at the member, since the argument has been moved from and ends with the constructor.
    step_failure.store(&fail_);
}

// Instances must end in reverse order: an inner one that outlived its outer one would put back a
// pointer to a destroyed function.
ScopedDccAssetStepFailure::~ScopedDccAssetStepFailure() { step_failure.store(previous_); }

// Checks that need no clean-up come before the reservation. An error returned there can leave the
// tag folder behind, but nothing of the asset.
std::expected<LocalResourceFile, std::string> create_dcc_material_asset(const fs::path& source, std::string_view title,
                                                                        const base::Section& section,
                                                                        const base::SubcategoryName& subcategory,
                                                                        std::string_view datablock) {
    static const base::Category category = base::Category::parse(material_category);
    auto renderer = resolve_material_file_renderer(source, section_renderer(category, section));
    if (!renderer) return std::unexpected(renderer.error());
    const auto section_folder = resolve_section_folder(category, section);
    if (!section_folder) return std::unexpected(std::string("无法确定 Vantorel Manager 材质目录。"));
    const fs::path tag_folder = *section_folder / base::sanitize_file_name(subcategory.name());
    std::error_code error;
    if (fs::create_directories(tag_folder, error); error) return std::unexpected(base::error_text(error));

    const auto file_name = base::path_file_name(source);
    if (!file_name || platform::trim_unicode(base::lossy_utf8(*file_name)).empty())
        return std::unexpected(std::string("材质文件名无效。"));
    const std::string stored_name = base::sanitize_file_name(base::lossy_utf8(*file_name));

    // Room is kept for the staging name made from it (a dot and "-<pid>-<time>-<n>.part").
    const std::string asset_name = base::fit_file_name(base::sanitize_file_name(title), {}, 64);
    // From here on a marker exists, so each return below has to go through fail or reach the
    // removal at the end.
    auto reservation = reserve_asset_name(tag_folder, asset_name);
    if (!reservation) return std::unexpected(reservation.error());
    const fs::path asset_folder = tag_folder / reservation->name;
    // Staging lies in the tag folder, beside its target, so the rename does not have to move data
    // between file systems. Process id, time and counter keep builds with the same title apart, as
    // the name starts from the requested title and not from the reserved one.
    const fs::path staging = tag_folder / ("." + asset_name + "-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(base::unix_time_seconds()) + "-" +
                                           std::to_string(material_temp_counter().fetch_add(1)) + ".part");
    // Before the rename asset_in_place is false and asset_folder must not be touched, because
    // whatever lies there was not made by this build.
    auto fail = [&](std::string message, bool asset_in_place) -> std::expected<LocalResourceFile, std::string> {
        std::error_code ignored;
        // Removal of what this build made; the message of the failed step is the answer.
        (void)fs::remove_all(staging, ignored);
        if (asset_in_place) (void)fs::remove_all(asset_folder, ignored);
        (void)fs::remove(reservation->marker, ignored);
        return std::unexpected(std::move(message));
    };

    std::string preview;
    auto bytes =
        fill_staging(staging, asset_folder, source, stored_name, title, *renderer, section.word(), datablock, preview);
    if (!bytes) return fail(bytes.error(), false);
    if (auto failed = check_step("rename"); !failed) return fail(failed.error(), false);
    // An import run journals the asset folder as a copy of the source: a kill before the record
    // is stored removes it again.
    if (auto noted = journal_import_placement(source, asset_folder, true); !noted) return fail(noted.error(), false);
    // Afterwards the staging path is gone and the files live in asset_folder, which is why the
    // failures below pass true.
    if (auto renamed = base::rename_no_replace(staging, asset_folder); !renamed)
        return fail(base::error_text(renamed.error()), false);
    change_step("file placed");

    if (auto failed = check_step("record"); !failed) return fail(failed.error(), true);
    const fs::path stored_source = asset_folder / "source" / stored_name;
    fs::path preview_path = stored_source;
    // Without a copied image the path is derived from the stored file: source/wood.mtlx gives
    // source/wood.webp, which this build does not write.
    if (preview.empty()) preview_path.replace_extension("webp");
    else preview_path = asset_folder / preview;
    // Reads the manifest at its final place; the assignments below then set what this build knows
    // at first hand, such as the byte total and the path of the source.
    auto record = records_from_asset_manifest(asset_folder / "meta.json", asset_folder, "material", material_category,
                                              subcategory.name(), stored_source, preview_path);
    if (!record) return fail("无法写入 Vantorel Manager 材质元数据。", true);
    record->section = section.word();
    record->file_size = *bytes;
    record->downloaded_at = base::unix_time_seconds();
    record->created_at = file_created_unix_seconds(asset_folder);
    record->origin_path = source.string();
    // Agrees with the manifest, where dccCompatible is false and materialX is empty.
    record->dcc_compatible = false;
    record->material_x_path.clear();

    std::error_code ignored;
    // The marker only kept the name while the asset was built; the folder keeps it now.
    (void)fs::remove(reservation->marker, ignored);
    // record wraps the value, so without the move the return would copy it.
    return std::move(*record);
}

}  // namespace vantorel::library
