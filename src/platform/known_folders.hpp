// Known folders of the user.
#pragma once

#include <filesystem>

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

}  // namespace vantorel::platform
