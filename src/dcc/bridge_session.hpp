// The bridge session token: a fresh random token per run, stored where only the current user can
// read it and where the Blender add-on and the shared native core read it back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::dcc {

// bridge/session-token.dpapi in the configuration folder: the 64 characters of the token alone,
// a 0600 file of this user in the 0700 folder bridge of this user. Readers refuse it when the
// folder or the file is a symbolic link, belongs to another user or is open to others; nothing
// else protects it (a key kept beside it would not).
std::filesystem::path bridge_session_token_path();
// bridge/session-token in the configuration folder: the plain file of earlier versions.
std::filesystem::path legacy_bridge_session_token_path();

// Sets the process's token once (32 random bytes as 64 lower-case hexadecimal digits), writes it
// to the token file (replaced in one rename, so that a reader never sees a partial file)
// and deletes the legacy plain file. A second call keeps the token and rewrites the file.
std::expected<void, std::string> init_bridge_session_token();

}  // namespace vantorel::dcc
