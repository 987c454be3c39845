// Names of PCI devices from a pci.ids database and the sys tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::system {

struct PciNames {
    std::string vendor;
    std::string device;
};

// Looks a vendor and device id pair (four hexadecimal digits each, any case) up in a pci.ids
// file: vendor lines start with the id, device lines with one tab and the id; none unless both
// names are listed.
std::optional<PciNames> look_up_pci_names(const std::filesystem::path& pci_ids, std::string_view vendor,
                                          std::string_view device);

// A sys id file such as "0x10de\n" as four lower-case hexadecimal digits ("10de"); none unless
// exactly four remain once trimmed and stripped of "0x".
std::optional<std::string> read_pci_id(const std::filesystem::path& file);

}  // namespace vantorel::system
