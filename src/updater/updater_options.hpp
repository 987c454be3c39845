// The update helper's command line: pairs of an option and its value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace vantorel::updater {

// The options after normalisation.
struct UpdaterOptions {
    std::uint32_t parent_process_id = 0;
    std::string msi_path;
    std::string install_dir;
    std::string app_path;
    std::string msi_log_path;
    std::string helper_log_path;
    std::string result_path;
    std::string expected_sha256;  // ASCII letters lower-cased
    std::string expected_version;
    std::string signature;
    std::string key_id;
    std::string signature_algorithm;
    bool repair_mode = false;
};

// The pairs as a map from the option's name (leading "--" pairs removed) to its last value.
// "Unexpected argument: <text>" for a text where an option belongs, "Missing value for <option>"
// for a last option without a value.
std::expected<std::map<std::string, std::string>, std::string> parse_option_pairs(
    const std::vector<std::string>& arguments);

// The options of the arguments after the program's name: every one but --repair-mode required and
// not blank after trimming ("--<name> is required."), the parent's id an unsigned 32-bit decimal
// number with an optional "+" ("--parent-process-id must be a process id."), --repair-mode only
// for exactly "true". Unknown options are ignored.
std::expected<UpdaterOptions, std::string> parse_updater_options(const std::vector<std::string>& arguments);

}  // namespace vantorel::updater
