#include "system/hardware_report.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/json_codec.hpp"
#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"
#include "system/register_commands.hpp"
#include "system/system_sources.hpp"

namespace {

using namespace vantorel;
using nlohmann::json;
using Lines = std::vector<std::pair<std::string, std::string>>;

TEST(HardwareReportBytes, FormatsWithUnitsAndDecimalsByTheRule) {
    const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> cases{
        {std::nullopt, ""},
        {0, ""},
        {1, "1 B"},
        {512, "512 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {10240, "10.0 KB"},
        {102400, "100 KB"},
        {157286400, "150 MB"},
        {1099511627776, "1.0 TB"},
        {1099511627776ull * 2048, "2048 TB"},  // no unit above TB
        {99 * 1024 + 1000, "100.0 KB"},         // 99.98 rounds up to 100.0, still written with a decimal
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(system::format_byte_size(bytes), text) << bytes.value_or(0);
}

TEST(HardwareReportNvidiaRows, SplitsColumnsAndSkipsShortOrNamelessRows) {
    const auto rows = system::parse_nvidia_gpu_rows("NVIDIA A, 24564, 550.54.14\n"
                                                    "NVIDIA B,lots, 551.0 \r\n"
                                                    "short, 5\n"
                                                    " , 100, 1.0\n");
    EXPECT_EQ(vantorel::json::to_compact(rows), R"([{"name":"NVIDIA A","vramMiB":24564,"driverVersion":"550.54.14","cudaCapable":true},)"
                                      R"({"name":"NVIDIA B","vramMiB":0,"driverVersion":"551.0","cudaCapable":true}])");
}

// An EDID base block with a monitor name descriptor and a first detailed timing of the size.
std::string edid_block(const std::string& name, unsigned width, unsigned height) {
    std::string edid(128, '\0');
    const std::string header("\x00\xff\xff\xff\xff\xff\xff\x00", 8);
    edid.replace(0, 8, header);
    edid[54] = 0x01;
    edid[55] = 0x01;
    edid[56] = static_cast<char>(width & 0xFF);
    edid[58] = static_cast<char>((width >> 8) << 4);
    edid[59] = static_cast<char>(height & 0xFF);
    edid[61] = static_cast<char>((height >> 8) << 4);
    edid[75] = static_cast<char>(0xFC);
    std::string text = name + "\n";
    text.resize(13, ' ');
    edid.replace(77, 13, text);
    return edid;
}

class HardwareReport : public ::testing::Test {
protected:
    HardwareReport() {
        dir_.write("proc/meminfo", "MemTotal:       16777216 kB\nMemAvailable:    8000000 kB\n");
        dir_.write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        dir_.write("pci.ids", "# a comment\n"
                              "10de  NVIDIA Corporation\n\t2684  AD102 [GeForce RTX 4090]\n"
                              "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t744c  Navi 31 [Radeon RX 7900 XT]\n"
                              "\t\t1002 0e3b  a subsystem line\n"
                              "8086  Intel Corporation\n\t15f3  Ethernet Controller I225-V\n");
    }

    system::HardwareSources sources() const {
        system::HardwareSources s;
        s.roots = system::SystemRoots{dir_ / "proc", dir_ / "sys"};
        s.os_release = dir_ / "etc/os-release";
        s.pci_ids = dir_ / "pci.ids";
        s.kernel = system::KernelIdentity{"6.1.0-18-amd64", "x86_64", "studio"};
        s.udev_data = dir_ / "udev";
        s.display_modes = [this] { return modes_; };
        return s;
    }

    void pci_device(const std::string& address, const std::string& klass, const std::string& vendor,
                    const std::string& device) const {
        const std::string folder = "sys/bus/pci/devices/" + address + "/";
        dir_.write(folder + "class", klass + "\n");
        dir_.write(folder + "vendor", vendor + "\n");
        dir_.write(folder + "device", device + "\n");
    }

    std::filesystem::path fake_nvidia_smi(const std::string& rows) const {
        const auto program = dir_.write("bin/nvidia-smi", "#!/bin/sh\n"
                                                          "[ \"$1 $2\" = \"--query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits\" ] || exit 9\n"
                                                          "printf '" + rows + "'\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        return program;
    }

    // Every machine of the fixture: two processor packages, an NVIDIA and an AMD adapter, a disk,
    // a monitor, sound cards, network links and a battery.
    void write_machine() const {
        dir_.write("proc/cpuinfo", "processor\t: 0\nphysical id\t: 0\nmodel name\t: Xeon A\ncpu cores\t: 2\nsiblings\t: 4\n\n"
                                   "processor\t: 1\nphysical id\t: 0\nmodel name\t: Xeon A\ncpu cores\t: 2\nsiblings\t: 4\n\n"
                                   "processor\t: 2\nphysical id\t: 1\nmodel name\t: Xeon B\ncpu cores\t: 2\nsiblings\t: 4\n\n"
                                   "processor\t: 3\nphysical id\t: 1\nmodel name\t: Xeon B\ncpu cores\t: 2\nsiblings\t: 4\n");
        dir_.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
        dir_.write("sys/devices/system/cpu/cpu1/cpufreq/cpuinfo_max_freq", "3600000\n");
        const std::string dmi = "sys/class/dmi/id/";
        dir_.write(dmi + "sys_vendor", "ACME\n");
        dir_.write(dmi + "product_name", "Render Box\n");
        dir_.write(dmi + "board_vendor", "ACME\n");
        dir_.write(dmi + "board_name", "B650\n");
        dir_.write(dmi + "board_version", "  \n");
        dir_.write(dmi + "bios_vendor", "AMI\n");
        dir_.write(dmi + "bios_version", "1.20\n");
        dir_.write(dmi + "bios_date", "03/15/2024\n");
        pci_device("0000:00:1f.3", "0x040300", "0x8086", "0x51c8");  // audio: not a display adapter
        pci_device("0000:01:00.0", "0x030000", "0x10de", "0x2684");
        pci_device("0000:03:00.0", "0x030000", "0x1002", "0x744c");
        dir_.write("sys/bus/pci/devices/0000:03:00.0/mem_info_vram_total", "25769803776\n");
        dir_.write("sys/bus/pci/devices/0000:03:00.0/driver/module/version", "6.1.0\n");
        dir_.write("sys/block/nvme0n1/size", "1953525168\n");
        dir_.write("sys/block/nvme0n1/device/model", "Samsung SSD 990 PRO  \n");
        dir_.write("sys/block/loop0/size", "100\n");
        dir_.write("sys/block/zram0/size", "100\n");
        dir_.write("sys/class/drm/card0-DP-1/edid", edid_block("DELL U2720Q", 3840, 2160));
        dir_.write("sys/class/drm/card0-DP-2/edid", edid_block("Generic PnP", 1024, 768));
        dir_.write("sys/class/drm/card0-HDMI-A-1/edid", "");
        dir_.write("proc/asound/cards", " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                                        "                      HDA Intel PCH at 0xf7f10000 irq 33\n"
                                        " 1 [NVidia         ]: HDA-Intel - HDA NVidia\n"
                                        "                      HDA NVidia at 0xf7080000 irq 17\n");
        const std::string net = "sys/class/net/";
        dir_.write(net + "enp5s0/device/vendor", "0x8086\n");
        dir_.write(net + "enp5s0/device/device", "0x15f3\n");
        dir_.write(net + "enp5s0/operstate", "up\n");
        dir_.write(net + "enp5s0/speed", "1000\n");
        dir_.write(net + "lo/operstate", "unknown\n");
        dir_.write(net + "usb0/device/uevent", "\n");
        dir_.write(net + "usb0/operstate", "up\n");
        dir_.write(net + "usb0/speed", "-1\n");
        dir_.write(net + "wlan0/device/uevent", "\n");
        dir_.write(net + "wlan0/operstate", "down\n");
        dir_.write("sys/class/power_supply/BAT0/model_name", "DELL 7FHHV\n");
        dir_.write("sys/class/power_supply/BAT0/capacity", "87\n");
        dir_.write("sys/class/power_supply/AC/online", "1\n");
        // udev's record of the DMI tables: two modules, an empty slot, a module without details.
        dir_.write("udev/+dmi:id", "I:1700000000\n"
                                   "E:MEMORY_ARRAY_NUM_DEVICES=4\n"
                                   "E:MEMORY_DEVICE_0_PRESENT=1\n"
                                   "E:MEMORY_DEVICE_0_SIZE=34359738368\n"
                                   "E:MEMORY_DEVICE_0_FORM_FACTOR=DIMM\n"
                                   "E:MEMORY_DEVICE_0_LOCATOR=DIMM_A1\n"
                                   "E:MEMORY_DEVICE_0_SPEED_MTS=6000\n"
                                   "E:MEMORY_DEVICE_0_CONFIGURED_SPEED_MTS=5600\n"
                                   "E:MEMORY_DEVICE_0_MANUFACTURER=Kingston\n"
                                   "E:MEMORY_DEVICE_0_PART_NUMBER=KF560C36-32    \n"
                                   "E:MEMORY_DEVICE_1_PRESENT=0\n"
                                   "E:MEMORY_DEVICE_1_LOCATOR=DIMM_A2\n"
                                   "E:MEMORY_DEVICE_2_SIZE=34359738368\n"
                                   "E:MEMORY_DEVICE_2_LOCATOR=DIMM_B1\n"
                                   "E:MEMORY_DEVICE_2_SPEED_MTS=6000\n"
                                   "E:MEMORY_DEVICE_2_MANUFACTURER=Kingston\n"
                                   "E:MEMORY_DEVICE_2_PART_NUMBER=KF560C36-32\n"
                                   "E:MEMORY_DEVICE_10_SIZE=8589934592\n"
                                   "E:MEMORY_DEVICE_10_PRESENT=1\n");
    }

    static std::vector<std::pair<std::string, Lines>> sections_of(const SystemHardwareConfiguration& report) {
        std::vector<std::pair<std::string, Lines>> sections;
        for (const auto& section : report.sections) {
            Lines lines;
            for (const auto& item : section.items) lines.emplace_back(item.label, item.value);
            sections.emplace_back(section.title, std::move(lines));
        }
        return sections;
    }

    test::ScratchDir dir_;
    std::vector<platform::OutputMode> modes_;  // the display server's answer
};

TEST_F(HardwareReport, SectionsInOrderWithNumberedDevicesAndGpuProfiles) {
    write_machine();
    modes_ = {{"DP-1", 3840, 2160, 59.997}, {"HDMI-A-0", 1920, 1080, 143.98}, {"DP-2", 0, 0, 0.0}};
    auto s = sources();
    s.nvidia_smi = fake_nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 550.54.14\\n");
    const auto report = system::read_hardware_configuration(s);

    EXPECT_EQ(report.error, "");
    EXPECT_EQ(report.memory_total_mib, 16384u);
    EXPECT_GT(report.sampled_at, 0u);
    EXPECT_EQ(vantorel::json::to_compact(report.gpus),
              R"([{"name":"NVIDIA GeForce RTX 4090","vramMiB":24564,"driverVersion":"550.54.14","cudaCapable":true},)"
              R"({"name":"Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT]","vramMiB":24576,)"
              R"("driverVersion":"6.1.0","cudaCapable":false}])");

    const std::vector<std::pair<std::string, Lines>> expected{
        {"系统与主机",
         {{"操作系统", "Debian GNU/Linux 12 (bookworm)"},
          {"系统版本", "6.1.0-18-amd64"},
          {"系统架构", "x86_64"},
          {"设备型号", "ACME Render Box"},
          {"系统类型", "x86_64"},
          {"设备名称", "studio"},
          {"物理内存", "16.0 GB"}}},
        {"主板与 BIOS",
         {{"主板厂商", "ACME"},
          {"主板型号", "B650"},
          {"BIOS 厂商", "AMI"},
          {"BIOS 版本", "1.20"},
          {"BIOS 日期", "2024-03-15"}}},
        {"处理器",
         {{"处理器", "Xeon A"},
          {"处理器 核心", "2 核 / 4 线程"},
          {"处理器 频率", "3600 MHz"},
          {"处理器 2", "Xeon B"},
          {"处理器 2 核心", "2 核 / 4 线程"}}},
        {"显卡",
         {{"显卡", "NVIDIA GeForce RTX 4090"},
          {"显卡 显存", "24.0 GB"},
          {"显卡 驱动", "550.54.14"},
          {"显卡 当前输出 DP-1", "3840 × 2160 · 60 Hz"},
          {"显卡 当前输出 HDMI-A-0", "1920 × 1080 · 144 Hz"},
          {"显卡 2", "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT]"},
          {"显卡 2 显存", "24.0 GB"},
          {"显卡 2 驱动", "6.1.0"}}},
        {"内存",
         {{"内存 1 · DIMM_A1", "32.0 GB · 5600 MHz · Kingston · KF560C36-32"},
          {"内存 2 · DIMM_B1", "32.0 GB · 6000 MHz · Kingston · KF560C36-32"},
          {"内存 3", "8.0 GB"}}},
        {"存储", {{"物理磁盘 1", "Samsung SSD 990 PRO · NVMe · 932 GB"}}},
        {"显示设备", {{"显示器 1", "DELL U2720Q · 3840 × 2160"}}},
        {"音频设备", {{"音频设备 1", "HDA Intel PCH"}, {"音频设备 2", "HDA NVidia"}}},
        {"网络设备",
         {{"网络适配器 1", "Intel Corporation Ethernet Controller I225-V · 119 MB/s"}, {"网络适配器 2", "usb0"}}},
        {"电池", {{"电池 1", "DELL 7FHHV · 87%"}}},
    };
    EXPECT_EQ(sections_of(report), expected);
}

TEST_F(HardwareReport, WithoutTheToolNvidiaAdaptersAreBuiltFromTheBus) {
    pci_device("0000:01:00.0", "0x030000", "0x10de", "0x2684");
    pci_device("0000:02:00.0", "0x030200", "0x10de", "0x9999");  // not in pci.ids: named by its ids
    const auto report = system::read_hardware_configuration(sources());
    EXPECT_EQ(vantorel::json::to_compact(report.gpus),
              R"([{"name":"NVIDIA Corporation AD102 [GeForce RTX 4090]","vramMiB":0,"driverVersion":"","cudaCapable":true},)"
              R"({"name":"10de:9999","vramMiB":0,"driverVersion":"","cudaCapable":false}])");
}

TEST_F(HardwareReport, ToolRowsComeFirstAndEachNvidiaAdapterOnce) {
    // Two identical boards on the bus, both listed by the tool under the same name.
    pci_device("0000:01:00.0", "0x030000", "0x10de", "0x2684");
    pci_device("0000:02:00.0", "0x030000", "0x10de", "0x2684");
    modes_ = {{"DP-0", 2560, 1440, 0.0}};  // one output, its rate unknown
    auto s = sources();
    s.nvidia_smi = fake_nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 550.54.14\\nNVIDIA GeForce RTX 4090, 24564, 550.54.14\\n");
    const auto report = system::read_hardware_configuration(s);
    ASSERT_EQ(report.gpus.size(), 2u);
    EXPECT_TRUE(report.gpus[0].cuda_capable && report.gpus[1].cuda_capable);
    EXPECT_EQ(sections_of(report).at(1),
              (std::pair<std::string, Lines>{"显卡",
                                             {{"显卡", "NVIDIA GeForce RTX 4090"},
                                              {"显卡 显存", "24.0 GB"},
                                              {"显卡 驱动", "550.54.14"},
                                              {"显卡 当前输出", "2560 × 1440"},
                                              {"显卡 2", "NVIDIA GeForce RTX 4090"},
                                              {"显卡 2 显存", "24.0 GB"},
                                              {"显卡 2 驱动", "550.54.14"}}}));
}

TEST_F(HardwareReport, VolumesOfBlockDeviceMountsOncePerDevice) {
    const auto mnt = dir_ / "my disk";
    std::filesystem::create_directories(mnt);
    dir_.write("proc/self/mounts", "/dev/nvme0n1p2 " + (dir_ / "my\\040disk").string() + " ext4 rw 0 0\n"
                                   "/dev/nvme0n1p2 " + dir_.root().string() + " ext4 rw 0 0\n"
                                   "/dev/loop0 " + dir_.root().string() + " squashfs ro 0 0\n"
                                   "tmpfs " + dir_.root().string() + " tmpfs rw 0 0\n"
                                   "/dev/sdb1 " + (dir_ / "gone").string() + " vfat rw 0 0\n");
    // The file system's label from udev's record of the device, by its numbers.
    dir_.write("sys/class/block/nvme0n1p2/dev", "259:2\n");
    dir_.write("udev/b259:2", "S:disk/by-label/Projects\\x20Archive\nE:ID_FS_LABEL=Projects_Archive\n"
                              "E:ID_FS_LABEL_ENC=Projects\\x20Archive\nE:ID_FS_TYPE=ext4\n");
    const auto report = system::read_hardware_configuration(sources());
    const auto sections = sections_of(report);
    ASSERT_EQ(sections.size(), 2u);  // "系统与主机" (memory) and "存储"
    ASSERT_EQ(sections[1].first, "存储");
    ASSERT_EQ(sections[1].second.size(), 1u);
    EXPECT_EQ(sections[1].second[0].first, "卷 " + mnt.string() + " · Projects Archive");
    EXPECT_TRUE(sections[1].second[0].second.starts_with("ext4 · ")) << sections[1].second[0].second;
    EXPECT_NE(sections[1].second[0].second.find(" · 可用 "), std::string::npos);
}

TEST(HardwareReportUdev, LabelsAndModulesFromUdevRecords) {
    EXPECT_EQ(system::decode_udev_text("My\\x20Disk\\x2f2\\xzz"), "My Disk/2\\xzz");
    EXPECT_TRUE(system::parse_udev_memory_modules("E:MEMORY_DEVICE_0_SIZE=0\nE:MEMORY_DEVICE_X_SIZE=5\n").empty());
    const auto modules = system::parse_udev_memory_modules("E:MEMORY_DEVICE_3_SIZE=17179869184\n"
                                                           "E:MEMORY_DEVICE_3_SPEED_MTS=3200\n"
                                                           "E:MEMORY_DEVICE_3_CONFIGURED_SPEED_MTS=0\n");
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].size_bytes, 17179869184u);
    EXPECT_EQ(modules[0].speed_mts, 3200u);
    EXPECT_EQ(modules[0].locator, "");
}

TEST_F(HardwareReport, FinishingDropsBlankLinesAndSectionsAndFillsTheMemory) {
    SystemHardwareConfiguration collected;
    collected.sampled_at = 5;
    collected.sections = {
        {"A", {{"keep", "1"}, {" ", "blank label"}, {"blank value", " \t"}}},
        {"  ", {{"in a blank section", "x"}}},
        {"B", {{"gone", ""}}},
        {"C", {}},
        {"D", {{"last", "2"}}},
    };
    collected.error = "kept";
    const auto report = system::finish_hardware_configuration(collected, system::SystemRoots{dir_ / "proc", dir_ / "sys"}, 77);
    EXPECT_EQ(sections_of(report), (std::vector<std::pair<std::string, Lines>>{{"A", {{"keep", "1"}}}, {"D", {{"last", "2"}}}}));
    EXPECT_EQ(report.memory_total_mib, 16384u);  // from MemTotal when the collector gave 0
    EXPECT_EQ(report.sampled_at, 77u);
    EXPECT_EQ(report.error, "kept");

    collected.memory_total_mib = 3;
    EXPECT_EQ(system::finish_hardware_configuration(collected, {dir_ / "proc", dir_ / "sys"}, 1).memory_total_mib, 3u);

    const auto failed = system::finish_hardware_configuration(std::unexpected(std::string("读取失败")), {dir_ / "none", dir_ / "none"}, 8);
    EXPECT_TRUE(failed.sections.empty());
    EXPECT_TRUE(failed.gpus.empty());
    EXPECT_EQ(failed.memory_total_mib, 0u);
    EXPECT_EQ(failed.error, "读取失败");
}

TEST_F(HardwareReport, CommandAnswersTheReportOrTheTaskFailureRecord) {
    test::CommandRunner runner(&system::register_commands);
    {
        system::ScopedSourcesForTest<system::HardwareSources> scoped([this] { return sources(); });
        const auto answer = runner.call("system_hardware_configuration", json::object());
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto value = nlohmann::json::parse(answer.text);
        EXPECT_EQ(value.at("memoryTotalMiB"), 16384);
        EXPECT_EQ(value.at("gpus"), nlohmann::json::array());
        EXPECT_EQ(value.at("error"), "");
        EXPECT_NE(answer.text.find(R"(,"sections":[{"title":"系统与主机","items":[{"label":"操作系统",)"), std::string::npos)
            << answer.text;
    }
    {
        system::ScopedSourcesForTest<system::HardwareSources> scoped(
            []() -> system::HardwareSources { throw std::runtime_error("no tree"); });
        const auto answer = runner.call("system_hardware_configuration", json::object());
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto value = nlohmann::json::parse(answer.text);
        EXPECT_EQ(value.at("error"), "硬件配置读取线程异常：no tree");
        EXPECT_EQ(value.at("sections"), nlohmann::json::array());
        EXPECT_EQ(value.at("memoryTotalMiB"), 0);
    }
}

}  // namespace
