/*
 * Turns the helper's argument list into a filled UpdaterOptions or one error text. The arguments
 * first become a name-to-value map, then the named values are read from it, trimmed and checked.
 * Parsing stops at the first broken pair, before any value is looked at.
 */
#include "updater/updater_options.hpp"

#include <charconv>
#include <string_view>

#include "platform/unicode_text.hpp"

namespace vantorel::updater {

namespace {

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    // std::from_chars takes no leading "+", so it is dropped here: "+12" gives 12, while "++12"
    // fails the digit check below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow such as "4294967296" sets the error; "12a" stops early at "a". Both are refused.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::expected<std::map<std::string, std::string>, std::string> parse_option_pairs(
    const std::vector<std::string>& arguments) {
    std::map<std::string, std::string> options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        // The value is stepped over unseen, so it may itself begin with "--".
        const std::string& option = arguments[i];
        if (option.size() < 2 || !option.starts_with("--")) return std::unexpected("Unexpected argument: " + option);
        if (i + 1 >= arguments.size()) return std::unexpected("Missing value for " + option);
        std::string_view name(option);
        while (name.starts_with("--")) name.remove_prefix(2);
        options[std::string(name)] = arguments[i + 1];
    }
    return options;
}

std::expected<UpdaterOptions, std::string> parse_updater_options(const std::vector<std::string>& arguments) {
    auto pairs = parse_option_pairs(arguments);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    std::optional<std::string> failure;
    // A missing or blank value yields an empty string and parsing goes on; `failure` keeps the
    // first one, so the order of the calls below decides which option is reported.
    const auto required = [&](const char* name) -> std::string {
        const auto it = pairs->find(name);
        std::string value = it == pairs->end() ? std::string() : trimmed(it->second);
        if (value.empty() && !failure) failure = std::string("--") + name + " is required.";
        return value;
    };
    UpdaterOptions options;
    const std::string process_id = required("parent-process-id");
    // Checked early so that a blank id is reported as missing, not as malformed.
    if (failure) return std::unexpected(*failure);
    const auto id = parse_process_id(process_id);
    if (!id) return std::unexpected(std::string("--parent-process-id must be a process id."));
    options.parent_process_id = *id;
    options.msi_path = required("msi-path");
    options.install_dir = required("install-dir");
    options.app_path = required("app-path");
    options.msi_log_path = required("msi-log-path");
    options.helper_log_path = required("helper-log-path");
    options.result_path = required("result-path");
    options.expected_sha256 = platform::ascii_lowercase(required("expected-sha256"));
    options.expected_version = required("expected-version");
    options.signature = required("signature");
    options.key_id = required("key-id");
    options.signature_algorithm = required("signature-algorithm");
    if (failure) return std::unexpected(*failure);
    const auto repair = pairs->find("repair-mode");
    // Compared untrimmed and case-sensitively: "True" or " true" leaves repair mode off.
    options.repair_mode = repair != pairs->end() && repair->second == "true";
    return options;
}

}  // namespace vantorel::updater
