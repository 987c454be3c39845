// The hardware configuration report: titled sections of label and value lines, the graphics
// adapters and the installed memory.
//
// On this system the report is read from the proc and sys trees, udev's database (the memory
// modules of the firmware's DMI tables, which udev exports for every user, and the file systems'
// labels), the display server's current modes, /etc/os-release, the kernel's identity, the
// pci.ids database and NVIDIA's nvidia-smi when it is installed; the sections keep their titles
// and order whatever a source yields (a section left without lines disappears).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/captured_run.hpp"
#include "platform/display_modes.hpp"
#include "records/system_records.hpp"
#include "system/system_readers.hpp"

namespace vantorel::system {

// The kernel's release and machine and the host name (uname(2)).
struct KernelIdentity {
    std::string release;
    std::string machine;
    std::string host_name;
};
KernelIdentity this_kernel();

struct HardwareSources {
    SystemRoots roots;  // <proc>/{meminfo,cpuinfo,self/mounts,asound/cards}; <sys>/{class,bus,block,devices}
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path pci_ids = "/usr/share/misc/pci.ids";
    KernelIdentity kernel;
    std::optional<std::filesystem::path> nvidia_smi;  // none: not installed
    std::chrono::milliseconds time_limit = platform::external_program_time_limit;
    // udev's database: "+dmi:id" (MEMORY_DEVICE_<n>_* of the DMI tables) and "b<major>:<minor>"
    // of each block device (ID_FS_LABEL_ENC, ID_FS_LABEL).
    std::filesystem::path udev_data = "/run/udev/data";
    // The current mode of each display output (platform::current_display_modes).
    std::function<std::vector<platform::OutputMode>()> display_modes = [] { return platform::current_display_modes(); };
};

// The installed memory modules of udev's DMI properties ("E:KEY=value" lines of its "+dmi:id"
// record), in the order of their numbers: a module needs a MEMORY_DEVICE_<n>_SIZE above 0 and no
// MEMORY_DEVICE_<n>_PRESENT of 0 (an empty slot). The speed is _CONFIGURED_SPEED_MTS, else
// _SPEED_MTS.
struct MemoryModule {
    std::string locator;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> speed_mts;
    std::string manufacturer;
    std::string part_number;
};
std::vector<MemoryModule> parse_udev_memory_modules(std::string_view udev_record);

// A udev-encoded text ("My\x20Disk") decoded.
std::string decode_udev_text(std::string_view text);

// This machine's sources, with nvidia-smi when it is found on PATH.
HardwareSources machine_hardware_sources();

// A size in bytes as the report writes it: "" for none and 0; otherwise divided by 1024 while it
// is at least 1024 and the unit below "TB" (units "B", "KB", "MB", "GB", "TB"), then written
// without decimals from 100 on or while still in bytes, else with one decimal, the unit after a
// space ("512 B", "1.5 KB", "150 MB").
std::string format_byte_size(std::optional<std::uint64_t> bytes);

// The rows of `nvidia-smi --query-gpu=name,memory.total,driver_version` as profiles: columns
// split at commas, rows with fewer than three columns or an empty name left out; the memory a
// whole number of MiB (0 when it is not one), the driver trimmed, `cudaCapable` true.
std::vector<HardwareGpuProfile> parse_nvidia_gpu_rows(std::string_view output);

// The report as its sources give it, sections in their fixed order ("系统与主机", "主板与 BIOS",
// "处理器", "显卡", "内存", "存储", "显示设备", "音频设备", "网络设备", "电池"), only sections with
// lines; `gpus` first nvidia-smi's rows, then every other display adapter of the PCI bus (the
// n-th NVIDIA adapter of the bus is the tool's n-th row, listed once); `memoryTotalMiB` from
// MemTotal (0 when unknown); `sampledAt` now.
//
// The current display modes go to the first adapter (the display server does not say which
// adapter drives an output): "显卡 当前输出" "<w> × <h> · <hz> Hz" (the rate rounded to a whole
// number), and with several outputs one line each, "显卡 当前输出 <output>". Each memory module
// is a line "内存 <n> · <locator>" (just "内存 <n>" without a locator): size, "<speed> MHz",
// manufacturer and part number joined by " · ". A volume whose file system has a label is
// "卷 <mount point> · <label>".
SystemHardwareConfiguration collect_hardware_configuration(const HardwareSources& sources);

// The answer made of a collected report or the collector's failure message: lines with a blank
// label or value dropped, then sections with a blank title or no lines; `memoryTotalMiB` 0 is
// replaced by the physical memory under `roots` in MiB; `sampledAt` becomes `now`.
SystemHardwareConfiguration finish_hardware_configuration(std::expected<SystemHardwareConfiguration, std::string> report,
                                                          const SystemRoots& roots, std::uint64_t now);

// The blocking work of `system_hardware_configuration`.
SystemHardwareConfiguration read_hardware_configuration(const HardwareSources& sources);

// The answer when the command's task fails: an empty report, "硬件配置读取线程异常：<cause>".
SystemHardwareConfiguration hardware_task_failure(const std::string& cause);

}  // namespace vantorel::system
