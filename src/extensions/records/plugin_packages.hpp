// What kind of plug-in package a path is, as the local plug-in library and the import see it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vantorel::extensions {

// "文件夹" for a folder (links followed); otherwise by the extension, trimmed and lower-cased:
// "Python" for py, "ZIP" for zip; none for anything else.
std::optional<std::string> local_plugin_package_kind(const std::filesystem::path& path);

}  // namespace vantorel::extensions
