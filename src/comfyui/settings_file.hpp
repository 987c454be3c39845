// Choosing the ComfyUI installation: the one operation that writes `comfyui.json`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/comfyui_installation_records.hpp"

namespace vantorel::comfyui {

// Stores a root folder and port as the configured installation, stopping at the first failure:
// 1. the text is trimmed of white space, then of double quotes at both ends (spaces inside the
//    quotes stay); nothing but white space left: "请选择 ComfyUI 根目录。";
// 2. no port means 8188; a port below 1024 fails with the port range message;
// 3. the installation is detected (its failure message is passed on unchanged);
// 4. one that is not valid fails with its issue, or "不是有效的 ComfyUI 安装目录。";
// 5. the settings file's folder is created: "无法创建 ComfyUI 配置目录：<cause>";
// 6. the file is replaced in one rename with version 1, the detected `configuredRoot` and the
//    port, indented by two spaces: "无法保存 ComfyUI 配置：<cause>".
// Nothing is written on a failure before step 6. An installation without a Python is saved too.
// Callers refuse to run it while a server this program started is alive; it does not look.
std::expected<ComfyUiInstallation, std::string> save_comfyui_root(const std::filesystem::path& settings_path,
                                                                  std::string_view root_directory,
                                                                  std::optional<std::uint16_t> port);

}  // namespace vantorel::comfyui
