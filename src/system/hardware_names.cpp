#include "system/hardware_names.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/unicode_text.hpp"
#include "system/pci_names.hpp"
#include "system/system_readers.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

namespace {

constexpr const char* processor_fallback = "处理器";
constexpr const char* adapter_fallback = "显卡";

std::optional<unsigned> card_number(const std::string& name) {
    if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
    unsigned n = 0;
    const char* first = name.data() + 4;
    const char* last = name.data() + name.size();
    const auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return n;
}

bool is_pci_device(const fs::path& device) {
    std::error_code ec;
    const fs::path bus = fs::read_symlink(device / "subsystem", ec);
    return !ec && bus.filename() == "pci";
}

}  // namespace

std::string read_processor_name(const fs::path& cpuinfo) {
    const auto text = read_system_file(cpuinfo);
    if (!text) return processor_fallback;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (platform::trim_unicode(line.substr(0, colon)) != "model name") continue;
        const std::string_view name = platform::trim_unicode(line.substr(colon + 1));
        return name.empty() ? std::string(processor_fallback) : std::string(name);
    }
    return processor_fallback;
}

std::string read_graphics_adapter_name(const fs::path& drm_class, const fs::path& pci_ids) {
    std::vector<std::pair<unsigned, fs::path>> cards;
    std::error_code ec;
    for (fs::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
        if (const auto n = card_number(it->path().filename().string())) cards.emplace_back(*n, it->path());
    }
    std::sort(cards.begin(), cards.end());
    for (const auto& [number, card] : cards) {
        const fs::path device = card / "device";
        if (!is_pci_device(device)) continue;
        const auto vendor = read_pci_id(device / "vendor");
        const auto product = read_pci_id(device / "device");
        if (!vendor || !product) continue;
        if (const auto names = look_up_pci_names(pci_ids, *vendor, *product))
            return names->vendor + " " + names->device;
    }
    return adapter_fallback;
}

HardwareNames read_hardware_names(const HardwareNameSources& sources) {
    return HardwareNames{read_processor_name(sources.cpuinfo),
                         read_graphics_adapter_name(sources.drm_class, sources.pci_ids)};
}

const HardwareNames& hardware_names() {
    static HardwareNamesOnce names{HardwareNameSources{}};
    return names.get();
}

}  // namespace vantorel::system
