/*
 * Turns one library record into thumbnail and preview path texts through the image decoder or the
 * generator, and folds each kind of failure into an empty result, so the error message stops here.
 */
#include "preview/preview_work.hpp"

#include <system_error>

#include "preview/files/preview_files.hpp"
#include "preview/files/preview_images.hpp"

namespace vantorel::preview {

std::optional<PreviewWorkResult> ensure_preview_for_item(bool thumbnail_only, const PreviewWorkItem& item) {
    const bool direct_image = item.kind == "texture" && !preview::is_video_file(item.file_path);
    const auto generated = direct_image
                               ? preview::decode_image_for_preview(item.file_path, item.beside_file, thumbnail_only)
                               : preview::generate_local_preview_image(item.file_path, item.kind, item.beside_file);
    if (!generated || generated->thumbnail.empty()) return std::nullopt;
    // An empty preview text is acceptable for thumbnail-only work, because the decoder leaves it
    // empty when no current preview exists.
    if (!thumbnail_only && generated->preview.empty()) return std::nullopt;
    return PreviewWorkResult{item.resource_id, item.file_path, generated->thumbnail, generated->preview};
}

}  // namespace vantorel::preview
