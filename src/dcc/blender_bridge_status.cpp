#include "dcc/blender_bridge_status.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/file_utils.hpp"
#include "platform/known_folders.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

std::filesystem::path blender_bridge_addon_dir(std::string_view version) {
    return platform::roaming_app_data_dir() / "blender" / std::string(version) / "scripts" / "addons" /
           "vantorel_bridge";
}

std::optional<std::string> read_blender_bridge_version(std::string_view script) {
    static constexpr std::string_view key = "VANTOREL_BRIDGE_VERSION";
    std::size_t start = 0;
    while (start <= script.size()) {
        const std::size_t end = std::min(script.find('\n', start), script.size());
        const std::string_view line = script.substr(start, end - start);
        if (line.starts_with(key)) {
            const auto equals = line.find('=');
            if (equals != std::string_view::npos) {
                std::string value;
                for (const char c : line.substr(equals + 1))
                    if (c != '"' && c != '\'') value.push_back(c);
                return std::string(platform::trim_unicode(value));
            }
        }
        if (end == script.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

BlenderBridgeStatus blender_bridge_status(std::string_view version) {
    const auto folder = blender_bridge_addon_dir(version);
    const auto init_file = folder / "__init__.py";
    BlenderBridgeStatus status;
    status.blender_version = std::string(version);
    std::error_code ec;
    status.installed = std::filesystem::is_regular_file(init_file, ec);
    status.install_directory = base::lossy_utf8(folder.native());
    if (status.installed) {
        std::ifstream in(init_file, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.good() || in.eof()) status.bridge_version = read_blender_bridge_version(text).value_or("");
    }
    status.integrity_manifest_path = base::lossy_utf8((folder / "vantorel-bridge-integrity.json").native());
    return status;
}

BlenderBridgeStatus refresh_blender_bridge_status(std::string_view version) { return blender_bridge_status(version); }

std::vector<BlenderBridgeStatus> collect_blender_bridge_status_list(
    const std::vector<BlenderInstallation>& installations) {
    std::vector<BlenderBridgeStatus> statuses;
    statuses.reserve(installations.size());
    for (const auto& installation : installations) statuses.push_back(refresh_blender_bridge_status(installation.version));
    return statuses;
}

}  // namespace vantorel::dcc
