// Folders of the current user that other users of the machine must not be able to fill:
// per-user caches whose contents this program later loads or reuses.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vantorel::platform {

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache (the
// password entry's home when HOME is unusable). Read from the environment on every call.
std::filesystem::path user_cache_dir();

// The system's temporary folder: TMPDIR when it is an absolute path, else "/tmp".
std::filesystem::path system_temp_dir();

// Makes `folder` a private folder of the current user: its parents are created as usual, the
// folder itself with mode 0700. An existing folder is accepted only when it is a real folder
// (not a link) owned by the current user; anything else fails with a message naming the folder.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace vantorel::platform
