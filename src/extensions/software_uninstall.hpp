// Starting the official uninstaller of a detected 3ds Max or Blender version, chosen from the
// uninstall registry only when the choice is unambiguous.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extensions/uninstall_entries.hpp"

namespace vantorel::extensions {

enum class UninstallProduct { Max, Blender };

// An entry that matched, with its score (10 to 27).
struct UninstallCandidate {
    UninstallRegistryEntry entry;
    int score = 0;
    bool operator==(const UninstallCandidate&) const = default;
};

// The score of an entry for the product, the detected version and its main program (may be
// empty); none when the entry is not that product and version, or points elsewhere.
std::optional<int> match_uninstall_entry(const UninstallRegistryEntry& entry, UninstallProduct product,
                                         std::string_view version, std::string_view executable);

// Sorted candidates (highest score first): the leading group of the top score, without those
// whose UninstallString (ASCII letters lower-cased) repeats an earlier one.
std::vector<UninstallCandidate> dedupe_uninstall_candidates(const std::vector<UninstallCandidate>& sorted);

// Program and parameters of an UninstallString; "卸载命令无效。" for an empty program or an
// unclosed quote.
std::expected<std::pair<std::string, std::string>, std::string> split_uninstall_command(std::string_view command);

// Starts the uninstaller's program with its parameter text and does not wait; the error is the
// system's error number of a failed start.
using UninstallerStarter = std::function<std::expected<void, int>(const std::string& program, const std::string& parameters)>;

// Replaces how uninstallers are started for the rest of the process; none: the process layer
// again (the program by its path, the parameters split at white space, no shell).
void set_uninstaller_starter(std::optional<UninstallerStarter> starter);

// The command: null once the uninstaller was started; a message otherwise.
std::expected<void, std::string> uninstall_software_version(std::string_view workspace, std::string_view version,
                                                            std::string_view executable);

}  // namespace vantorel::extensions
