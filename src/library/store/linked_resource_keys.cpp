/*
 * Turns linked sources, plug-in folders and Blender asset entries into texts that can be compared
 * for equality. The keys of records start from the canonical form of their file path, while the
 * plug-in folder key is pure text work. A key resolved once by keyed_record can be handed to the
 * asset identity overload, which then resolves nothing.
 */
#include "library/store/linked_resource_keys.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

std::optional<std::string> linked_source_key(const LocalResourceFile& record) {
    if (platform::trim_unicode(record.import_mode) != "link") return std::nullopt;
    const std::string_view file = platform::trim_unicode(record.file_path);
    if (file.empty()) return std::nullopt;
    return base::canonical_path_key(std::filesystem::path(std::string(file)));
}

std::string link_path_key(const std::filesystem::path& path) {
    std::string key = base::lossy_utf8(path.native());
    std::replace(key.begin(), key.end(), '\\', '/');
    constexpr std::string_view verbatim = "//?/";
    constexpr std::string_view verbatim_unc = "//?/UNC/";
    // The UNC form is tested first because it also begins with the shorter prefix:
    // //?/UNC/srv/share must lose eight characters and regain two slashes to become //srv/share,
    // not UNC/srv/share.
    if (key.size() >= verbatim_unc.size() &&
        platform::equals_ignore_ascii_case(std::string_view(key).substr(0, verbatim_unc.size()), verbatim_unc)) {
        key = "//" + key.substr(verbatim_unc.size());
    } else if (key.starts_with(verbatim)) {
        key.erase(0, verbatim.size());
    }
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

KeyedRecord keyed_record(LocalResourceFile record) {
    // The key is resolved before the record is moved away, since its path is read here.
    std::string key = base::canonical_slash_path(std::filesystem::path(record.file_path));
    return {std::move(record), std::move(key)};
}

KeyedRecord keyed_record(LocalResourceFile record, base::CanonicalPathCache& paths) {
    std::string key = paths.canonical_slash_path(std::filesystem::path(record.file_path));
    return {std::move(record), std::move(key)};
}

std::optional<std::string> blender_asset_identity_key(const LocalResourceFile& record) {
    if (!record.blender_asset) return std::nullopt;
    return blender_asset_identity_key(record, base::canonical_slash_path(std::filesystem::path(record.file_path)));
}

std::optional<std::string> blender_asset_identity_key(const LocalResourceFile& record, std::string_view file_key) {
    if (!record.blender_asset) return std::nullopt;
    // The canonical path key: the slash form without trailing slashes.
    while (file_key.size() > 1 && file_key.back() == '/') file_key.remove_suffix(1);
    std::string key(file_key);
    // The NUL keeps the parts apart, so kind "ab" with datablock "c" differs from kind "a" with
    // "bc".
    key.push_back('\0');
    key += record.blender_asset->kind;
    key.push_back('\0');
    key += record.datablock;
    return key;
}

}  // namespace vantorel::library
