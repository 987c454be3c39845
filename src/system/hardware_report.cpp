#include "system/hardware_report.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/blocking.hpp"
#include "base/file_utils.hpp"
#include "base/unicode_case.hpp"
#include "platform/unicode_text.hpp"
#include "system/pci_names.hpp"
#include "system/system_sources.hpp"

namespace vantorel::system {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::string_view nvidia_vendor_id = "10de";

std::string trimmed(std::string_view text) { return std::string(platform::trim_unicode(text)); }

std::string trimmed_file(const fs::path& file) {
    const auto text = read_system_file(file);
    return text ? trimmed(*text) : std::string();
}

template <class T>
std::optional<T> parse_whole(std::string_view text) {
    text = platform::trim_unicode(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> whole_file_number(const fs::path& file) {
    const auto text = read_system_file(file);
    return text ? parse_whole<std::uint64_t>(*text) : std::nullopt;
}

// The parts that are not blank, joined by the separator.
std::string join_parts(std::initializer_list<std::string_view> parts, std::string_view separator) {
    std::string joined;
    for (const std::string_view part : parts) {
        if (platform::trim_unicode(part).empty()) continue;
        if (!joined.empty()) joined += separator;
        joined += part;
    }
    return joined;
}

// Folder entries sorted by name, as paths.
std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// A section of the report: a line is added only when its value is not blank.
class Section {
public:
    explicit Section(std::string title) { section_.title = std::move(title); }
    void add(std::string label, std::string_view value) {
        const std::string_view text = platform::trim_unicode(value);
        if (text.empty()) return;
        section_.items.push_back(HardwareConfigurationItem{std::move(label), std::string(text)});
    }
    void add_to(std::vector<HardwareConfigurationSection>& sections) && {
        if (!section_.items.empty()) sections.push_back(std::move(section_));
    }

private:
    HardwareConfigurationSection section_;
};

// "处理器" for the first device of a loop, "处理器 2" from the second on.
std::string numbered_prefix(std::string_view word, std::size_t number) {
    return number == 1 ? std::string(word) : fmt::format("{} {}", word, number);
}

// The value of KEY=value in os-release, without its quotes.
std::string os_release_value(std::string_view text, std::string_view key) {
    for (const std::string_view line : text_lines(text)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view value = platform::trim_unicode(line.substr(key.size() + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        return unescaped;
    }
    return {};
}

void add_system_section(std::vector<HardwareConfigurationSection>& sections, const HardwareSources& sources,
                        std::uint64_t memory_bytes) {
    const fs::path dmi = sources.roots.sys / "class" / "dmi" / "id";
    Section section("系统与主机");
    const auto os_release = read_system_file(sources.os_release);
    section.add("操作系统", os_release ? os_release_value(*os_release, "PRETTY_NAME") : std::string());
    section.add("系统版本", sources.kernel.release);  // a Linux release has no build number
    section.add("系统架构", sources.kernel.machine);
    section.add("设备型号", join_parts({trimmed_file(dmi / "sys_vendor"), trimmed_file(dmi / "product_name")}, " "));
    section.add("系统类型", sources.kernel.machine);
    section.add("设备名称", sources.kernel.host_name);
    section.add("物理内存", format_byte_size(memory_bytes));
    std::move(section).add_to(sections);
}

// "MM/DD/YYYY" as "YYYY-MM-DD"; empty for anything else.
std::string iso_bios_date(std::string_view date) {
    date = platform::trim_unicode(date);
    const auto digits = [&](std::size_t at, std::size_t count) {
        return std::all_of(date.begin() + at, date.begin() + at + count, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (date.size() != 10 || date[2] != '/' || date[5] != '/' || !digits(0, 2) || !digits(3, 2) || !digits(6, 4)) return {};
    return fmt::format("{}-{}-{}", date.substr(6, 4), date.substr(0, 2), date.substr(3, 2));
}

void add_board_section(std::vector<HardwareConfigurationSection>& sections, const fs::path& sys) {
    const fs::path dmi = sys / "class" / "dmi" / "id";
    Section section("主板与 BIOS");
    section.add("主板厂商", trimmed_file(dmi / "board_vendor"));
    section.add("主板型号", trimmed_file(dmi / "board_name"));
    section.add("主板版本", trimmed_file(dmi / "board_version"));
    section.add("BIOS 厂商", trimmed_file(dmi / "bios_vendor"));
    section.add("BIOS 版本", trimmed_file(dmi / "bios_version"));
    section.add("BIOS 日期", iso_bios_date(trimmed_file(dmi / "bios_date")));
    std::move(section).add_to(sections);
}

// One physical processor package of cpuinfo.
struct ProcessorPackage {
    std::string id;  // "physical id", empty when cpuinfo gives none
    std::string model;
    std::string cores;
    std::string siblings;
    std::vector<unsigned> processors;
};

std::vector<ProcessorPackage> processor_packages(std::string_view cpuinfo) {
    std::vector<ProcessorPackage> packages;
    std::map<std::string, std::string> block;
    const auto end_block = [&] {
        if (block.empty()) return;
        const std::string id = block["physical id"];
        auto package = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.id == id; });
        if (package == packages.end()) {
            packages.push_back(ProcessorPackage{id, block["model name"], block["cpu cores"], block["siblings"], {}});
            package = packages.end() - 1;
        }
        if (const auto n = parse_whole<unsigned>(block["processor"])) package->processors.push_back(*n);
        block.clear();
    };
    for (const std::string_view line : text_lines(cpuinfo)) {
        if (platform::trim_unicode(line).empty()) {
            end_block();
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        block[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    end_block();
    return packages;
}

void add_processor_section(std::vector<HardwareConfigurationSection>& sections, const SystemRoots& roots) {
    Section section("处理器");
    const std::string cpuinfo = read_system_file(roots.proc / "cpuinfo").value_or("");
    std::size_t number = 0;
    for (const auto& package : processor_packages(cpuinfo)) {
        const std::string prefix = numbered_prefix("处理器", ++number);
        section.add(prefix, package.model);
        if (!package.cores.empty() && !package.siblings.empty())
            section.add(prefix + " 核心", fmt::format("{} 核 / {} 线程", package.cores, package.siblings));
        std::uint64_t max_khz = 0;
        for (const unsigned cpu : package.processors) {
            const auto khz = whole_file_number(roots.sys / "devices" / "system" / "cpu" / fmt::format("cpu{}", cpu) /
                                               "cpufreq" / "cpuinfo_max_freq");
            max_khz = std::max(max_khz, khz.value_or(0));
        }
        if (max_khz > 0) section.add(prefix + " 频率", fmt::format("{} MHz", max_khz / 1000));
        // The socket's designation is only in the firmware tables, which need root: no line.
    }
    std::move(section).add_to(sections);
}

// "Remote|Basic Display", matched regardless of case.
bool is_filtered_adapter(std::string_view name) {
    const std::string lower = base::full_lowercase(name);
    return lower.find("remote") != std::string::npos || lower.find("basic display") != std::string::npos;
}

// A PCI device: its vendor id and its "<vendor> <device>" name from pci.ids, when listed.
struct PciDevice {
    std::string vendor_id;
    std::string device_id;
    std::optional<std::string> listed_name;
    // The listed name, or the "vvvv:dddd" ids.
    std::string name() const { return listed_name.value_or(vendor_id + ":" + device_id); }
};

std::optional<PciDevice> pci_device(const fs::path& folder, const fs::path& pci_ids) {
    auto vendor = read_pci_id(folder / "vendor");
    auto device = read_pci_id(folder / "device");
    if (!vendor || !device) return std::nullopt;
    const auto names = look_up_pci_names(pci_ids, *vendor, *device);
    return PciDevice{std::move(*vendor), std::move(*device),
                     names ? std::optional(names->vendor + " " + names->device) : std::nullopt};
}

struct DisplayAdapter {
    std::string name;
    HardwareGpuProfile profile;
};

// The display adapters of the PCI bus (class 0x03xxxx) in bus order, each with its profile, and
// the profiles of `gpus` in order: the tool's rows, then the adapters the tool did not list.
std::vector<DisplayAdapter> display_adapters(const HardwareSources& sources, std::vector<HardwareGpuProfile>& gpus) {
    std::vector<HardwareGpuProfile> tool_rows;
    if (sources.nvidia_smi) {
        if (const auto output = helper_program_output(
                *sources.nvidia_smi, {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"},
                sources.time_limit))
            tool_rows = parse_nvidia_gpu_rows(*output);
    }
    gpus = tool_rows;
    std::map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < tool_rows.size(); ++i) by_name.emplace(base::full_lowercase(trimmed(tool_rows[i].name)), i);

    std::vector<DisplayAdapter> adapters;
    std::size_t next_tool_row = 0;
    for (const auto& folder : sorted_entries(sources.roots.sys / "bus" / "pci" / "devices")) {
        if (!trimmed_file(folder / "class").starts_with("0x03")) continue;
        const auto device = pci_device(folder, sources.pci_ids);
        if (!device) continue;
        const std::string name = device->name();
        if (is_filtered_adapter(name)) continue;
        // The tool lists NVIDIA's adapters in bus order under names of its own: the n-th NVIDIA
        // adapter of the bus is its n-th row.
        std::optional<std::size_t> row;
        if (const auto named = by_name.find(base::full_lowercase(name)); named != by_name.end()) row = named->second;
        else if (device->vendor_id == nvidia_vendor_id && next_tool_row < tool_rows.size()) row = next_tool_row++;
        if (row) {
            adapters.push_back(DisplayAdapter{tool_rows[*row].name, tool_rows[*row]});
            continue;
        }
        HardwareGpuProfile profile;
        profile.name = name;
        profile.vram_mib = whole_file_number(folder / "mem_info_vram_total").value_or(0) / mebibyte;
        profile.driver_version = trimmed_file(folder / "driver" / "module" / "version");
        profile.cuda_capable = base::full_lowercase(name).find("nvidia") != std::string::npos;
        gpus.push_back(profile);
        adapters.push_back(DisplayAdapter{name, std::move(profile)});
    }
    return adapters;
}

void add_display_adapter_section(std::vector<HardwareConfigurationSection>& sections,
                                 const std::vector<DisplayAdapter>& adapters,
                                 const std::vector<platform::OutputMode>& modes) {
    Section section("显卡");
    std::size_t number = 0;
    for (const auto& adapter : adapters) {
        const std::string prefix = numbered_prefix("显卡", ++number);
        section.add(prefix, adapter.name);
        section.add(prefix + " 显存", format_byte_size(adapter.profile.vram_mib * mebibyte));
        section.add(prefix + " 驱动", adapter.profile.driver_version);
        // Which adapter drives an output is not said: the outputs go to the first one.
        if (number != 1) continue;
        for (const auto& mode : modes) {
            if (mode.width == 0 || mode.height == 0) continue;
            const std::string label = modes.size() == 1 ? prefix + " 当前输出" : prefix + " 当前输出 " + mode.output;
            const std::string rate = mode.refresh_hz > 0 && std::isfinite(mode.refresh_hz)
                                         ? fmt::format(" · {} Hz", static_cast<long long>(std::llround(mode.refresh_hz)))
                                         : std::string();
            section.add(label, fmt::format("{} × {}{}", mode.width, mode.height, rate));
        }
    }
    std::move(section).add_to(sections);
}

// The "E:KEY=value" properties of a udev database record.
std::map<std::string, std::string, std::less<>> udev_properties(std::string_view record) {
    std::map<std::string, std::string, std::less<>> properties;
    for (const std::string_view line : text_lines(record)) {
        if (!line.starts_with("E:")) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        properties.emplace(std::string(line.substr(2, equals - 2)), std::string(line.substr(equals + 1)));
    }
    return properties;
}

void add_memory_section(std::vector<HardwareConfigurationSection>& sections, const fs::path& udev_data) {
    Section section("内存");
    const auto record = read_system_file(udev_data / "+dmi:id");
    std::size_t number = 0;
    for (const auto& module : parse_udev_memory_modules(record.value_or(""))) {
        const std::string label = module.locator.empty() ? fmt::format("内存 {}", ++number)
                                                         : fmt::format("内存 {} · {}", ++number, module.locator);
        const std::string speed = module.speed_mts ? fmt::format("{} MHz", *module.speed_mts) : std::string();
        section.add(label, join_parts({format_byte_size(module.size_bytes), speed, module.manufacturer, module.part_number},
                                      " · "));
    }
    std::move(section).add_to(sections);
}

// The label udev found on the file system of a block device ("/dev/sda1", "/dev/mapper/x"):
// its number pair from <sys>/class/block/<name>/dev, then ID_FS_LABEL_ENC (decoded) or
// ID_FS_LABEL of udev's record for it. Empty when there is none.
std::string volume_label(const std::string& source, const fs::path& sys, const fs::path& udev_data) {
    std::error_code ec;
    const fs::path device = fs::canonical(source, ec);
    const std::string name = (ec ? fs::path(source) : device).filename().string();
    const std::string numbers = trimmed_file(sys / "class" / "block" / name / "dev");
    if (numbers.empty()) return {};
    const auto record = read_system_file(udev_data / ("b" + numbers));
    if (!record) return {};
    const auto properties = udev_properties(*record);
    if (const auto encoded = properties.find("ID_FS_LABEL_ENC"); encoded != properties.end())
        return trimmed(decode_udev_text(encoded->second));
    if (const auto plain = properties.find("ID_FS_LABEL"); plain != properties.end()) return trimmed(plain->second);
    return {};
}

std::string disk_interface(std::string_view name) {
    if (name.starts_with("nvme")) return "NVMe";
    if (name.starts_with("mmcblk")) return "MMC";
    if (name.starts_with("vd")) return "VirtIO";
    if (name.starts_with("sd") || name.starts_with("sr")) return "SCSI";
    if (name.starts_with("hd")) return "IDE";
    return {};
}

// A mount table field with its octal escapes ("\040" for a space) decoded.
std::string mount_field(std::string_view field) {
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            decoded += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            decoded += field[i];
        }
    }
    return decoded;
}

void add_storage_section(std::vector<HardwareConfigurationSection>& sections, const SystemRoots& roots,
                         const fs::path& udev_data) {
    Section section("存储");
    std::size_t number = 0;
    for (const auto& disk : sorted_entries(roots.sys / "block")) {
        const std::string name = disk.filename().string();
        if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("zram")) continue;
        const auto sectors = whole_file_number(disk / "size");
        section.add(fmt::format("物理磁盘 {}", ++number),
                    join_parts({trimmed_file(disk / "device" / "model"), disk_interface(name),
                                format_byte_size(sectors ? std::optional(*sectors * 512) : std::nullopt)},
                               " · "));
    }
    // Volumes: the mounts of block devices (loop devices left out), each device once.
    const std::string mounts = read_system_file(roots.proc / "self" / "mounts").value_or("");
    std::set<std::string> seen;
    for (const std::string_view line : text_lines(mounts)) {
        std::array<std::string_view, 3> fields{};
        std::string_view rest = line;
        bool complete = true;
        for (auto& field : fields) {
            const auto space = rest.find(' ');
            if (space == std::string_view::npos) {
                complete = false;
                break;
            }
            field = rest.substr(0, space);
            rest.remove_prefix(space + 1);
        }
        if (!complete) continue;
        const std::string source = mount_field(fields[0]);
        if (!source.starts_with("/dev/") || source.starts_with("/dev/loop") || !seen.insert(source).second) continue;
        const std::string mount_point = mount_field(fields[1]);
        struct statvfs info {};
        if (::statvfs(mount_point.c_str(), &info) != 0) continue;
        const std::uint64_t size = static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize;
        const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        const std::string label = volume_label(source, roots.sys, udev_data);
        section.add(label.empty() ? "卷 " + mount_point : "卷 " + mount_point + " · " + label, fmt::format("{} · {} · 可用 {}", mount_field(fields[2]), format_byte_size(size),
                                                     format_byte_size(free)));
    }
    std::move(section).add_to(sections);
}

struct MonitorIdentity {
    std::string name;
    unsigned width = 0;
    unsigned height = 0;
};

// The monitor name descriptor (tag 0xFC) and the first detailed timing's active size of an EDID
// base block.
std::optional<MonitorIdentity> parse_edid(std::string_view edid) {
    static constexpr std::string_view header("\x00\xff\xff\xff\xff\xff\xff\x00", 8);
    if (edid.size() < 128 || !edid.starts_with(header)) return std::nullopt;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(edid[at]); };
    MonitorIdentity monitor;
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        const bool timing = byte(at) != 0 || byte(at + 1) != 0;
        if (timing) {
            if (monitor.width == 0) {
                monitor.width = byte(at + 2) | ((byte(at + 4) & 0xF0u) << 4);
                monitor.height = byte(at + 5) | ((byte(at + 7) & 0xF0u) << 4);
            }
            continue;
        }
        if (byte(at + 3) != 0xFC || !monitor.name.empty()) continue;
        std::string_view text = edid.substr(at + 5, 13);
        text = text.substr(0, text.find('\n'));
        monitor.name = platform::lossy_utf8(platform::trim_unicode(text));
    }
    return monitor;
}

void add_monitor_section(std::vector<HardwareConfigurationSection>& sections, const fs::path& sys) {
    Section section("显示设备");
    std::size_t number = 0;
    for (const auto& connector : sorted_entries(sys / "class" / "drm")) {
        const auto edid = read_system_file(connector / "edid");
        const auto monitor = edid ? parse_edid(*edid) : std::nullopt;
        if (!monitor || monitor->name.empty()) continue;
        const std::string lower = base::full_lowercase(monitor->name);
        if (lower.find("default") != std::string::npos || lower.find("generic pnp") != std::string::npos) continue;
        const std::string size =
            monitor->width > 0 && monitor->height > 0 ? fmt::format("{} × {}", monitor->width, monitor->height) : "";
        section.add(fmt::format("显示器 {}", ++number), join_parts({monitor->name, size}, " · "));
    }
    std::move(section).add_to(sections);
}

// The cards of /proc/asound/cards: " 0 [PCH            ]: HDA-Intel - HDA Intel PCH".
void add_audio_section(std::vector<HardwareConfigurationSection>& sections, const fs::path& proc) {
    Section section("音频设备");
    const std::string cards = read_system_file(proc / "asound" / "cards").value_or("");
    std::size_t number = 0;
    for (const std::string_view line : text_lines(cards)) {
        const std::string_view head = platform::trim_unicode(line);
        if (head.empty() || head.front() < '0' || head.front() > '9') continue;
        const auto bracket = head.find("]:");
        const auto dash = head.find(" - ", bracket == std::string_view::npos ? 0 : bracket);
        if (bracket == std::string_view::npos || dash == std::string_view::npos) continue;
        const std::string name = trimmed(head.substr(dash + 3));
        if (name.empty()) continue;
        section.add(fmt::format("音频设备 {}", ++number), name);
    }
    std::move(section).add_to(sections);
}

void add_network_section(std::vector<HardwareConfigurationSection>& sections, const HardwareSources& sources) {
    Section section("网络设备");
    std::size_t number = 0;
    for (const auto& interface : sorted_entries(sources.roots.sys / "class" / "net")) {
        if (!exists_at(interface / "device") || trimmed_file(interface / "operstate") != "up") continue;
        const auto device = pci_device(interface / "device", sources.pci_ids);
        const std::string name = device && device->listed_name ? *device->listed_name : interface.filename().string();
        const auto text = read_system_file(interface / "speed");
        const auto megabits = text ? parse_whole<std::int64_t>(*text) : std::nullopt;
        const std::string speed = megabits && *megabits > 0
                                      ? format_byte_size(static_cast<std::uint64_t>(*megabits) * 1'000'000 / 8) + "/s"
                                      : std::string();
        section.add(fmt::format("网络适配器 {}", ++number), join_parts({name, speed}, " · "));
    }
    std::move(section).add_to(sections);
}

void add_battery_section(std::vector<HardwareConfigurationSection>& sections, const fs::path& sys) {
    Section section("电池");
    std::size_t number = 0;
    for (const auto& battery : sorted_entries(sys / "class" / "power_supply")) {
        if (!battery.filename().string().starts_with("BAT")) continue;
        std::string name = trimmed_file(battery / "model_name");
        if (name.empty()) name = battery.filename().string();
        const std::string charge = trimmed_file(battery / "capacity");
        section.add(fmt::format("电池 {}", ++number), join_parts({name, charge.empty() ? "" : charge + "%"}, " · "));
    }
    std::move(section).add_to(sections);
}

}  // namespace

KernelIdentity this_kernel() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    return KernelIdentity{name.release, name.machine, name.nodename};
}

HardwareSources machine_hardware_sources() {
    HardwareSources sources;
    sources.kernel = this_kernel();
    sources.nvidia_smi = find_program_on_path("nvidia-smi");
    return sources;
}

std::string format_byte_size(std::optional<std::uint64_t> bytes) {
    if (!bytes || *bytes == 0) return {};
    static constexpr std::array<std::string_view, 5> units{"B", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(*bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    if (value >= 100 || unit == 0) return fmt::format("{:.0f} {}", std::round(value), units[unit]);
    return fmt::format("{:.1f} {}", std::round(value * 10) / 10, units[unit]);
}

std::string decode_udev_text(std::string_view text) {
    std::string decoded;
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
            decoded += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
        } else {
            decoded += text[i];
        }
    }
    return platform::lossy_utf8(decoded);
}

std::vector<MemoryModule> parse_udev_memory_modules(std::string_view udev_record) {
    const auto properties = udev_properties(udev_record);
    std::map<unsigned, std::map<std::string, std::string, std::less<>>> devices;
    constexpr std::string_view prefix = "MEMORY_DEVICE_";
    for (const auto& [key, value] : properties) {
        if (!std::string_view(key).starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(key).substr(prefix.size());
        const auto underscore = rest.find('_');
        if (underscore == std::string_view::npos) continue;
        const auto n = parse_whole<unsigned>(rest.substr(0, underscore));
        if (!n) continue;
        devices[*n][std::string(rest.substr(underscore + 1))] = value;
    }
    std::vector<MemoryModule> modules;
    for (auto& [n, fields] : devices) {
        const auto text = [&](std::string_view field) {
            const auto found = fields.find(field);
            return found == fields.end() ? std::string() : trimmed(found->second);
        };
        if (text("PRESENT") == "0") continue;
        const auto size = parse_whole<std::uint64_t>(text("SIZE"));
        if (!size || *size == 0) continue;
        MemoryModule module;
        module.locator = text("LOCATOR");
        module.size_bytes = *size;
        auto speed = parse_whole<std::uint64_t>(text("CONFIGURED_SPEED_MTS"));
        if (!speed || *speed == 0) speed = parse_whole<std::uint64_t>(text("SPEED_MTS"));
        if (speed && *speed > 0) module.speed_mts = speed;
        module.manufacturer = text("MANUFACTURER");
        module.part_number = text("PART_NUMBER");
        modules.push_back(std::move(module));
    }
    return modules;
}

std::vector<HardwareGpuProfile> parse_nvidia_gpu_rows(std::string_view output) {
    std::vector<HardwareGpuProfile> rows;
    for (const std::string_view line : text_lines(output)) {
        std::vector<std::string_view> columns;
        std::string_view rest = line;
        while (true) {
            const auto comma = rest.find(',');
            columns.push_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        if (columns.size() < 3) continue;
        HardwareGpuProfile profile;
        profile.name = trimmed(columns[0]);
        if (profile.name.empty()) continue;
        profile.vram_mib = parse_whole<std::uint64_t>(columns[1]).value_or(0);
        profile.driver_version = trimmed(columns[2]);
        profile.cuda_capable = true;
        rows.push_back(std::move(profile));
    }
    return rows;
}

SystemHardwareConfiguration collect_hardware_configuration(const HardwareSources& sources) {
    SystemHardwareConfiguration report;
    const std::uint64_t memory_bytes = physical_memory_usage(sources.roots).total_bytes;
    auto adapters = display_adapters(sources, report.gpus);
    add_system_section(report.sections, sources, memory_bytes);
    add_board_section(report.sections, sources.roots.sys);
    add_processor_section(report.sections, sources.roots);
    add_display_adapter_section(report.sections, adapters,
                                sources.display_modes ? sources.display_modes() : std::vector<platform::OutputMode>{});
    add_memory_section(report.sections, sources.udev_data);
    add_storage_section(report.sections, sources.roots, sources.udev_data);
    add_monitor_section(report.sections, sources.roots.sys);
    add_audio_section(report.sections, sources.roots.proc);
    add_network_section(report.sections, sources);
    add_battery_section(report.sections, sources.roots.sys);
    report.memory_total_mib = memory_bytes / mebibyte;
    report.sampled_at = base::unix_time_seconds();
    return report;
}

SystemHardwareConfiguration finish_hardware_configuration(std::expected<SystemHardwareConfiguration, std::string> report,
                                                          const SystemRoots& roots, std::uint64_t now) {
    if (!report) {
        SystemHardwareConfiguration failed;
        failed.sampled_at = now;
        failed.error = std::move(report.error());
        return failed;
    }
    const auto blank = [](const std::string& text) { return platform::trim_unicode(text).empty(); };
    for (auto& section : report->sections) {
        std::erase_if(section.items, [&](const auto& item) { return blank(item.label) || blank(item.value); });
    }
    std::erase_if(report->sections, [&](const auto& section) { return blank(section.title) || section.items.empty(); });
    if (report->memory_total_mib == 0) report->memory_total_mib = physical_memory_usage(roots).total_bytes / mebibyte;
    report->sampled_at = now;
    return std::move(*report);
}

SystemHardwareConfiguration read_hardware_configuration(const HardwareSources& sources) {
    return finish_hardware_configuration(collect_hardware_configuration(sources), sources.roots, base::unix_time_seconds());
}

SystemHardwareConfiguration hardware_task_failure(const std::string& cause) {
    return finish_hardware_configuration(std::unexpected(base::thread_failure_message("硬件配置读取", cause)), SystemRoots{},
                                         base::unix_time_seconds());
}

}  // namespace vantorel::system
