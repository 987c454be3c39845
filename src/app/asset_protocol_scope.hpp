// Opening the asset protocol to the message images and to linked resources outside the library.
#pragma once

#include <expected>
#include <string>

#include "platform/shell.hpp"

namespace vantorel::app {

// Allows, on the asset protocol's allow-list: the library's data folder (`vantorel` in the
// library root), the message image folder (created when missing), and then, library by library
// (the `blender` and `max` workspaces, then `shared`), the folders and files of resources that lie
// outside the data folder. A resource's folders come from `filePath`, `assetDirectory` and
// `originPath` (existing folders only, each once per library, outer folders before the folders
// inside them, which they cover); its files from `filePath`, `previewPath`, `thumbnailPath`,
// `renderPreviewPath`, `renderThumbnailPath` and `blendPath` (existing regular files not covered
// by an allowed folder). A library whose database cannot be read is read from its legacy list.
//
// Only the data folder, the creation of the message image folder ("<system text>") and its
// permission ("无法授权本地消息图片目录 <folder>：<error>") fail the call; a refused resource folder
// or file is written to the standard error stream as "[Vantorel assets] unable to allow linked
// directory|file <path>: <error>" and the pass goes on. Takes no library lock; nothing is ever
// removed from the allow-list, so runs may overlap.
std::expected<void, std::string> allow_library_assets_in_scope(platform::AppHandle& app);

}  // namespace vantorel::app
