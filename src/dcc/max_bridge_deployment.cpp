/*
 * Installs the embedded 3ds Max bridge into a startup folder and judges the copies already there.
 * An update passes through three gates: a script must exist, the copy must differ from the
 * embedded set, and its files or manifest must match a known release; only then is it deployed.
 * The digest checks, shared with the Blender bridge, grade files one by one and then try to
 * explain untrusted ones as one complete older release. Two pieces of process-wide state can
 * change the results: the hooks pointer, which is atomic, and the Blender file source, which a
 * mutex guards.
 */
#include "dcc/max_bridge_deployment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <ranges>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "base/max_tools_macro.hpp"
#include "dcc/max_bridge_embedded.hpp"
#include "platform/errno_text.hpp"
#include "update/builtin_native_core.hpp"
#include "update/component_check.hpp"
#include "update/component_install.hpp"
#include "update/manifest_entries.hpp"
#include "update/runtime_integrity.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view manifest_name = "vantorel-bridge-integrity.json";
constexpr std::string_view version_marker = "-- VANTOREL_MAX_BRIDGE_VERSION:";

// Legacy plain scripts: their name in the startup folder and their source name in the releases.
struct LegacyScript {
    std::string_view name;
    std::string_view source;
};
constexpr LegacyScript legacy_scripts[] = {
    {"VantorelMaxBridge.ms", "vantorel_max_bridge.ms"},
    {"VantorelMaterialConversionRules.ms", "VantorelMaterialConversionRules.ms"},
};

// Points at the hooks held inside a live ScopedMaxBridgeDeploymentHooks; null means that no hook
// applies. Readers load it once into a local, so the null test and the call use the same object.
std::atomic<const MaxBridgeDeploymentHooks*> active_hooks{nullptr};

std::mutex blender_source_mutex;
BlenderBridgeFileSource blender_source;

using base::is_file;

// A file that cannot be read counts as different, so a missing file makes the deployment not
// current instead of raising an error.
bool file_holds(const fs::path& path, std::string_view bytes) {
    const auto stored = base::read_file_bytes(path);
    return stored && *stored == bytes;
}

// Bytes that are not valid UTF-8 are treated like an unreadable file. read_max_bridge_version
// relies on this to pass over such a version file and to answer "" for such a script.
std::optional<std::string> read_utf8_text(const fs::path& path) {
    auto bytes = base::read_file_bytes(path);
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::vector<update::BridgeFileBytes> max_manifest_files() {
    std::vector<update::BridgeFileBytes> files;
    for (const auto& file : max_bridge_file_set()) files.emplace_back(file.relative_path, file.bytes);
    return files;
}

std::vector<update::BridgeFileBytes> blender_bridge_files() {
    // The source runs while the mutex is held, so it must not call set_blender_bridge_file_source
    // itself: the mutex is not recursive.
    std::lock_guard lock(blender_source_mutex);
    if (blender_source) return blender_source();
    return blender_bridge_file_bytes();
}

// The bridge's full file set (relative path, bytes): both Blender files, all six 3ds Max files.
std::vector<update::BridgeFileBytes> full_file_set(std::string_view bridge) {
    // Any name other than "blender" selects the 3ds Max set; callers that must refuse unknown
    // names have to test for them first, as verify_deployed_bridge_files does.
    return bridge == "blender" ? blender_bridge_files() : max_manifest_files();
}

struct ExpectedFile {
    std::string relative_path;
    fs::path target;
    std::string sha256;
};

std::vector<ExpectedFile> expected_files(const fs::path& folder, std::string_view bridge) {
    std::vector<ExpectedFile> expected;
    const std::string_view bridge_kind = bridge == "blender" ? "blender" : "3ds-max";
    for (const auto& [path, bytes] : full_file_set(bridge)) {
        // The version file gets no record of its own. Skipping it leaves five of the six 3ds Max
        // files, the number that check_bridge_file_set requires as its bundle size.
        if (bridge_kind == "3ds-max" && path.ends_with(".version")) continue;
        expected.push_back({path, update::deployed_bridge_file_path(bridge_kind, path, folder), base::bytes_sha256_hex(bytes)});
    }
    return expected;
}

// Rewrites every record, including those already "verified": a file that did not change between
// two releases still belongs to the older bundle. Without a label, official_version keeps whatever
// it held.
void mark_outdated(std::vector<CheckDetail>& states, const std::optional<std::string>& label) {
    for (auto& state : states) {
        state.state = "needsUpdate";
        state.reason = "official_component_outdated";
        state.confirmed = false;
        if (label) state.official_version = label;
    }
}

// The release whose bundle for the bridge is exactly the observed files: the reviewed catalogue
// from its latest entry back, then the signed origin pair of `origin_folder`.
std::optional<std::string> matching_release(std::string_view bridge,
                                            const std::vector<std::pair<std::string, std::string>>& observed,
                                            const fs::path& origin_folder) {
    const auto macro_digest = base::bytes_sha256_hex(max_tools_macro_bytes());
    for (const auto& release : update::reviewed_runtime_catalogue() | std::views::reverse) {
        if (update::manifest_bundle_matches_components(release, bridge, observed, macro_digest)) return release.version;
    }
    // Consulted only after no catalogue entry matched, so a catalogue release takes precedence
    // over the folder's own origin manifest.
    const auto origin = update::load_runtime_origin_manifest(origin_folder);
    if (origin && update::manifest_bundle_matches_components(*origin, bridge, observed, macro_digest)) return origin->version;
    return std::nullopt;
}

// The release that shipped a legacy script with this digest under its source name.
std::optional<std::string> legacy_script_release(std::string_view source, std::string_view digest, const fs::path& folder) {
    // Only the manifest's digest is lower-cased here, so the caller must pass `digest` in lower
    // case already or nothing will match.
    const auto ships = [&](const update::VerifiedManifest& release) {
        const auto shipped = update::manifest_entry_string_field(release.manifest, "maxScriptAssets", "source", source, "sourceSha256");
        return shipped && base::ascii_lowercase(*shipped) == digest;
    };
    for (const auto& release : update::reviewed_runtime_catalogue() | std::views::reverse) {
        if (ships(release)) return release.version;
    }
    const auto origin = update::load_runtime_origin_manifest(folder);
    if (origin && ships(*origin)) return origin->version;
    return std::nullopt;
}

std::uint64_t unix_time_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count; answering 0 keeps the cast from turning it
    // into a huge stamp.
    return nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
}

// Moves a legacy script that is an existing file into its own stamp folder of the backup area.
std::expected<void, std::string> retire_legacy_script(const fs::path& folder, std::string_view name) {
    const fs::path legacy = folder / name;
    if (!is_file(legacy)) return {};
    struct stat entry {};
    // lstat examines the entry itself and not what it points to, so a symbolic link that gets this
    // far is refused below instead of being moved.
    if (::lstat(legacy.c_str(), &entry) != 0) return std::unexpected(platform::errno_text(errno));
    if (!S_ISREG(entry.st_mode)) return std::unexpected(std::string("component to archive is not a regular file"));
    if (auto moved = update::move_component_to_backup(folder); !moved) return std::unexpected(moved.error());
    // The nanosecond stamp gives each retired script a folder of its own, which keeps a later
    // retirement of the same name from replacing an earlier backup.
    const fs::path stamp_folder = folder / ".vantorel-component-backups" / std::to_string(unix_time_nanos());
    std::error_code error;
    fs::create_directories(stamp_folder, error);
    if (error) return std::unexpected(base::error_text(error));
    fs::rename(legacy, stamp_folder / update::component_backup_file_path(legacy), error);
    if (error) return std::unexpected(base::error_text(error));
    return {};
}

// Whether a folder's copy may be replaced without asking: its manifest or its files are known.
bool is_official_copy(const fs::path& folder) {
    return verify_deployed_bridge_files(folder, "3ds-max") || bridge_files_all_verified(folder, "3ds-max");
}

}  // namespace

const std::vector<MaxBridgeFile>& max_bridge_file_set() {
    // Built once, on the first call. The entries are views and own nothing, so the byte functions
    // must return storage that lasts as long as the program.
    static const std::vector<MaxBridgeFile> files{
        {"scripts/startup/VantorelMaxBridge.mse", max_bridge_script_bytes()},
        {"scripts/startup/VantorelMaterialConversionRules.mse", max_conversion_rules_bytes()},
        {"scripts/startup/VantorelMaterialCore.dll", managed_material_core_bytes()},
        {"scripts/startup/VantorelMaterialCoreNative.dll", update::builtin_native_core_bytes()},
        {"scripts/startup/VantorelMaxBridge.version", max_bridge_version_bytes()},
        {"usermacros/VantorelMaxTools.mcr", max_tools_macro_bytes()},
    };
    return files;
}

fs::path max_bridge_file_target(const fs::path& startup_folder, std::string_view relative_path) {
    return update::deployed_bridge_file_path("3ds-max", relative_path, startup_folder);
}

std::optional<fs::path> find_max_bridge_script(const fs::path& startup_folder) {
    for (const auto* name : {"VantorelMaxBridge.mse", "VantorelMaxBridge.ms"}) {
        if (is_file(startup_folder / name)) return startup_folder / name;
    }
    return std::nullopt;
}

std::string read_max_bridge_version(const fs::path& startup_folder) {
    if (const auto text = read_utf8_text(startup_folder / "VantorelMaxBridge.version")) {
        const auto version = base::trim_unicode_whitespace(*text);
        // A version file holding only whitespace does not end the search; the script's marker line
        // is tried next.
        if (!version.empty()) return std::string(version);
    }
    const auto script = find_max_bridge_script(startup_folder);
    if (!script) return "";
    const auto text = read_utf8_text(*script);
    if (!text) return "";
    for (const auto line_range : std::views::split(*text, '\n')) {
        // Trimming also removes the carriage return that splitting at '\n' leaves on Windows line
        // ends. For example, "-- VANTOREL_MAX_BRIDGE_VERSION: 1.9.66\r" yields "1.9.66". A marker
        // with nothing after it is passed over and the search goes on.
        const auto line = base::trim_unicode_whitespace(std::string_view(line_range.begin(), line_range.end()));
        if (line.size() < version_marker.size() || !line.starts_with(version_marker)) continue;
        const auto rest = base::trim_unicode_whitespace(line.substr(version_marker.size()));
        if (!rest.empty()) return std::string(rest);
    }
    return "";
}

bool max_bridge_deployment_is_current(const fs::path& startup_folder) {
    const auto holds = [&](std::string_view relative_path, std::string_view bytes) {
        return file_holds(max_bridge_file_target(startup_folder, relative_path), bytes);
    };
    // Five files are compared byte for byte, while the version file is compared as trimmed text
    // through read_max_bridge_version, so a trailing line break in it does not matter here. The
    // first failed test ends the chain.
    return holds("scripts/startup/VantorelMaxBridge.mse", max_bridge_script_bytes()) &&
           holds("usermacros/VantorelMaxTools.mcr", max_tools_macro_bytes()) &&
           holds("scripts/startup/VantorelMaterialConversionRules.mse", max_conversion_rules_bytes()) &&
           holds("scripts/startup/VantorelMaterialCore.dll", managed_material_core_bytes()) &&
           holds("scripts/startup/VantorelMaterialCoreNative.dll", update::builtin_native_core_bytes()) &&
           read_max_bridge_version(startup_folder) == max_bridge_version && max_bridge_manifest_is_current(startup_folder) &&
           std::ranges::none_of(legacy_scripts, [&](const LegacyScript& legacy) {
               std::error_code error;
               // symlink_status looks at the name itself, so even a link whose target is gone
               // counts as a legacy script left behind.
               return fs::exists(fs::symlink_status(startup_folder / legacy.name, error));
           });
}

bool max_bridge_manifest_is_current(const fs::path& startup_folder) {
    return update::bridge_integrity_manifest_matches(startup_folder,
                                                     update::build_max_bridge_integrity_manifest(max_manifest_files()));
}

std::expected<void, std::string> deploy_max_bridge_components(const fs::path& startup_folder) {
    if (const auto* hooks = active_hooks.load(); hooks && hooks->deploy_error) {
        if (auto error = hooks->deploy_error(startup_folder)) return std::unexpected(std::move(*error));
    }
    std::error_code error;
    fs::create_directories(startup_folder, error);
    if (error) return std::unexpected(base::error_text(error));
    const fs::path macro = base::max_tools_macro_path(startup_folder);
    // A macro path without a parent would hand create_directories an empty path; the startup
    // folder, which exists by now, stands in for it.
    fs::create_directories(macro.has_parent_path() ? macro.parent_path() : startup_folder, error);
    if (error) return std::unexpected(base::error_text(error));

    std::vector<update::ComponentFile> files;
    // All files, with the origin manifest files added below, are collected first so that a single
    // install call receives the complete set. The bytes are copied because ComponentFile is given
    // its own string.
    for (const auto& file : max_bridge_file_set())
        files.push_back({max_bridge_file_target(startup_folder, file.relative_path), std::string(file.bytes)});
    for (auto& origin : update::load_signed_component_manifest(startup_folder)) files.push_back(std::move(origin));
    if (auto installed = update::install_component_files_locked(files); !installed)
        return std::unexpected(installed.error());

    // Legacy scripts are retired only after the new files are installed, so a failed installation
    // returns with the old scripts still in the startup folder.
    for (const auto& legacy : legacy_scripts) {
        if (auto retired = retire_legacy_script(startup_folder, legacy.name); !retired) return retired;
    }

    // The manifest comes last so that it describes files already in place. A run that fails
    // earlier returns without recording the new set.
    const auto manifest = update::build_max_bridge_integrity_manifest(max_manifest_files());
    if (auto written = base::write_file_if_changed(startup_folder / manifest_name, manifest); !written)
        return std::unexpected(written.error());
    return {};
}

std::vector<CheckDetail> check_bridge_file_set(const fs::path& folder, std::string_view bridge,
                                               std::string_view component_label) {
    const auto expected = expected_files(folder, bridge);
    std::vector<CheckDetail> states;
    {
        // The lock covers both the reading of the states and the search for a release, and the
        // enclosing block releases it before verify_deployed_bridge_files reads the folder.
        const auto lock = update::lock_component_files();
        for (const auto& file : expected)
            states.push_back(update::check_component_file_state(file.target, component_label, file.relative_path, file.sha256));

        // A bundle can only be recognised whole: one record in any other state rules out the
        // comparison. If nothing is untrusted there is nothing to explain, and the search is
        // skipped too.
        const bool all_read = std::ranges::all_of(states, [](const CheckDetail& s) {
            return s.state == "verified" || s.state == "untrusted";
        });
        const bool any_untrusted = std::ranges::any_of(states, [](const CheckDetail& s) { return s.state == "untrusted"; });
        if (all_read && any_untrusted) {
            std::vector<std::pair<std::string, std::string>> observed;
            for (const auto& state : states) {
                if (auto entry = update::component_hash_entry(state)) observed.push_back(std::move(*entry));
            }
            // Two Blender files, or the five 3ds Max files that remain without the version file. A
            // record that yields no hash entry is left out of `observed`, so the count falls short
            // and no release is looked up.
            const std::size_t bundle_size = bridge == "blender" ? 2 : 5;
            if (observed.size() == bundle_size) {
                const std::string_view bridge_kind = bridge == "blender" ? "blender" : "3ds-max";
                // The size test above guarantees at least one expected file, which is what makes
                // front() valid here.
                if (auto release = matching_release(bridge_kind, observed, expected.front().target.parent_path()))
                    mark_outdated(states, release);
            }
        }
    }

    // Second chance for untrusted files. A matched release has already turned every record into
    // "needsUpdate", so this is reached only when no release was found; the folder's manifest must
    // then vouch for the files, and no version label is set.
    if (std::ranges::any_of(states, [](const CheckDetail& s) { return s.state == "untrusted"; }) &&
        verify_deployed_bridge_files(folder, bridge))
        mark_outdated(states, std::nullopt);

    if (bridge == "3ds-max") {
        for (const auto& legacy : legacy_scripts) {
            const fs::path path = folder / legacy.name;
            std::error_code error;
            if (!fs::exists(path, error)) continue;
            auto state = update::check_component_file_state(path, component_label,
                                                            fmt::format("scripts/startup/{}", legacy.name), "");
            // A legacy script has no counterpart in the current set, so its record carries no
            // expected digest.
            state.expected_sha256.reset();
            if (state.state == "untrusted" && state.actual_sha256) {
                // A digest that some release shipped makes the script an official leftover. Any
                // other digest keeps the record "untrusted" under a more precise reason, and
                // bridge_files_all_verified then answers false for the folder.
                if (auto release = legacy_script_release(legacy.source, *state.actual_sha256, folder)) {
                    state.state = "needsUpdate";
                    state.reason = "official_legacy_script_retained";
                    state.official_version = std::move(release);
                } else {
                    state.reason = "unexpected_startup_script";
                }
            }
            states.push_back(std::move(state));
        }
    }
    return states;
}

bool bridge_files_all_verified(const fs::path& folder, std::string_view bridge) {
    // The bridge name doubles as the component label, because only the states are looked at and
    // the records are thrown away.
    return std::ranges::all_of(check_bridge_file_set(folder, bridge, bridge), [](const CheckDetail& s) {
        return s.state == "verified" || s.state == "needsUpdate";
    });
}

bool verify_deployed_bridge_files(const fs::path& folder, std::string_view bridge) {
    // Needed because full_file_set would take an unknown name for 3ds Max.
    if (bridge != "blender" && bridge != "3ds-max") return false;
    const auto text = base::read_file_bytes(folder / manifest_name);
    if (!text) return false;
    // With exceptions switched off, malformed text gives a discarded value, which the next line
    // turns into false.
    const auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) return false;
    const auto desktop_version = manifest.find("desktopVersion");
    if (desktop_version == manifest.end() || !desktop_version->is_string()) return false;
    const auto named = manifest.find("bridge");
    if (named == manifest.end() || !named->is_string() || named->get<std::string>() != bridge) return false;
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return false;

    // Unlike expected_files, this keeps the version file, so a 3ds Max manifest must list all six
    // paths.
    std::set<std::string> wanted;
    for (const auto& [path, bytes] : full_file_set(bridge)) wanted.insert(path);
    std::set<std::string> listed;
    for (const auto& entry : *files) {
        const auto path = update::manifest_entry_path(entry);
        // Refuses an entry without a path, a path outside the set and a path listed twice. What
        // remains possible is a missing path, such as five of six listed, and the set comparison
        // below catches that.
        if (!path || !wanted.contains(*path) || !listed.insert(*path).second) return false;
    }
    if (listed != wanted) return false;
    return update::is_known_bridge_file_digest(files->get<nlohmann::json::array_t>(), desktop_version->get<std::string>(),
                                               bridge, folder);
}

std::expected<bool, std::string> update_outdated_max_bridge(const std::string& version, const MaxStartupDirs& dirs) {
    const auto found = dirs.find(version);
    if (found == dirs.end()) return false;
    bool updated = false;
    std::vector<std::string> failures;
    for (const auto& folder : found->second) {
        // Folders without a bridge script are skipped, so an update does not install the bridge
        // where it was absent.
        if (!find_max_bridge_script(folder)) continue;
        // A copy that is neither current nor official is left as it is and is not reported as a
        // failure.
        if (max_bridge_deployment_is_current(folder) || !is_official_copy(folder)) continue;
        if (auto deployed = deploy_max_bridge_components(folder); deployed) {
            updated = true;
        } else {
            // Failures are collected instead of returned at once, so one folder that cannot be
            // written does not keep the others from being updated.
            failures.push_back(fmt::format("{} / {}：{}", (folder / "VantorelMaxBridge.mse").string(),
                                           base::max_tools_macro_path(folder).string(), deployed.error()));
        }
    }
    // One success outweighs the failures: with two folders, one updated and one failed, the answer
    // is true and the message is dropped. The error is returned only when failures occurred and no
    // folder was updated.
    if (updated || failures.empty()) return updated;
    return std::unexpected(fmt::format("无法更新 3ds Max {} Bridge：{}", version, fmt::join(failures, "；")));
}

std::expected<bool, std::string> remove_file_if_present(const fs::path& path) {
    if (!is_file(path)) return false;
    int error_number = 0;
    // A non-zero number from the hook takes the place of the real deletion, so the file stays;
    // zero lets unlink run. errno is saved straight after unlink, before formatting could change
    // it.
    if (const auto* hooks = active_hooks.load(); hooks && hooks->remove_error) error_number = hooks->remove_error(path);
    if (error_number == 0 && ::unlink(path.c_str()) != 0) error_number = errno;
    if (error_number != 0)
        return std::unexpected(fmt::format("删除 {} 失败：{}", path.string(), platform::errno_text(error_number)));
    return true;
}

// Passing an empty function brings back the embedded add-on scripts.
void set_blender_bridge_file_source(BlenderBridgeFileSource source) {
    std::lock_guard lock(blender_source_mutex);
    blender_source = std::move(source);
}

// The exchange publishes the address of hooks_, so hooks_ must be built first; members are
// initialised in declaration order, which the class definition fixes with hooks_ ahead of
// previous_.
ScopedMaxBridgeDeploymentHooks::ScopedMaxBridgeDeploymentHooks(MaxBridgeDeploymentHooks hooks)
    : hooks_(std::move(hooks)), previous_(active_hooks.exchange(&hooks_)) {}

// Puts back the pointer found at construction, so nested scopes must end in reverse order. Work
// that has loaded the pointer must finish before the scope ends, since the hooks are destroyed
// with it.
ScopedMaxBridgeDeploymentHooks::~ScopedMaxBridgeDeploymentHooks() { active_hooks.store(previous_); }

}  // namespace vantorel::dcc
