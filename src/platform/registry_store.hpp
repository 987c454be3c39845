// Stand-in for the registry values the program reads (all but the per-user Run key).
//
// Each root is one JSON file that maps a key path, written with backslashes as in
// "Software\Vantorel\Vantorel Manager\InstallerOptions", to an object of named values:
//   - the machine-wide root: vantorel/registry.json in the first directory of XDG_CONFIG_DIRS
//     (default /etc/xdg) that holds that file;
//   - the per-user root: registry.json in the configuration folder
//     (<roaming application data>/Vantorel/plugin-manager).
// Only JSON strings count as values; anything else, a missing key or a missing or unreadable
// file reads as an absent value. The files are read on every call and never written here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

enum class RegistryRoot { LocalMachine, CurrentUser };

// The file that holds a root, or none when the machine-wide file exists in no directory.
std::optional<std::filesystem::path> registry_file(RegistryRoot root);

// The text of a value, or none when it is absent or not a string.
std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key_path,
                                                std::string_view value_name);

// The names of the keys one level below a key: every stored key path that is the key, a
// backslash and one more name, in the order the file lists them (names matched exactly). Empty
// when the file or the key is missing.
std::vector<std::string> list_registry_subkeys(RegistryRoot root, std::string_view key_path);

}  // namespace vantorel::platform
