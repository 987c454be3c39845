// The ComfyUI download link that reaches the program on its command line:
// vantorel://comfyui/download?slug=<slug>&resourceId=<id>.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/account_records.hpp"

namespace vantorel::comfyui {

// The first argument that is a ComfyUI download link, or none. The scheme is compared without
// regard to letter case; the host must be exactly "comfyui" and the path exactly "/download". The
// query is read as form data (percent escapes decoded, "+" a space); the first `slug` and the
// first `resourceId` count, other keys are ignored. Both values must be 1 to 128 bytes of ASCII
// letters, digits, "_" and "-". An argument that does not qualify is passed over. Never fails.
std::optional<ComfyUiDownloadDeepLink> parse_download_deep_link(const std::vector<std::string>& args);

}  // namespace vantorel::comfyui
