// The bridge session token: a fresh random token per run, stored protected for the current user
// where the Blender add-on reads it back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::dcc {

// bridge/session-token.dpapi in the configuration folder.
std::filesystem::path bridge_session_token_path();
// bridge/session-token in the configuration folder: the plain file of earlier versions.
std::filesystem::path legacy_bridge_session_token_path();

// Sets the process's token once (32 random bytes as 64 lower-case hexadecimal digits), writes it
// protected to the token file (replaced in one rename, so that a reader never sees a partial file)
// and deletes the legacy plain file. A second call keeps the token and rewrites the file.
std::expected<void, std::string> init_bridge_session_token();

}  // namespace vantorel::dcc
