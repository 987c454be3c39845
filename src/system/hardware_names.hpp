// The names of the processor and the graphics adapter shown in the system snapshots.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/once_cell.hpp"

namespace vantorel::system {

struct HardwareNames {
    std::string processor;         // "处理器" when unknown
    std::string graphics_adapter;  // "显卡" when unknown
};

// Where the names are read from.
struct HardwareNameSources {
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path drm_class = "/sys/class/drm";
    std::filesystem::path pci_ids = "/usr/share/misc/pci.ids";
};

// The trimmed value of the first "model name" line of the cpuinfo file, or "处理器" when there
// is none, it is blank or the file cannot be read.
std::string read_processor_name(const std::filesystem::path& cpuinfo);

// The first DRM card (cardN, in the order of N) whose device sits on the PCI bus, named
// "<vendor> <device>" from the pci.ids database, or "显卡" when no card qualifies. Cards of
// other buses (virtual and firmware framebuffers) are passed over.
std::string read_graphics_adapter_name(const std::filesystem::path& drm_class, const std::filesystem::path& pci_ids);

HardwareNames read_hardware_names(const HardwareNameSources& sources);

// The names of one set of sources, read on the first get and never again.
class HardwareNamesOnce {
public:
    explicit HardwareNamesOnce(HardwareNameSources sources) : sources_(std::move(sources)) {}
    const HardwareNames& get() {
        return cell_.get_or_init([this] { return read_hardware_names(sources_); });
    }

private:
    HardwareNameSources sources_;
    base::OnceCell<HardwareNames> cell_;
};

// HardwareNames: this machine's names, read once.
const HardwareNames& hardware_names();

}  // namespace vantorel::system
