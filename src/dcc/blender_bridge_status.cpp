/*
 * Deploys, checks and removes the Vantorel bridge in the Blender user folders of one version. Two
 * bundled scripts are the reference: deployment writes them and then a manifest computed from
 * them, and the check for currency compares the disk with the same bytes. Status distinguishes an
 * installation that matches the bundle from one that merely verifies, and the refresh uses that
 * difference to replace verified but outdated files. The version text becomes part of paths, so
 * the public entry points that write or delete check it first.
 */
#include "dcc/blender_bridge_status.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "dcc/blender_user_folders.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "update/component_install.hpp"
#include "update/runtime_integrity.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view manifest_name = "vantorel-bridge-integrity.json";
constexpr std::string_view addon_entry = "addons/vantorel_bridge/__init__.py";
constexpr std::string_view autoload_entry = "scripts/startup/vantorel_bridge_autoload.py";
// The last component of autoload_entry. The manifest uses the relative entry names, while
// deployment and removal join this one to the startup folder, so the two must stay in step.
constexpr std::string_view autoload_name = "vantorel_bridge_autoload.py";
constexpr std::string_view no_version_message = "请选择 Blender 版本。";

// Removes repeated quotes and does not need them in pairs; text made of quotes alone becomes
// empty.
std::string_view trim_quotes(std::string_view text, char quote) {
    while (!text.empty() && text.front() == quote) text.remove_prefix(1);
    while (!text.empty() && text.back() == quote) text.remove_suffix(1);
    return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A missing or unreadable file counts as different, which makes the deployment not current.
bool file_holds(const fs::path& path, std::string_view bytes) {
    const auto stored = base::read_file_bytes(path);
    return stored && *stored == bytes;
}

// The update has already run when this is called, so the status read here shows the disk after it.
// Success sets `updated` whatever the bool says.
BlenderBridgeStatus status_with_update(std::string_view version, const std::expected<bool, std::string>& update) {
    auto status = blender_bridge_status(version);
    if (update) status.updated = true;
    else status.update_error = update.error();
    return status;
}

}  // namespace

// The text names a folder, so it has to stay a single path component: digits and dots leave no
// room for separators, and a digit at both ends rules out "." and "..". "4.2" passes; "4..2", ".4"
// and "4.2a" do not.
bool is_usable_blender_version(std::string_view version) {
    if (version.empty() || version.size() > 16) return false;
    if (!is_digit(version.front()) || !is_digit(version.back())) return false;
    if (version.find("..") != std::string_view::npos) return false;
    return std::ranges::all_of(version, [](char c) { return is_digit(c) || c == '.'; });
}

fs::path blender_user_addons_dir(std::string_view version) {
    return blender_user_version_dir(version) / "scripts" / "addons";
}

// Built without checking the version. An empty one would give a path that is not of one version,
// so callers that create or delete must check first.
fs::path blender_bridge_addon_dir(std::string_view version) {
    return blender_user_addons_dir(version) / "vantorel_bridge";
}

fs::path blender_startup_scripts_dir(std::string_view version) {
    return blender_user_version_dir(version) / "scripts" / "startup";
}

// Takes the first line that begins with the key and has an '='. Whatever stands between the two is
// skipped, so both `VANTOREL_BRIDGE_VERSION = "1.4.0"` and the same with `: str` before the '='
// give 1.4.0. No such line, or an empty value, gives "0.1.0".
std::string read_blender_bridge_version(std::string_view script) {
    static constexpr std::string_view key = "VANTOREL_BRIDGE_VERSION";
    std::size_t start = 0;
    while (start <= script.size()) {
        // With no further line break, find returns npos and min turns it into the end of the
        // script, so a last line without a break is read too.
        const std::size_t end = std::min(script.find('\n', start), script.size());
        const std::string_view line = base::trim_unicode_whitespace(script.substr(start, end - start));
        if (line.size() >= key.size() && line.starts_with(key)) {
            if (const auto equals = line.find('=', key.size()); equals != std::string_view::npos) {
                std::string_view value = base::trim_unicode_whitespace(line.substr(equals + 1));
                value = trim_quotes(trim_quotes(value, '"'), '\'');
                return value.empty() ? "0.1.0" : std::string(value);
            }
        }
        if (end == script.size()) break;
        start = end + 1;
    }
    return "0.1.0";
}

// One source for the entries of the manifest; the names are relative and use forward slashes,
// whereas the files are deployed below the user's version folder.
std::vector<update::BridgeFileBytes> blender_bridge_file_bytes() {
    return {{std::string(addon_entry), std::string(blender_bridge_addon_bytes())},
            {std::string(autoload_entry), std::string(blender_bridge_autoload_bytes())}};
}

std::string blender_bridge_integrity_manifest() {
    return update::build_blender_bridge_integrity_manifest(blender_bridge_file_bytes());
}

// All three parts must match. Intact scripts beside a missing or different manifest are therefore
// not current, and a refresh may deploy again.
bool blender_bridge_deployment_is_current(std::string_view version) {
    const fs::path addon = blender_bridge_addon_dir(version);
    return file_holds(addon / "__init__.py", blender_bridge_addon_bytes()) &&
           file_holds(blender_startup_scripts_dir(version) / autoload_name, blender_bridge_autoload_bytes()) &&
           update::bridge_integrity_manifest_matches(addon, blender_bridge_integrity_manifest());
}

// Creates the folders, installs the scripts and writes the manifest last. Each failure returns at
// once, so a manifest is not written for scripts that failed to install.
std::expected<bool, std::string> deploy_blender_bridge_addon(std::string_view version) {
    if (!is_usable_blender_version(version)) return std::unexpected(std::string(no_version_message));
    const fs::path addon = blender_bridge_addon_dir(version);
    const fs::path startup = blender_startup_scripts_dir(version);
    // Folders that already exist are no error, so deploying over an earlier installation takes the
    // same path.
    for (const fs::path& folder : {addon, startup}) {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error) return std::unexpected(base::error_text(error));
    }

    std::vector<update::ComponentFile> files{
        {addon / "__init__.py", std::string(blender_bridge_addon_bytes())},
        {startup / autoload_name, std::string(blender_bridge_autoload_bytes())},
    };
    // These files join the same list, so they go in with the scripts in one install call instead
    // of a separate step.
    for (auto& origin : update::load_signed_component_manifest(addon)) files.push_back(std::move(origin));
    const auto installed = update::install_component_files_locked(files);
    if (!installed) return std::unexpected(installed.error());

    const auto manifest = base::write_file_if_changed(addon / manifest_name, blender_bridge_integrity_manifest());
    if (!manifest) return std::unexpected(manifest.error());
    // True when at least one of the two steps answered true.
    return *installed || *manifest;
}

BlenderBridgeStatus blender_bridge_status(std::string_view version) {
    BlenderBridgeStatus status;
    status.blender_version = std::string(version);
    status.bundled_version = read_blender_bridge_version(blender_bridge_addon_bytes());
    // An unusable version gets a status with the two version fields alone, before a path is built
    // from it.
    if (!is_usable_blender_version(version)) return status;

    const fs::path addon = blender_bridge_addon_dir(version);
    const fs::path init_file = addon / "__init__.py";
    status.install_directory = base::lossy_utf8(addon.native());
    status.integrity_manifest_path = base::lossy_utf8((addon / manifest_name).native());
    status.installed = base::is_file(init_file);
    // A file that cannot be read or is not UTF-8 leaves `bridge_version` at its default while
    // `installed` stays true.
    if (const auto text = base::read_file_bytes(init_file); text && base::is_valid_utf8(*text))
        status.bridge_version = read_blender_bridge_version(*text);
    // Checked from left to right until one holds. Since the last two do not compare with the
    // bundled bytes, files can be in order here and still not be current.
    status.integrity_ok = status.installed && (blender_bridge_deployment_is_current(version) ||
                                               verify_deployed_bridge_files(addon, "blender") ||
                                               bridge_files_all_verified(addon, "blender"));
    return status;
}

BlenderBridgeStatus refresh_blender_bridge_status(std::string_view version) {
    if (!is_usable_blender_version(version)) return blender_bridge_status(version);
    const fs::path addon = blender_bridge_addon_dir(version);
    // Three conditions: the add-on is there, differs from the bundle, and still verifies. Files
    // that fail verification, such as locally edited ones, are not overwritten here, and a missing
    // add-on is not installed.
    const bool outdated_official = base::is_file(addon / "__init__.py") && !blender_bridge_deployment_is_current(version) &&
                                   (verify_deployed_bridge_files(addon, "blender") ||
                                    bridge_files_all_verified(addon, "blender"));
    if (!outdated_official) return blender_bridge_status(version);
    return status_with_update(version, deploy_blender_bridge_addon(version));
}

std::vector<BlenderBridgeStatus> collect_blender_bridge_status_list(
    const std::vector<BlenderInstallation>& installations) {
    std::vector<BlenderBridgeStatus> statuses;
    statuses.reserve(installations.size());
    // Collecting the list can write to disk, as each version goes through the refresh.
    for (const auto& installation : installations) statuses.push_back(refresh_blender_bridge_status(installation.version));
    return statuses;
}

std::expected<BlenderBridgeStatus, std::string> install_vantorel_bridge(std::string_view blender_version) {
    const std::string_view version = base::trim_unicode_whitespace(blender_version);
    if (!is_usable_blender_version(version)) return std::unexpected(std::string(no_version_message));
    const auto status = blender_bridge_status(version);
    // An installation in order is returned untouched, even when it is not current; bringing it up
    // to date is left to the refresh. A missing or failing one is deployed over.
    if (status.installed && status.integrity_ok) return status;
    if (auto deployed = deploy_blender_bridge_addon(version); !deployed) return std::unexpected(deployed.error());
    return blender_bridge_status(version);
}

std::expected<BlenderBridgeStatus, std::string> uninstall_vantorel_bridge(std::string_view blender_version) {
    const std::string_view version = base::trim_unicode_whitespace(blender_version);
    if (!is_usable_blender_version(version)) return std::unexpected(std::string(no_version_message));
    const fs::path addon = blender_bridge_addon_dir(version);
    // The add-on's entry script decides whether there is something to uninstall; without it
    // nothing is deleted.
    if (!base::is_file(addon / "__init__.py"))
        return std::unexpected(fmt::format("Blender {} 未找到可卸载的 Vantorel Bridge文件。", version));
    std::error_code error;
    // Takes the whole folder, including the manifest and whatever else was put there.
    fs::remove_all(addon, error);
    if (error)
        return std::unexpected(fmt::format("删除 {} 失败：{}", base::lossy_utf8(addon.native()), base::error_text(error)));
    // The startup script lies outside the add-on folder, so the deletion above does not reach it.
    if (auto removed = remove_file_if_present(blender_startup_scripts_dir(version) / autoload_name); !removed)
        return std::unexpected(removed.error());
    // Read again from disk, so the caller sees the state after the removal.
    return blender_bridge_status(version);
}

}  // namespace vantorel::dcc
