/*
 * Works out whether a record's folder may follow its title, what the folder would then be called,
 * and how its manifest is rewritten to match. No state is shared: the naming step computes a path
 * without creating or moving a folder, and the move itself is the caller's, who passes the old and
 * new folder to the rewrite so that absolute paths in the manifest follow. The rewrite goes
 * through a temporary file and a backup beside the manifest, so that a failed rename can be
 * undone.
 */
#include "library/store/asset_folders.hpp"

#include <fcntl.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/path_rebasing.hpp"
#include "base/temp_names.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::library {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "YYYYMMDD-HHMMSS-" at the start of a name.
bool has_stamp(std::string_view name) {
    // Eight digits, a hyphen at index 8, six digits and a hyphen at index 15 make the 16 bytes, so
    // "12345678-123456-Oak" passes. The digits are not checked as a real date or time.
    if (name.size() < 16) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        const bool hyphen = i == 8 || i == 15;
        if (hyphen ? name[i] != '-' : !is_ascii_digit(name[i])) return false;
    }
    return true;
}

bool is_component_prefix(const std::filesystem::path& base, const std::filesystem::path& path) {
    // Whole components are compared, so /lib/oak is a prefix of /lib/oak/a.png and of itself, but
    // not of /lib/oak2/a.png. The length check comes first because std::equal would otherwise read
    // past the shorter list.
    const auto base_parts = base::path_component_texts(base);
    const auto parts = base::path_component_texts(path);
    if (base_parts.size() > parts.size()) return false;
    return std::equal(base_parts.begin(), base_parts.end(), parts.begin());
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::optional<std::string> renamable_asset_directory(const LocalResourceFile& record) {
    if (record.import_mode == "link") return std::nullopt;
    const std::string dir_text(platform::trim_unicode(record.asset_directory));
    const std::string meta_text(platform::trim_unicode(record.metadata_path));
    if (dir_text.empty() || meta_text.empty()) return std::nullopt;
    const std::filesystem::path dir(dir_text);
    const std::filesystem::path meta(meta_text);
    std::error_code error;
    // An error while looking counts as not being there, so a missing folder or manifest gives none
    // instead of throwing.
    if (!std::filesystem::is_directory(dir, error) || !std::filesystem::is_regular_file(meta, error)) return std::nullopt;
    if (base::path_component_texts(meta.parent_path()) != base::path_component_texts(dir)) return std::nullopt;
    // Only a folder of its own: a geometry-node manifest lies loose in a category or tag folder
    // shared with other resources, and that folder must keep its name.
    const auto meta_name = base::path_file_name(meta);
    if (!meta_name || !platform::equals_ignore_ascii_case(*meta_name, "meta.json")) return std::nullopt;
    const auto bytes = base::read_file_bytes(meta);
    if (!bytes) return std::nullopt;
    const auto parsed = json::from_text<nlohmann::json>(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const std::string dir_key = base::canonical_slash_path(dir);
    // One path at or below the folder is enough, and blank fields are passed over. The answer is
    // the trimmed folder text of the record, not its canonical form.
    for (const std::string* field : {&record.file_path, &record.preview_path, &record.thumbnail_path,
                                     &record.render_preview_path, &record.render_thumbnail_path, &record.blend_path,
                                     &record.material_x_path}) {
        const std::string_view text = platform::trim_unicode(*field);
        if (text.empty()) continue;
        const std::filesystem::path path{std::string(text)};
        if (base::canonical_slash_path(path) == dir_key || is_component_prefix(dir, path)) return dir_text;
    }
    return std::nullopt;
}

std::expected<std::filesystem::path, std::string> asset_directory_for_title(const std::filesystem::path& folder,
                                                                            std::string_view title) {
    // A bare name has no parent and the root is its own parent, so neither has a place for a
    // sibling folder.
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::unexpected("资源目录路径无效");
    const auto name = base::path_file_name(folder);
    if (!name || !platform::is_valid_utf8(*name)) return std::unexpected("资源目录名称无效");
    const std::string safe = base::sanitize_file_name(title);
    // The stamp is 16 ASCII bytes, so the cut cannot split a character. "12345678-123456-Oak" with
    // the title "Pine" gives "12345678-123456-Pine". The length is fitted on stamp and title
    // together.
    const std::string new_name = base::fit_file_name(has_stamp(*name) ? name->substr(0, 16) + safe : safe);
    return folder.parent_path() / new_name;
}

void rebase_json_paths(nlohmann::json& value, const std::filesystem::path& old_folder,
                       const std::filesystem::path& new_folder) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        const std::string_view trimmed = platform::trim_unicode(text);
        // Relative texts stay as they are: manifest_path reads them against the asset folder, so
        // they still hold after it moves.
        if (trimmed.empty() || !std::filesystem::path(std::string(trimmed)).is_absolute()) return;
        std::string rebased = base::rebase_path_to_new_root(text, old_folder, new_folder);
        if (rebased != text) value = std::move(rebased);
    } else if (value.is_array() || value.is_object()) {
        for (auto& element : value) rebase_json_paths(element, old_folder, new_folder);
    }
}

std::expected<void, std::string> rewrite_asset_metadata(
    const std::filesystem::path& manifest, std::string_view title,
    const std::optional<std::pair<std::filesystem::path, std::filesystem::path>>& move) {
    const auto bytes = base::read_file_bytes(manifest);
    if (!bytes) return std::unexpected(base::error_text(bytes.error()));
    auto parsed = json::from_text<nlohmann::json>(*bytes);
    if (!parsed) return std::unexpected("资源元数据格式无效：" + parsed.error());
    nlohmann::json value = std::move(*parsed);
    if (move) rebase_json_paths(value, move->first, move->second);
    // Setting a string key on an array or a number would throw, and null would silently become an
    // object, so this check must stand before the name is set.
    if (!value.is_object()) return std::unexpected("资源元数据格式无效");
    value["name"] = std::string(title);
    const std::string text = json::to_pretty(value);
    if (!manifest.has_parent_path()) return std::unexpected("资源元数据路径无效");

    // One number names both files: 7 gives .meta.json.7.tmp and .meta.json.7.bak. They sit in the
    // manifest's own folder because a rename cannot cross file systems.
    const std::uint64_t n = base::TempFileSequence::next();
    const auto own_name = base::path_file_name(manifest);
    const std::string name = own_name && platform::is_valid_utf8(*own_name) ? *own_name : std::string("meta.json");
    const std::filesystem::path folder = manifest.parent_path();
    const std::filesystem::path temp = folder / ("." + name + "." + std::to_string(n) + ".tmp");
    const std::filesystem::path backup = folder / ("." + name + "." + std::to_string(n) + ".bak");

    {
        // O_EXCL makes the open fail when the name is taken, so a file already there is not
        // overwritten.
        auto fd = base::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (!fd) return std::unexpected(base::error_text(fd.error()));
        auto written = base::write_all(fd->get(), temp, text);
        // Flushed before the renames, so the manifest's name is not given to content that has yet
        // to reach the disk.
        if (written) written = base::sync_fd(fd->get(), temp);
        if (!written) {
            remove_quietly(temp);
            return std::unexpected(base::error_text(written.error()));
        }
    }

    // Only renames: file systems without hard links (exFAT, FAT on external drives) take them too.
    std::error_code backup_error;
    if (testing::manifest_backup_fault) backup_error = testing::manifest_backup_fault(backup);
    if (!backup_error)
        if (auto moved = base::rename_replacing(manifest, backup); !moved) backup_error = moved.error();
    // The manifest has not moved when this step fails, so dropping the temporary file is all the
    // undoing needed.
    if (backup_error) {
        remove_quietly(temp);
        return std::unexpected(base::error_text(backup_error));
    }

    // When the new file cannot take the name, the backup is renamed back. The caller gets the
    // error of this rename; a failure to put the manifest back goes to the log.
    if (auto replaced = base::rename_replacing(temp, manifest); !replaced) {
        platform::log_failure(base::rename_replacing(backup, manifest), "[library] could not put back the manifest {}",
                              manifest.string());
        remove_quietly(temp);
        return std::unexpected(base::error_text(replaced.error()));
    }
    remove_quietly(backup);
    // The rename is done; a folder that cannot be flushed only loses durability, not the data.
    platform::log_failure(base::sync_folder(folder), "[library] could not flush the folder {}", folder.string());
    return {};
}

}  // namespace vantorel::library
