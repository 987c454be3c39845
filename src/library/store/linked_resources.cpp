#include "library/store/linked_resources.hpp"
#include "library/store/change_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/path_segments.hpp"
#include "extensions/records/installed_plugin_records.hpp"
#include "library/store/image_folder_scan.hpp"
#include "library/store/library_file_utils.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/link_status.hpp"
#include "library/store/linked_resource_keys.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_rename.hpp"
#include "library/store/resource_vocabulary.hpp"
#include "library/store/text_forms.hpp"
#include "platform/errno_text.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "preview/files/preview_images.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

bool is_blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

// Anything is there, a dangling link included (links are not followed).
bool name_taken(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool exists_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

using base::is_file;

// One step of a copy or move: an owned path of the resource and where it goes.
struct PlannedFile {
    fs::path source;
    fs::path target;
};

// The companion plan reduced to the owned paths that exist, the resource's own file first.
std::vector<PlannedFile> planned_files(const LocalResourceFile& record, const fs::path& source,
                                       const fs::path& target) {
    const auto plan = plan_companion_moves(record, source, target);
    const auto owned = resource_owned_paths(record);
    const std::string main_key = base::lossy_utf8(source.native());
    std::vector<PlannedFile> files;
    for (const auto& [key, destination] : plan) {
        const auto found = std::find_if(owned.begin(), owned.end(),
                                        [&key](const fs::path& path) { return base::lossy_utf8(path.native()) == key; });
        if (found == owned.end() || !exists_following_links(*found)) continue;
        PlannedFile file{*found, destination};
        if (key == main_key)
            files.insert(files.begin(), std::move(file));
        else
            files.push_back(std::move(file));
    }
    return files;
}

bool already_in_place(const PlannedFile& file) {
    return base::canonical_slash_path(file.source) == base::canonical_slash_path(file.target);
}

// The check made before anything is touched: a companion gets the new stem while only the main
// file's name was made free, so any planned target may already be taken.
std::expected<void, std::string> check_targets_free(const std::vector<PlannedFile>& files) {
    for (const auto& file : files)
        if (!already_in_place(file) && name_taken(file.target))
            return std::unexpected("目标标签中已存在同名文件：" + file.target.string());
    return {};
}

// Copies one file's content (links followed) into a file that this call creates; an existing
// name fails the copy. `created` tells whether the target file was made.
std::expected<void, std::string> copy_file_exclusive(const fs::path& source, const fs::path& target, bool& created) {
    auto input = open_copy_source(source);
    if (!input) return std::unexpected(input.error());
    const unsigned mode = input->mode;
    auto output = base::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (!output) return std::unexpected(base::error_text(output.error()));
    created = true;
    if (::fchmod(output->get(), static_cast<mode_t>(mode)) != 0) return std::unexpected(platform::errno_text(errno));
    if (auto copied = copy_descriptor_contents(input->fd.get(), output->get(), target); !copied) return copied;
    if (auto closed = output->close(); !closed) return std::unexpected(base::error_text(closed.error()));
    return {};
}

// Copies a folder tree into a folder that this call creates. Below it everything is new, and
// only real folders are entered (a link to a folder is not walked), so the walk ends.
std::expected<void, std::string> copy_folder_exclusive(const fs::path& source, const fs::path& target, bool& created) {
    if (::mkdir(target.c_str(), 0777) != 0) return std::unexpected(platform::errno_text(errno));
    created = true;
    const auto entries = sorted_folder_entries(source);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
        bool entry_created = false;
        const fs::path entry_target = target / entry.path.filename();
        if (!entry.plain_folder) {
            // A link to a folder (or to nothing) is copied as a link, never failing the item.
            auto link = base::copy_link_unless_to_file(entry.path, entry_target);
            if (!link) return std::unexpected(link.error());
            if (*link) continue;
        }
        const auto copied = entry.plain_folder ? copy_folder_exclusive(entry.path, entry_target, entry_created)
                                               : copy_file_exclusive(entry.path, entry_target, entry_created);
        if (!copied) return copied;
    }
    return {};
}

// A file or a folder tree (links followed at the top) copied to a name that does not exist yet,
// after the target's parent folders are made. `created` tells whether the target was made, so a
// failed copy removes only what it made itself.
std::expected<void, std::string> copy_path_exclusive(const fs::path& source, const fs::path& target, bool& created) {
    std::error_code error;
    const auto status = fs::status(source, error);
    const bool folder = !error && fs::is_directory(status);
    if (!folder && (error || !fs::is_regular_file(status))) return std::unexpected(std::string("路径不存在或不可读取"));
    if (const auto parent = target.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error) return std::unexpected(base::error_text(error));
    }
    return folder ? copy_folder_exclusive(source, target, created) : copy_file_exclusive(source, target, created);
}

std::vector<std::string*> path_fields(LocalResourceFile& r) {
    return {&r.file_path,   &r.preview_path,   &r.thumbnail_path, &r.render_preview_path, &r.render_thumbnail_path,
            &r.blend_path,  &r.metadata_path,  &r.material_x_path};
}

// Whether merging the records one after the other into an empty list replaces or takes over
// nothing: no two share an id or a Blender asset identity, and none without a Blender asset
// names the file of one before it (which it would replace; a Blender asset leaves the other
// entries of its file).
bool merges_nothing(const std::vector<KeyedRecord>& relocated) {
    std::unordered_set<std::string_view> ids;
    std::unordered_set<std::string_view> files;
    std::unordered_set<std::string> identities;
    ids.reserve(relocated.size());
    files.reserve(relocated.size());
    for (const auto& entry : relocated) {
        if (!ids.insert(entry.record.resource_id).second) return false;
        if (!entry.record.blender_asset) {
            if (!files.insert(entry.file_key).second) return false;
            continue;
        }
        files.insert(entry.file_key);
        if (auto identity = blender_asset_identity_key(entry.record, entry.file_key))
            if (!identities.insert(std::move(*identity)).second) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> move_path_no_replace(const fs::path& source, const fs::path& target) {
    const auto renamed = base::rename_no_replace(source, target);
    if (renamed) return {};
    bool created = false;
    if (auto copied = copy_path_exclusive(source, target, created); !copied) {
        if (created)
            platform::log_failure(base::remove_path_if_exists(target),
                                  "[library] rollback: could not remove the partial copy {}", target.string());
        return std::unexpected("移动失败：" + base::error_text(renamed.error()) + "；复制也失败：" + copied.error());
    }
    return base::remove_path_if_exists(source);
}

std::optional<LocalResourceFile> linked_plugin_record(const InstalledPlugin& plugin, const fs::path& plugins_dir) {
    const std::string install = trimmed(plugin.install_directory);
    if (!plugin.local_only || !plugin.plugin_id.starts_with("local-plugin-") || install.empty()) return std::nullopt;
    const std::string key = link_path_key(install);
    const std::string plugins_key = link_path_key(plugins_dir);
    if (key == plugins_key || key.starts_with(plugins_key + "/")) return std::nullopt;

    FavoritePluginSyncRef reference;
    reference.workspace = base::workspace_blender;
    reference.resource_id = extensions::legacy_plugin_id(
        plugin.plugin_id,
        trimmed(plugin.version_id).empty() ? std::nullopt : std::optional<std::string_view>(plugin.version_id));
    reference.slug = plugin.slug;
    reference.title = plugin.name;
    reference.category = plugin.platform;
    reference.file_type = plugin.version;
    reference.added_at = plugin.installed_at;
    LocalResourceFile record = favorite_plugin_record(reference);

    record.file_path = plugin.install_directory;
    record.origin_path = plugin.install_directory;
    if (is_dir(install) || plugin.version == "文件夹")
        record.asset_directory = plugin.install_directory;
    else
        record.asset_directory = base::parent_folder_of(install).value_or(fs::path()).string();
    std::error_code ec;
    record.file_size = is_file(install) ? static_cast<std::uint64_t>(fs::file_size(install, ec)) : 0;
    if (ec) record.file_size = 0;
    record.favorite = false;
    record.import_mode = "link";
    refresh_link_status(record);
    return record;
}

std::expected<void, std::string> copy_resource_files(LibraryLockHeld, const LocalResourceFile& record,
                                                     const fs::path& source,
                                                     const fs::path& target) {
    const auto files = planned_files(record, source, target);
    if (auto free = check_targets_free(files); !free) return free;
    for (const auto& file : files) {
        if (already_in_place(file)) continue;
        if (auto noted = journal_import_placement(file.source, file.target, true); !noted) return noted;
        bool created = false;
        if (auto copied = copy_path_exclusive(file.source, file.target, created); !copied) return copied;
    }
    return {};
}

std::expected<void, std::string> move_resource_files(LibraryLockHeld, const LocalResourceFile& record,
                                                     const fs::path& source,
                                                     const fs::path& target) {
    const auto files = planned_files(record, source, target);
    if (auto free = check_targets_free(files); !free) return free;
    std::vector<PlannedFile> done;
    for (const auto& file : files) {
        if (already_in_place(file)) continue;
        if (auto noted = journal_import_placement(file.source, file.target, false); !noted) return noted;
        if (auto moved = move_path_no_replace(file.source, file.target); !moved) {
            for (auto it = done.rbegin(); it != done.rend(); ++it)
                if (name_taken(it->target))
                    platform::log_failure(move_path_no_replace(it->target, it->source),
                                          "[library] rollback: could not move {} back to {}", it->target.string(),
                                          it->source.string());
            return std::unexpected("移动资源文件失败：" + moved.error());
        }
        done.push_back(file);
    }
    return {};
}

void rebase_paths_to_new_file(LocalResourceFile& record, const fs::path& old_file, const fs::path& new_file) {
    const std::string old_key = base::canonical_slash_path(old_file);
    for (std::string* field : path_fields(record)) {
        if (is_blank(*field)) continue;
        const fs::path path = trimmed(*field);
        if (base::canonical_slash_path(path) == old_key) {
            *field = new_file.string();
        } else if (auto followed = follow_moved_companion_path(path, old_file, new_file)) {
            *field = followed->string();
        }
    }

    // After a move the old file is gone, so whether it was a folder shows on the new one.
    const bool folder_resource = exists_following_links(old_file) ? is_dir(old_file) : is_dir(new_file);
    const fs::path asset_directory = trimmed(record.asset_directory);
    if (folder_resource) {
        record.asset_directory = new_file.string();
        return;
    }
    if (base::canonical_slash_path(asset_directory) != base::canonical_slash_path(old_file.parent_path())) {
        if (auto followed = follow_moved_companion_path(asset_directory, old_file, new_file)) {
            record.asset_directory = followed->string();
            return;
        }
    }
    const fs::path parent = new_file.parent_path();
    record.asset_directory = parent.empty() ? new_file.string() : parent.string();
}

LocalResourceMoveUndoItem adoption_undo_item(const LocalResourceFile& record) {
    LocalResourceMoveUndoItem item;
    item.resource_id = record.resource_id;
    item.category = record.category;
    item.subcategory = subcategory_or_uncategorized(record.category, record.subcategory);
    item.section = derive_resource_section(record);
    item.kind = "cut";
    item.original_file_path = record.origin_path;
    return item;
}

preview::PreviewPathTexts adopted_hdr_preview(const fs::path& file) {
    auto generated = preview::generate_local_preview_image(file, "hdr", true);
    if (!generated) return {};
    return *generated;
}

void merge_relocated_records(std::vector<KeyedRecord>& records, std::vector<KeyedRecord> relocated) {
    // No earlier entry to replace and none among the new ones (an import into a library that
    // holds none of its files): the merge would leave them as they came.
    if (records.empty() && merges_nothing(relocated)) {
        records = std::move(relocated);
        return;
    }
    struct Slot {
        std::optional<KeyedRecord> entry;  // none once removed
        std::optional<std::string> identity;
    };
    // The positions of the entries under one key, in the order they were added; removed entries
    // stay until their key is next looked at.
    using Index = std::unordered_map<std::string, std::vector<std::size_t>>;
    std::vector<Slot> slots;
    slots.reserve(records.size() + relocated.size());
    Index by_id;
    Index by_file;
    Index by_identity;
    const auto add = [&](KeyedRecord entry) {
        const std::size_t at = slots.size();
        auto identity = blender_asset_identity_key(entry.record, entry.file_key);
        by_id[entry.record.resource_id].push_back(at);
        by_file[entry.file_key].push_back(at);
        if (identity) by_identity[*identity].push_back(at);
        slots.push_back(Slot{std::move(entry), std::move(identity)});
    };
    const auto remove_all = [&](Index& index, const std::string& key) {
        const auto found = index.find(key);
        if (found == index.end()) return;
        const std::vector<std::size_t> positions = std::move(found->second);
        index.erase(found);
        for (const std::size_t at : positions) slots[at].entry.reset();
    };
    const auto first_of = [&](const Index& index, const std::string& key) {
        const auto found = index.find(key);
        if (found == index.end()) return std::optional<std::size_t>();
        for (const std::size_t at : found->second)
            if (slots[at].entry) return std::optional<std::size_t>(at);
        return std::optional<std::size_t>();
    };
    for (auto& entry : records) add(std::move(entry));
    for (auto& entry : relocated) {
        LocalResourceFile& record = entry.record;
        const std::string id = record.resource_id;
        // The earlier entry a Blender asset takes over from, looked up before anything goes.
        std::optional<std::size_t> earlier;
        if (record.blender_asset) {
            earlier = first_of(by_id, id);
            if (const auto identity = blender_asset_identity_key(record, entry.file_key)) {
                const auto same = first_of(by_identity, *identity);
                if (same && (!earlier || *same < *earlier)) earlier = same;
            }
        }
        if (earlier) {
            const LocalResourceFile& old = slots[*earlier].entry->record;
            record.resource_id = old.resource_id;
            record.favorite = old.favorite;
            record.title = old.title;
            record.tags = old.tags;
            record.subcategory = old.subcategory;
            record.section = old.section;
        }
        remove_all(by_id, id);
        if (!record.blender_asset) remove_all(by_file, entry.file_key);
        remove_all(by_id, record.resource_id);
        add(std::move(entry));
    }
    records.clear();
    for (auto& slot : slots)
        if (slot.entry) records.push_back(std::move(*slot.entry));
}

void merge_relocated_records(std::vector<LocalResourceFile>& records, std::vector<LocalResourceFile> relocated) {
    // A library's records lie in few folders: each folder is resolved once, each file costs one
    // lstat instead of a resolution of its whole path.
    base::CanonicalPathCache paths;
    std::vector<KeyedRecord> keyed;
    keyed.reserve(records.size());
    for (auto& record : records) keyed.push_back(keyed_record(std::move(record), paths));
    std::vector<KeyedRecord> incoming;
    incoming.reserve(relocated.size());
    for (auto& record : relocated) incoming.push_back(keyed_record(std::move(record), paths));
    merge_relocated_records(keyed, std::move(incoming));
    records.clear();
    for (auto& entry : keyed) records.push_back(std::move(entry.record));
}

void merge_relocated_record(std::vector<LocalResourceFile>& records, LocalResourceFile record) {
    const std::string id = record.resource_id;
    const std::optional<std::string> path_key =
        record.blender_asset ? std::nullopt : std::optional<std::string>(base::canonical_slash_path(record.file_path));
    const std::vector<LocalResourceFile> before = records;
    std::erase_if(records, [&](const LocalResourceFile& entry) {
        return entry.resource_id == id || (path_key && base::canonical_slash_path(entry.file_path) == *path_key);
    });

    if (record.blender_asset) {
        const auto identity = blender_asset_identity_key(record);
        const auto earlier = std::find_if(before.begin(), before.end(), [&](const LocalResourceFile& entry) {
            if (entry.resource_id == id) return true;
            const auto entry_identity = blender_asset_identity_key(entry);
            return identity && entry_identity && *identity == *entry_identity;
        });
        if (earlier != before.end()) {
            record.resource_id = earlier->resource_id;
            record.favorite = earlier->favorite;
            record.title = earlier->title;
            record.tags = earlier->tags;
            record.subcategory = earlier->subcategory;
            record.section = earlier->section;
        }
    }
    std::erase_if(records, [&](const LocalResourceFile& entry) { return entry.resource_id == record.resource_id; });
    records.push_back(std::move(record));
}

}  // namespace vantorel::library
