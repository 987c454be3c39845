// The 3ds Max material preview scene: one template scene per renderer and a shared HDR, published
// as one ZIP archive on the maker's web host. Where it lives, when a renderer counts as ready, and
// its download, check and atomic installation, which give way to a stop or pause of the render run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/network_limiter.hpp"
#include "preview/scene_address_policy.hpp"

namespace vantorel::preview {

// The renderers of the 3ds Max material previews, by index 0 to 3.
struct MaxPreviewRenderer {
    std::string_view id;            // corona, vray, fstorm, d5
    std::string_view display_name;  // shown in messages
    std::string_view template_name; // the template file in the scene folder
};
inline constexpr std::array<MaxPreviewRenderer, 4> max_preview_renderers = {{
    {"corona", "Corona", "corona-material-preview-template.max"},
    {"vray", "V-Ray", "vray-material-preview-template.max"},
    {"fstorm", "FStorm", "fstorm-material-preview-template.max"},
    {"d5", "D5", "d5-material-preview-template.max"},
}};
// The renderer of an index; none outside 0 to 3.
const MaxPreviewRenderer* max_preview_renderer(std::size_t index);

inline constexpr std::string_view scene_template_suffix = "-material-preview-template.max";
inline constexpr std::string_view scene_assets_folder = "assets";
inline constexpr std::string_view scene_hdr_name = "室内11.exr";
inline constexpr std::string_view scene_layout_version = "v4";

// <active workspace>/profiles/material-preview-templates/corona/v4.
std::filesystem::path max_preview_scene_dir();

// The entry itself (links not followed) is a directory and not a link. Errors answer false.
bool is_plain_directory(const std::filesystem::path& path);
// The entry itself is not a directory, not a link, and holds at least one byte.
bool is_nonempty_plain_file(const std::filesystem::path& path);

// The names in `folder` that end with the template suffix (any entry type), plus the HDR's name
// when assets/室内11.exr is a non-empty plain file.
std::set<std::string> list_scene_files(const std::filesystem::path& folder);

// The scene folder and its assets folder are plain directories and the renderer's template and
// the HDR non-empty plain files.
bool max_preview_scene_ready(const std::filesystem::path& scene_dir, std::size_t renderer);
// Ready for Corona and for V-Ray.
bool max_preview_scene_has_base_templates(const std::filesystem::path& folder);

// "<pid>-<nanoseconds since 1970>" (0 for a clock before 1970).
std::string unique_temp_suffix();

// A stop or pause flag of this process, or a request in the active workspace's queue file (a file
// that cannot be read counts as none after its message went to the standard error stream).
bool render_run_interrupt_requested();

// The build's settings of the download, and the seams tests turn.
struct MaxPreviewSceneConfig {
    std::string host;  // the maker's web host, from the build
    std::string path = "/downloads/material-preview/max-material-preview-v1.zip";
    std::uint64_t expected_size = 0;
    std::string expected_sha256;  // 64 hexadecimal digits
    std::uint64_t size_cap = 104'857'600;
    std::size_t read_block = 131'072;
    std::chrono::milliseconds time_limit{600'000};
    SceneClientOptions client;
    // The limiter whose slot the download takes; none: the process-wide one.
    base::NetworkTaskLimiter* limiter = nullptr;
    std::chrono::milliseconds limiter_wait{250};
    // Runs just before the last stop check ahead of the swap (tests).
    std::function<void()> before_swap;
    // Renames a folder; none: rename(2). Tests make single renames fail.
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
};

// The build's configuration (or a test's override).
std::shared_ptr<const MaxPreviewSceneConfig> max_preview_scene_config();

// Replaces the configuration for its lifetime (tests).
class ScopedMaxPreviewSceneConfig {
public:
    explicit ScopedMaxPreviewSceneConfig(MaxPreviewSceneConfig config);
    ~ScopedMaxPreviewSceneConfig();
    ScopedMaxPreviewSceneConfig(const ScopedMaxPreviewSceneConfig&) = delete;
    ScopedMaxPreviewSceneConfig& operator=(const ScopedMaxPreviewSceneConfig&) = delete;

private:
    std::shared_ptr<const MaxPreviewSceneConfig> previous_;
};

enum class MaxPreviewSceneOutcome { ready, interrupted };

// Makes the renderer's template ready: answers at once when it is, else downloads, checks,
// unpacks and installs the scene under the scene lock and one network slot. Interrupted when a
// stop or pause was asked for on the way; otherwise ready or the message for the user.
std::expected<MaxPreviewSceneOutcome, std::string> ensure_max_preview_scene(const std::filesystem::path& scene_dir,
                                                                            std::size_t renderer);

// Puts the unpacked folder in the scene folder's place: nothing changes when the scene folder
// holds every scene file of the new one already; an existing scene folder becomes the backup
// "." + name + "-backup-" + suffix until the new one is in place, and comes back if it cannot be.
std::expected<void, std::string> install_scene_atomically(const std::filesystem::path& temp_dir,
                                                          const std::filesystem::path& scene_dir,
                                                          std::string_view suffix);

}  // namespace vantorel::preview
