/*
 * Keeps shortcut snapshots as JSON files, one per workspace and version, and creates the temporary
 * folders in which probes run. Saving and listing share one store folder below the workspace, and
 * the version enters file and folder names only after its characters have been restricted. Reading
 * is lenient: a file that yields no snapshot is skipped, and the workspace recorded inside a file
 * is checked rather than inferred from where the file lies.
 */
#include "dcc/shortcut_snapshots.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/json_files.hpp"
#include "base/manager_settings.hpp"
#include "base/path_forms.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

// Only the snapshot's name is normalised here, so workspace has to be passed in its normalised
// form to match.
bool shortcut_snapshot_for_workspace(std::string_view workspace, const ShortcutSnapshot& snapshot) {
    return base::normalize_workspace_name(snapshot.workspace) == workspace;
}

namespace {

// The entries of the folder whose extension is json in any case; none when it cannot be listed.
std::expected<std::vector<std::filesystem::path>, std::string> json_files_in(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(ec.message());
    std::vector<std::filesystem::path> files;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // an entry that cannot be read ends what can be listed
        const auto extension = base::path_extension(it->path());
        if (extension && platform::equals_ignore_ascii_case(*extension, "json")) files.push_back(it->path());
    }
    return files;
}

}  // namespace

std::optional<ShortcutSnapshot> find_workspace_shortcut_snapshot(const std::filesystem::path& folder,
                                                                 std::string_view workspace) {
    auto files = json_files_in(folder);
    if (!files) return std::nullopt;
    // Directory order is not defined, so sorting by file name makes the answer repeatable: if
    // 2024.json and 2025.json both belong to the workspace, 2024.json wins.
    std::ranges::sort(*files, [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    for (const auto& file : *files) {
        auto snapshot = base::read_optional_json_file<ShortcutSnapshot>(file);
        if (!snapshot || !*snapshot) continue;
        if (shortcut_snapshot_for_workspace(workspace, **snapshot)) return std::move(**snapshot);
    }
    return std::nullopt;
}

// ASCII letters, digits, hyphen, dot and underscore stay, and every other character becomes one
// underscore: "4.2 β/x" turns into 4.2___x. Blank text gives unknown, so a file name is never
// built from nothing.
std::string sanitize_shortcut_version(std::string_view version) {
    const std::string_view trimmed = platform::trim_unicode(version);
    std::string out;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const unsigned char c = static_cast<unsigned char>(trimmed[pos]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        out += kept ? static_cast<char>(c) : '_';
        char32_t cp = 0;
        const std::size_t length = c < 0x80 ? 1 : platform::decode_utf8_at(trimmed, pos, cp);
        // A multi-byte character is stepped over as a whole, which is why it yields a single
        // underscore. A length of 0 still moves on one byte, so malformed text cannot stall the
        // loop.
        pos += length == 0 ? 1 : length;
    }
    return out.empty() ? "unknown" : out;
}

std::filesystem::path shortcut_store_dir(const std::filesystem::path& root, std::string_view workspace) {
    return base::workspace_dir(root, workspace) / "tools" / "shortcuts";
}

std::expected<std::filesystem::path, std::string> create_shortcut_probe_dir(const std::filesystem::path& root,
                                                                          std::string_view workspace,
                                                                          std::string_view version,
                                                                          std::uint64_t unix_millis) {
    // Version, process id and time keep runs apart: version 2025, process 4321 and time
    // 1700000000000 give 2025-4321-1700000000000.
    const auto folder = base::workspace_temp_dir_for(root, workspace) / "shortcut-probe" /
                        (sanitize_shortcut_version(version) + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(unix_millis));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected("创建快捷键采集目录失败：" + ec.message());
    return folder;
}

std::expected<void, std::string> save_shortcut_snapshot(const std::filesystem::path& root, const ShortcutSnapshot& snapshot) {
    // The folder comes from the snapshot's workspace and the file name from its version, so a new
    // collection of the same version replaces the old file.
    const auto folder = shortcut_store_dir(root, snapshot.workspace);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return base::write_file_atomically(folder / (sanitize_shortcut_version(snapshot.version) + ".json"),
                                       serialize_shortcut_snapshot_pretty(snapshot));
}

std::expected<std::vector<ShortcutSnapshot>, std::string> list_workspace_shortcuts(const std::filesystem::path& root,
                                                                                  std::string_view workspace) {
    const std::string wanted = base::normalize_workspace_name(workspace);
    const auto folder = shortcut_store_dir(root, wanted);
    std::error_code ec;
    // No folder yet means there is nothing to list, which is an empty result and not an error; a
    // folder that exists but cannot be opened for listing is one.
    if (!std::filesystem::is_directory(folder, ec)) return std::vector<ShortcutSnapshot>{};
    auto files = json_files_in(folder);
    if (!files) return std::unexpected("读取快捷键缓存失败：" + files.error());
    std::vector<ShortcutSnapshot> snapshots;
    for (const auto& file : *files) {
        auto snapshot = base::read_optional_json_file<ShortcutSnapshot>(file);
        if (!snapshot || !*snapshot) continue;
        if (shortcut_snapshot_for_workspace(wanted, **snapshot)) snapshots.push_back(std::move(**snapshot));
    }
    // Newest first; equal times fall back to the version in descending text order, so 2025 stands
    // before 2024.
    std::ranges::sort(snapshots, [](const ShortcutSnapshot& a, const ShortcutSnapshot& b) {
        if (a.fetched_at != b.fetched_at) return a.fetched_at > b.fetched_at;
        return a.version > b.version;
    });
    return snapshots;
}

}  // namespace vantorel::dcc
