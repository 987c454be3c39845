// Unpacking a downloaded official Blender archive (.tar.xz) into the user's programs folder:
// waited for, checked and moved into place whole, so that the folder detection finds is either a
// complete, working build or absent.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "records/account_records.hpp"

namespace vantorel::dcc {

using BlenderProgressSink = std::function<void(const DownloadProgress& progress)>;

struct BlenderUnpackRequest {
    std::filesystem::path package;          // the verified archive
    std::string version;                    // "4.2.3": the build folder is blender-<version>-linux-x64
    std::string series;                     // "4.2": what the unpacked blender must answer
    std::filesystem::path programs_folder;  // where the build folder lands
    std::filesystem::path extractor = "/usr/bin/bsdtar";
    BlenderProgressSink emit;               // progress through the unpacking (may be empty)
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// The archive unpacked by the extractor into a new hidden sibling folder of the build folder,
// waited for; the build inside it must hold an executable "blender" whose `--version` names the
// series; then it is renamed into place and the sibling removed. While the extractor reads the
// archive, progress events report how much of it was read (`downloaded` of `total`, the archive's
// size) at most every 150 ms when the percentage changed. A build folder that is already there
// and passes the same check is the answer without unpacking. Answers the build folder, or
// "解压 Blender 安装包失败：" with the cause (the extractor's own words, a full disk named as
// such, a missing extractor, a build that does not answer its version); on failure nothing is
// left of the unpacking.
std::expected<std::filesystem::path, std::string> unpack_blender_package(const BlenderUnpackRequest& request);

}  // namespace vantorel::dcc
