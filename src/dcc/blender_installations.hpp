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
#include "records/comfyui_records.hpp"

namespace vantorel::dcc {

// Where a detection looks. Every place is replaceable, so tests run over fixture trees only.
struct BlenderSearchPlaces {
    // The directories searched for programs named "blender", separated by ":" (as PATH); the
    // program of every absolute directory counts, not only the first.
    std::string program_search_path;
    // Programs looked at after the search path (/usr/bin/blender, /usr/local/bin/blender,
    // /snap/bin/blender).
    std::vector<std::filesystem::path> programs;
    // Folders whose top-level folders with "blender" in their name (any case) are searched for a
    // program "blender": /opt and the folder where official releases are unpacked.
    std::vector<std::filesystem::path> unpack_roots;
    // How long `blender --version` may take before the program is left out.
    std::chrono::milliseconds version_time_limit{10'000};
};

// The places of this computer: PATH, the usual program paths, /opt and the user's programs
// folder. Blender's per-user configuration folders are always those of blender_user_version_dir.
BlenderSearchPlaces system_blender_search_places();

// Replaces the places that detect_blender_installations() searches for the rest of the process
// (none: the system's again). For tests.
void set_blender_search_places(std::optional<BlenderSearchPlaces> places);

// The installations found during one detection, keyed by "<executable>|<version>" for a found
// program and "config|<folder name>" for a configuration folder; ordered by the keys' bytes.
using BlenderInstallationMap = std::map<std::string, BlenderInstallation>;

// Adds the installation of one executable: nothing when the path is not an existing executable
// file. The program is taken through its links (two paths to one file are one installation; a
// link to a program of another name, a launcher such as snap's, is kept as it stands). Its
// version comes from a version folder beside it (official release archives), else from
// share/blender/<version> beside its bin folder (distributions that keep one), else from the
// first line "Blender X.Y[.Z]" of its `--version` answer, read once per build (path, size and
// modification time) within the time limit. An executable without a version is left out with a
// diagnostic on stderr; an entry replaces an earlier one under the same key.
void read_blender_installation(BlenderInstallationMap& found, const std::filesystem::path& executable,
                               std::chrono::milliseconds version_time_limit = std::chrono::seconds(10));

// The version that the first line of a `blender --version` answer names ("Blender 4.2.3 LTS"
// gives "4.2.3"); none when that line does not begin with "Blender " and a dotted number.
std::optional<std::string> blender_version_from_output(std::string_view output);

// How many `--version` runs this process has made (for tests).
std::uint64_t blender_version_probe_count();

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
// meanwhile wait and receive its copy. After each detection the data that earlier versions kept
// under the version "bin" is moved to the real version (migrate_legacy_bin_version). A poisoned cache detects without storing. Answers a copy;
// never fails.
std::vector<BlenderInstallation> cached_blender_installations(bool force_refresh);

// The same reading the given clock (for tests).
std::vector<BlenderInstallation> cached_blender_installations_at(bool force_refresh, const MonotonicClock& now);

// The Blender to render with: of the cached installations whose executable (as it stands) names
// an existing file, the first whose version equals the trimmed request, or the first of all for
// a request that is blank or does not begin with a digit (options saved while a distribution's
// Blender was named after its folder, "bin").
std::expected<BlenderInstallation, std::string> select_blender_for_render(std::string_view requested_version);

// The Blender to start: the cached installation whose executable is the same existing file as
// the requested one, or without a request the first whose trimmed executable exists.
std::expected<BlenderInstallation, std::string> launchable_blender(std::optional<std::string_view> requested_executable);

}  // namespace vantorel::dcc
