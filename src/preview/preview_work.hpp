// One element of the preview work over library records: a direct decode for texture images, the
// preview generator for everything else.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantorel::preview {

// One element of the preview work of a record list.
struct PreviewWorkItem {
    std::string resource_id;
    std::filesystem::path file_path;
    std::string kind;
    bool beside_file = false;
};

struct PreviewWorkResult {
    std::string resource_id;
    std::filesystem::path file_path;
    std::string thumbnail_path;
    std::string preview_path;
    bool operator==(const PreviewWorkResult&) const = default;
};

// A texture that is not a video is decoded directly (with the thumbnail-only flag); everything
// else goes through the preview generator. None when that fails, gives no thumbnail or, unless
// thumbnail-only, no preview.
std::optional<PreviewWorkResult> ensure_preview_for_item(bool thumbnail_only, const PreviewWorkItem& item);

}  // namespace vantorel::preview
