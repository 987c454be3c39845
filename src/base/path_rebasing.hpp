// Moving stored paths from an old root folder to a new one, for records and state files that are
// rewritten in place after a root or a folder has moved. Only a leading folder is replaced,
// matched whole component by whole component; nothing is looked up on disk except the
// canonical comparison of `rebase_path_to_new_root`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "records/library_records.hpp"

namespace vantorel::base {

// A text of blanks is left untouched. Otherwise the trimmed text, when it begins with `old_root`,
// becomes `new_root` joined with the rest (the old root itself becomes the new root); any other
// text is replaced by its trimmed form.
void rebase_stored_path(std::string& text, const std::filesystem::path& old_root, const std::filesystem::path& new_root);

// The empty text for a text of blanks; `new_root` when the trimmed text and `old_root` have the
// same canonical slash form; `new_root` joined with the rest when the trimmed text begins with
// `old_root`; otherwise the text unchanged, untrimmed.
std::string rebase_path_to_new_root(std::string_view text, const std::filesystem::path& old_root,
                                    const std::filesystem::path& new_root);

// Applies `rebase_path_to_new_root` to filePath, previewPath, thumbnailPath, renderPreviewPath,
// renderThumbnailPath, blendPath, metadataPath, assetDirectory and materialXPath (not
// originPath), storing each result that differs; true when any field changed.
bool rebase_resource_file_paths(LocalResourceFile& record, const std::filesystem::path& old_root,
                                const std::filesystem::path& new_root);

}  // namespace vantorel::base
