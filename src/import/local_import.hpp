// The import of local files and folders into the library: one item at a time (ordinary files and
// folders, Blender assets of a .blend file, plug-in packages) and the run of a whole request with
// its admission, progress events, database writes, authorisation and background work.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/store/import_status.hpp"
#include "records/blender_records.hpp"
#include "records/import_records.hpp"

namespace vantorel::platform {
class AppHandle;
}  // namespace vantorel::platform

namespace vantorel::library {

inline constexpr std::string_view local_import_progress_event = "local-import-progress";

// The managed copies made during one run: "<canonical path key>:<assetType>" → the copy.
using BlendCopyCache = std::unordered_map<std::string, std::filesystem::path>;

// "move" or "link" for those trimmed words, "copy" for anything else.
std::string import_mode_word(std::string_view import_mode);

// One item of a request with its texts read once: path, title, category, subcategory, kind, mode
// and datablock trimmed, the mode and subcategory as vocabulary values. The section stays the
// request's text until the item's category is known (an empty category is inferred from the
// file), and is made a section once there. The functions below that take an item trim nothing
// again; error lines and Blender assets use the request's texts as received.
struct ImportItem {
    static ImportItem parse(const LocalImportRequest& request);

    std::string source;  // the trimmed path
    std::string title;
    base::Category category;
    std::string section;
    base::SubcategoryName subcategory;
    std::string asset_type;
    base::ImportMode import_mode;
    std::string datablock;
    std::optional<std::uint64_t> file_size;

    // A plug-in item: category 插件 or kind plugin.
    bool is_plugin() const;
};

// "文件夹" for a folder, else the lower-case extension, else "文件".
std::string file_type_label(const std::filesystem::path& path);

// The status of a placed item: `import_item_status` as it is for a missing path or a category
// that takes folders; for an accepted file its verdict when standing, else ready; otherwise
// pending with the category's accepted-formats hint.
ImportItemStatus imported_item_status(const std::filesystem::path& placed, std::string_view category,
                                      std::string_view workspace);

// Where an item ends up: the source itself for "link", else a free name in the section (or
// plug-in) folder, moved or copied there without replacing anything. A move that has to copy
// across file systems removes the partial target when the copy fails.
std::expected<std::filesystem::path, std::string> place_import_source(const std::filesystem::path& source,
                                                                      const base::Category& category,
                                                                      const base::Section& section,
                                                                      const base::SubcategoryName& subcategory,
                                                                      std::string_view mode);

// One ordinary item as a library record, in the workspace ("max" or "blender").
std::expected<LocalResourceFile, std::string> import_item_record(const ImportItem& item, std::string_view workspace);
// The same for an item as received.
std::expected<LocalResourceFile, std::string> import_item_record(const LocalImportRequest& request,
                                                                 std::string_view workspace);

// One asset of a .blend file (an item carrying `blenderAsset`, in the blender workspace), linked
// or as a managed copy made once per run and asset type.
std::expected<LocalResourceFile, std::string> import_blender_asset_item(const LocalImportRequest& request,
                                                                        BlendCopyCache& blend_copy_cache);

// One plug-in package, recorded in the workspace's installed.json.
std::expected<InstalledPlugin, std::string> import_plugin_item(const ImportItem& item, std::string_view workspace);
std::expected<InstalledPlugin, std::string> import_plugin_item(const LocalImportRequest& request,
                                                               std::string_view workspace);

// Takes the source's canonical path key out of the active workspace's
// blender-unlinked-sources.json (the file is rewritten only when it held the key).
std::expected<void, std::string> forget_unlinked_blend_source(const std::filesystem::path& source);

// The whole import of a request. `context` absent: the root and workspace of the settings now.
// Item failures are lines of `errors`; the message answers admission, worker, database and
// authorisation failures.
std::expected<LocalImportResult, std::string> run_local_import(const std::vector<LocalImportRequest>& items,
                                                               const std::string& run_id,
                                                               const std::optional<ResourceTaskContext>& context,
                                                               platform::AppHandle& app);

// Test seams; each unset member keeps the real behaviour.
struct LocalImportSeams {
    std::function<std::chrono::steady_clock::time_point()> clock;
    // The device id of a path (the nearest existing ancestor's); none when it cannot be read.
    std::function<std::optional<dev_t>(const std::filesystem::path&)> device_of;
    std::function<std::expected<BlenderLibraryScan, std::string>(const std::filesystem::path& blend_file,
                                                                 std::string_view asset_type)>
        scan_blend;
    std::function<std::expected<nlohmann::json, std::string>(const std::filesystem::path& base, nlohmann::json job)>
        run_blend_job;
    // Called by each parallel worker before each of its items.
    std::function<void(const LocalImportRequest&)> before_parallel_item;
    // The sorted listing of a folder the import analysis reads (`read_dir_sorted`).
    std::function<std::expected<std::vector<std::filesystem::directory_entry>, std::string>(
        const std::filesystem::path& folder)>
        read_folder;
};

// Installs the seams while an instance lives.
class ScopedLocalImportSeams {
public:
    explicit ScopedLocalImportSeams(LocalImportSeams seams);
    ~ScopedLocalImportSeams();
    ScopedLocalImportSeams(const ScopedLocalImportSeams&) = delete;
    ScopedLocalImportSeams& operator=(const ScopedLocalImportSeams&) = delete;
};

// The seams in force (all unset outside tests).
const LocalImportSeams& local_import_seams();

// The marked assets of a .blend file for the asset type (`dcc::scan_blend_library_assets`, or
// the scan seam when one is set).
std::expected<BlenderLibraryScan, std::string> scan_blend_assets(const std::filesystem::path& blend_file,
                                                                 std::string_view asset_type);

}  // namespace vantorel::library
