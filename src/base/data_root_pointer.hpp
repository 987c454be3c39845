// data-root.txt in the configuration folder: where the bridges inside 3ds Max and Blender find
// the library's data folder. The settings save and the bridge installation both bring it up to
// date.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::base {

// Writes data-root.txt in the configuration folder: the cleaned root (`clean_root_text`; the
// configuration folder when nothing is left) joined with "vantorel", without a line end. A file
// that already holds exactly that text is left untouched; otherwise it is replaced atomically.
// The configuration folder must exist (it is not created); the system's text on failure.
std::expected<void, std::string> record_data_root_pointer(const std::filesystem::path& root);

}  // namespace vantorel::base
