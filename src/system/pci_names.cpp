/*
 * Reads a PCI id from a sys file and finds vendor and device names in a pci.ids text. The lookup
 * walks the file once, first waiting for the vendor's line, then for a device line inside that
 * vendor's block; leading tabs tell the levels apart. A file that cannot be opened gives none,
 * just as a missing entry does.
 */
#include "system/pci_names.hpp"

#include <algorithm>
#include <fstream>

#include "platform/unicode_text.hpp"
#include "system/system_readers.hpp"

namespace vantorel::system {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the line begins with the four-digit id followed by white space.
bool line_names_id(std::string_view line, std::string_view id) {
    // The length test comes first, since line[4] is read after it.
    return line.size() > 4 && platform::equals_ignore_ascii_case(line.substr(0, 4), id) &&
           (line[4] == ' ' || line[4] == '\t');
}

}  // namespace

std::optional<PciNames> look_up_pci_names(const std::filesystem::path& pci_ids, std::string_view vendor,
                                          std::string_view device) {
    std::ifstream in(pci_ids, std::ios::binary);
    if (!in) return std::nullopt;
    std::optional<std::string> vendor_name;
    for (std::string raw; std::getline(in, raw);) {
        std::string_view line(raw);
        // Binary mode leaves the carriage return of a CRLF line in place.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() != '\t') {
            if (vendor_name) return std::nullopt;  // the vendor's block ended without the device
            if (line_names_id(line, vendor)) vendor_name = std::string(platform::trim_unicode(line.substr(4)));
            continue;
        }
        line.remove_prefix(1);
        if (!vendor_name || line.empty() || line.front() == '\t') continue;  // subsystem lines
        // With its tab removed, "1234  Name" matches device 1234 and gives "Name".
        if (line_names_id(line, device)) return PciNames{*vendor_name, std::string(platform::trim_unicode(line.substr(4)))};
    }
    return std::nullopt;
}

std::optional<std::string> read_pci_id(const std::filesystem::path& file) {
    const auto text = read_system_file(file);
    if (!text) return std::nullopt;
    std::string_view id = platform::trim_unicode(*text);
    if (id.starts_with("0x") || id.starts_with("0X")) id.remove_prefix(2);
    // "0x10de" leaves four digits and passes; "0x030000" leaves six and gives none.
    if (id.size() != 4 || !std::all_of(id.begin(), id.end(), is_hex_digit)) return std::nullopt;
    return platform::ascii_lowercase(id);
}

}  // namespace vantorel::system
