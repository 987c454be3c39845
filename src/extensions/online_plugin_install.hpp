// Installing a Blender extension downloaded from the maker's web service: the package request
// (or the outside link the service sends the user to instead), the streamed download into a
// staging folder with its size, free-space, ZIP-form and digest checks, the unpacked-size and
// free-space checks, unpacking, placing the extension into a Blender version's extensions folder
// and the installed.json record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http_clients.hpp"
#include "base/network_limiter.hpp"
#include "records/comfyui_records.hpp"

namespace vantorel::extensions {

inline constexpr std::uint64_t online_plugin_size_limit = 8'589'934'592;        // 8 GiB, allowed
inline constexpr std::uint64_t online_plugin_unpacked_limit = 17'179'869'184;   // 16 GiB, allowed
inline constexpr std::uint64_t online_plugin_space_reserve = 268'435'456;       // 256 MiB

// The arguments of one installation, as the front end sends them; an absent source id or
// expected digest is empty.
struct OnlinePluginRequest {
    std::string version_id;
    std::string plugin_id;
    std::string slug;
    std::string name;
    std::string version;
    std::string platform;
    std::string blender_version;
    std::string extensions_directory;
    std::string source_id;
    std::string expected_sha256;
};

// The web service's answer to a package request: the open reply whose body is the package, the
// outside address it sends the user to, or the failure's message.
struct VendorPackageBody {
    std::unique_ptr<base::HttpStream> stream;
};
struct VendorOutsideLink {
    std::string url;
};
using VendorPackageReply = std::variant<VendorPackageBody, VendorOutsideLink, std::string>;

// What the installation takes from the account session and the Blender folders, which live in
// the layers above this one.
struct OnlinePluginServices {
    // The signed-in account's access token; empty without a session.
    std::function<std::string()> access_token;
    // Takes the web API client and the device id, then asks for the package of the version with
    // the source id as the only query pair (no pair when it is empty).
    std::function<VendorPackageReply(std::string_view access_token, std::string_view version_id,
                                     std::string_view source_id)>
        request_package;
    // Blender's per-user folder, which holds one folder per version.
    std::function<std::filesystem::path()> blender_config_root;
};

// Limits a test may lower.
struct OnlinePluginLimits {
    std::uint64_t max_package_size = online_plugin_size_limit;
    std::uint64_t max_unpacked_size = online_plugin_unpacked_limit;
};

// "plugin-package-" and the first 20 hexadecimal digits of the SHA-256 over the version id's
// bytes, the time as nanoseconds since 1970 (128 bits, little-endian) and the process id (32
// bits, little-endian).
std::string online_plugin_staging_name(std::string_view version_id, std::chrono::system_clock::time_point now,
                                       std::uint32_t process_id);

// True when the folder is a Blender version's user extensions folder or lies inside a version's
// extensions folder (<root>/<version>/extensions/<...>), judged on the canonical form of its
// nearest existing ancestor with the missing components below it ("." and ".." among those
// refuse).
bool lies_in_blender_extensions_folder(const std::filesystem::path& config_root, const std::filesystem::path& folder);

// The whole installation for the active workspace: `kind` "installed" with the new record, or
// `kind` "external" with the outside address; otherwise the message. The staging folder is
// removed however it ends.
std::expected<PluginInstallOutcome, std::string> download_and_install_plugin(const OnlinePluginRequest& request,
                                                                             const OnlinePluginServices& services,
                                                                             const OnlinePluginLimits& limits = {});

// The same inside a slot of the network task limiter, taken first and held to the end.
std::expected<PluginInstallOutcome, std::string> run_online_plugin_install_task(base::NetworkTaskLimiter& limiter,
                                                                                const OnlinePluginRequest& request,
                                                                                const OnlinePluginServices& services,
                                                                                const OnlinePluginLimits& limits = {});

}  // namespace vantorel::extensions
