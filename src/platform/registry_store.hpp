// Stand-in for the registry values the program reads (all but the per-user Run key).
//
// Each root is one JSON file that maps a key path, written with backslashes as in
// "Software\Vantorel\Vantorel Manager\InstallerOptions", to an object of named values:
//   - the machine-wide root: vantorel/registry.json in the first directory of XDG_CONFIG_DIRS
//     (default /etc/xdg) that holds that file;
//   - the per-user root: registry.json in the configuration folder
//     (<roaming application data>/Vantorel/plugin-manager).
// String values are JSON strings; binary values (REG_BINARY) are JSON arrays of byte values
// (0-255). Anything else, a missing key or a missing or unreadable file reads as an absent value.
// The files are read on every call; only binary values of the per-user root are ever written
// here. Key and value names match case-sensitively.
//
// The 32-bit view of the machine-wide root keeps its keys in the same file, with "WOW6432Node"
// after the first component ("SOFTWARE\WOW6432Node\Microsoft\..."), as 64-bit Windows shows
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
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

// Why a binary value of the per-user root could not be read: the root's file exists but cannot
// be read or is not a JSON object (Open), or the value is there but is no array of byte values
// (Value).
struct RegistryReadError {
    enum class Kind { Open, Value } kind;
    std::string text;
};

// The bytes of a binary value of the per-user root; none when the file, the key or the value is
// absent.
std::expected<std::optional<std::vector<std::uint8_t>>, RegistryReadError> read_user_registry_binary(
    std::string_view key_path, std::string_view value_name);

// Writes a binary value into the per-user root: the whole file is rewritten through a flushed
// temporary sibling renamed over it, keeping every other key and value. A file that exists but
// is not a JSON object is not replaced. Answers the system's error text on failure.
std::expected<void, std::string> write_user_registry_binary(std::string_view key_path, std::string_view value_name,
                                                            const std::vector<std::uint8_t>& bytes);

// The key path as the 32-bit view of the machine-wide root stores it: "WOW6432Node" inserted
// after the first component; a key of one component gets it appended.
std::string registry_32bit_view_key(std::string_view key_path);

// One sub-key: its name (the last component of its path) and its string values by name.
struct RegistrySubkey {
    std::string name;
    std::map<std::string, std::string, std::less<>> values;
};

// The sub-keys one level below `key_path`: the stored key paths that are `key_path`, a backslash
// and one further component, in the order the file lists them, with their values read from the
// same reading of the file. Empty when the file is missing or unreadable or no key lies below.
std::vector<RegistrySubkey> list_registry_subkeys(RegistryRoot root, std::string_view key_path);

}  // namespace vantorel::platform
