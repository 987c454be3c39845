/*
 * Gathers the installed programs from three uninstall keys into one flat list. A helper turns the
 * sub-keys of one key into entries and appends them to a vector owned by the caller, so the order
 * of the three calls is the order of the result.
 */
#include "extensions/uninstall_registry.hpp"

#include <string>

#include "base/file_utils.hpp"
#include "platform/registry_store.hpp"

namespace vantorel::extensions {
namespace {

using platform::RegistryRoot;

void append_entries(RegistryRoot root, const std::string& key, std::vector<UninstallRegistryEntry>& out) {
    for (const auto& subkey : platform::list_registry_subkeys(root, key)) {
        // A missing value reads as an empty string, so missing and blank values fail the same test
        // below.
        const auto value = [&](std::string_view value_name) {
            const auto found = subkey.values.find(value_name);
            return found == subkey.values.end() ? std::string() : found->second;
        };
        UninstallRegistryEntry entry;
        entry.display_name = value("DisplayName");
        entry.uninstall_string = value("UninstallString");
        // The trimmed text serves this test alone; the entry keeps what was stored.
        if (base::trim_unicode_whitespace(entry.display_name).empty() ||
            base::trim_unicode_whitespace(entry.uninstall_string).empty())
            continue;
        entry.display_version = value("DisplayVersion");
        entry.install_location = value("InstallLocation");
        entry.display_icon = value("DisplayIcon");
        out.push_back(std::move(entry));
    }
}

}  // namespace

std::vector<UninstallRegistryEntry> list_uninstall_registry_entries() {
    std::vector<UninstallRegistryEntry> entries;
    append_entries(RegistryRoot::LocalMachine, uninstall_registry_key, entries);
    // A program registered in both machine-wide views appears twice.
    append_entries(RegistryRoot::LocalMachine, platform::registry_32bit_view_key(uninstall_registry_key), entries);
    append_entries(RegistryRoot::CurrentUser, uninstall_registry_key, entries);
    return entries;
}

}  // namespace vantorel::extensions
