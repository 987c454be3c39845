// Known folders of the user.
#pragma once

#include <filesystem>
#include <optional>

namespace vantorel::platform {

// The roaming application-data folder: XDG_CONFIG_HOME when it is an absolute path in valid
// UTF-8, else $HOME/.config under the same condition for HOME, else the password entry's home
// followed by .config. Read from the environment on every call; never a relative path ("/" stands
// in for a home that cannot be found at all).
std::filesystem::path roaming_app_data_dir();

// The per-user programs folder: XDG_DATA_HOME, else $HOME/.local/share, else the password
// entry's home followed by .local/share (each under the same conditions as above), joined with
// "Programs". Read from the environment on every call; never a relative path.
std::filesystem::path user_programs_dir();

// The user's home folder as HOME names it (any non-empty value in valid UTF-8, relative or not);
// none when HOME is unset or unusable. Read from the environment on every call.
std::optional<std::filesystem::path> user_home_dir();

// The user's Documents, Desktop and Downloads folders: XDG_DOCUMENTS_DIR, XDG_DESKTOP_DIR and
// XDG_DOWNLOAD_DIR of user-dirs.dirs in the roaming application-data folder ("$HOME" expanded to
// the home folder, a value that is neither "$HOME/..." nor absolute ignored), else the home
// folder joined with Documents, Desktop or Downloads. None when `user_home_dir` has none. Whether
// the folder exists is not checked.
std::optional<std::filesystem::path> user_documents_dir();
std::optional<std::filesystem::path> user_desktop_dir();
std::optional<std::filesystem::path> user_downloads_dir();

}  // namespace vantorel::platform
