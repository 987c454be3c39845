// The Blender installations of this computer: where they are searched, how each is described,
// the process-wide cache of the last detection and the two rules that choose one to start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/installation_folders.hpp"
#include "extensions/uninstall_entries.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// Where a detection looks. Every place is replaceable, so tests run over fixture trees only.
struct BlenderSearchPlaces {
    // The environment's ProgramFiles, ProgramFiles(x86) and LOCALAPPDATA (each searched under
    // "Blender Foundation" / "Programs"); none when unset, empty or not valid UTF-8.
    std::optional<std::string> program_files;
    std::optional<std::string> program_files_x86;
    std::optional<std::string> local_app_data;
    // The fixed disks, whose mount points are searched.
    DriveTables drive_tables;
    // Folders where Blender builds are unpacked, searched after the above.
    std::vector<std::filesystem::path> unpack_roots;
    // The directories searched for a program named "blender", separated by ":" (as PATH).
    std::string program_search_path;
    // The installed-programs list.
    std::function<std::vector<UninstallRegistryEntry>()> installed_programs;
};

// The places of this computer: the environment, /proc and /sys, /opt and the user's programs
// folder, PATH. Blender's per-user configuration folders are always those of
// blender_user_version_dir.
BlenderSearchPlaces system_blender_search_places();

// Replaces the places that detect_blender_installations() searches for the rest of the process
// (none: the system's again). For tests.
void set_blender_search_places(std::optional<BlenderSearchPlaces> places);

// The installations found during one detection, keyed by "<executable>|<version>" for a found
// program and "config|<folder name>" for a configuration folder; ordered by the keys' bytes.
using BlenderInstallationMap = std::map<std::string, BlenderInstallation>;

// Adds the installation of one executable: nothing when the path is not an existing file;
// otherwise its version comes from the folder name, the version folders beside it, or the digits
// of the folder name, and it replaces an earlier entry under the same key.
void read_blender_installation(BlenderInstallationMap& found, const std::filesystem::path& executable);

// The installations found in the given places, at most one per version, sorted by version text
// in descending byte order; an installed program beats a configuration folder of its version.
// Never fails: a place that cannot be read contributes nothing.
std::vector<BlenderInstallation> detect_blender_installations(const BlenderSearchPlaces& places);

// The same over the places set for the process, else the system's.
std::vector<BlenderInstallation> detect_blender_installations();

// How many detections have run in this process (for tests).
std::uint64_t blender_detection_count();

// The monotonic clock the cache reads.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The cached list while it is younger than 60 whole seconds and every cached executable that is
// not blank still names an existing file; otherwise (and always when forced) a new detection,
// stored with the time it finished while the cache stays locked, so that callers arriving
// meanwhile wait and receive its copy. A poisoned cache detects without storing. Answers a copy;
// never fails.
std::vector<BlenderInstallation> cached_blender_installations(bool force_refresh);

// The same reading the given clock (for tests).
std::vector<BlenderInstallation> cached_blender_installations_at(bool force_refresh, const MonotonicClock& now);

// The Blender to render with: of the cached installations whose executable (as it stands) names
// an existing file, the first whose version equals the trimmed request, or the first of all for
// a blank request.
std::expected<BlenderInstallation, std::string> select_blender_for_render(std::string_view requested_version);

// The Blender to start: the cached installation whose executable is the same existing file as
// the requested one, or without a request the first whose trimmed executable exists.
std::expected<BlenderInstallation, std::string> launchable_blender(std::optional<std::string_view> requested_executable);

}  // namespace vantorel::dcc
