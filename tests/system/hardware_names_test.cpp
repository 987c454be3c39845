#include "system/hardware_names.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"
#include "support/thread_race.hpp"

namespace {

using namespace vantorel::system;
using vantorel::test::ScratchDir;
using vantorel::test::expect_all_same;
using vantorel::test::race8;
namespace fs = std::filesystem;

constexpr const char* pci_ids_fixture =
    "# comment line\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t744c  Navi 31 [Radeon RX 7900 XT/7900 XTX]\n"
    "10de  NVIDIA Corporation\n"
    "\t1b80  GP104 [GeForce GTX 1080]\n"
    "\t\t10de 1b80  subsystem line, not a device\n"
    "\t2684  AD102 [GeForce RTX 4090]\n"
    "1234  Technical Corp.\n"
    "\t1111  QEMU Virtual Video Controller\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

class HardwareNamesFixture : public ::testing::Test {
protected:
    // cardN with a device on `bus` (a link named "subsystem", as sysfs has it), or no device.
    void card(const std::string& name, const std::string& bus, const std::string& vendor = "",
              const std::string& device = "") {
        const fs::path dir = scratch_ / "drm" / name;
        fs::create_directories(dir);
        if (bus.empty()) return;
        fs::create_directories(dir / "device");
        fs::create_directories(scratch_ / "bus" / bus);
        fs::create_directory_symlink(scratch_ / "bus" / bus, dir / "device" / "subsystem");
        if (!vendor.empty()) scratch_.write("drm/" + name + "/device/vendor", vendor + "\n");
        if (!device.empty()) scratch_.write("drm/" + name + "/device/device", device + "\n");
    }

    std::string adapter() { return read_graphics_adapter_name(scratch_ / "drm", pci_ids_); }

    ScratchDir scratch_;
    fs::path pci_ids_ = scratch_.write("pci.ids", pci_ids_fixture);
};

TEST_F(HardwareNamesFixture, TheProcessorNameIsTheTrimmedModelName) {
    const std::pair<std::string, std::string> cases[] = {
        {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Core(TM) i9-13900K \t\n"
         "processor\t: 1\nmodel name\t: second core\n",
         "Intel(R) Core(TM) i9-13900K"},
        {"model name\t: \u3000AMD Ryzen 9 7950X\u3000\n", "AMD Ryzen 9 7950X"},
        {"model name\t:   \n", "处理器"},
        {"model name\n", "处理器"},
        {"processor\t: 0\nmodel\t\t: 85\n", "处理器"},
        {"", "处理器"},
    };
    for (const auto& [cpuinfo, expected] : cases) {
        SCOPED_TRACE(cpuinfo);
        EXPECT_EQ(read_processor_name(scratch_.write("cpuinfo", cpuinfo)), expected);
    }
    EXPECT_EQ(read_processor_name(scratch_ / "no-such-file"), "处理器");
}

TEST_F(HardwareNamesFixture, TheAdapterIsTheFirstCardOnThePciBus) {
    card("card0", "platform");  // a firmware framebuffer: no PCI device
    card("card0-HDMI-A-1", "pci", "0x1002", "0x744c");  // a connector, not a card
    card("card1", "pci", "0x10de", "0x2684");
    card("card2", "pci", "0x1002", "0x744c");
    EXPECT_EQ(adapter(), "NVIDIA Corporation AD102 [GeForce RTX 4090]");
}

TEST_F(HardwareNamesFixture, CardsAreTakenInTheOrderOfTheirNumbers) {
    card("card10", "pci", "0x10de", "0x1b80");
    card("card2", "pci", "0x1002", "0x744c");
    EXPECT_EQ(adapter(), "Advanced Micro Devices, Inc. [AMD/ATI] Navi 31 [Radeon RX 7900 XT/7900 XTX]");
}

TEST_F(HardwareNamesFixture, ACardWhoseIdsAreNotListedIsPassedOver) {
    card("card0", "pci", "0x10de", "0x9999");  // device unknown
    card("card1", "pci", "0xabcd", "0x0001");  // vendor unknown
    card("card2", "pci", "0x1234", "0x1111");
    EXPECT_EQ(adapter(), "Technical Corp. QEMU Virtual Video Controller");
}

TEST_F(HardwareNamesFixture, NoUsableAdapterGivesTheFallback) {
    EXPECT_EQ(adapter(), "显卡");  // no drm folder at all
    card("card0", "platform");
    card("card1", "virtio", "0x1af4", "0x1050");
    card("card2", "pci");  // no id files
    EXPECT_EQ(adapter(), "显卡");
    card("card3", "pci", "0x10de", "0x2684");
    EXPECT_EQ(read_graphics_adapter_name(scratch_ / "drm", scratch_ / "no-pci.ids"), "显卡");
}

TEST_F(HardwareNamesFixture, TheNamesAreReadOnceAndNeverAgain) {
    card("card0", "pci", "0x10de", "0x2684");
    HardwareNameSources sources{scratch_.write("cpuinfo", "model name\t: First CPU\n"), scratch_ / "drm", pci_ids_};
    HardwareNamesOnce names(sources);
    const auto& first = names.get();
    EXPECT_EQ(first.processor, "First CPU");
    EXPECT_EQ(first.graphics_adapter, "NVIDIA Corporation AD102 [GeForce RTX 4090]");

    scratch_.write("cpuinfo", "model name\t: Second CPU\n");
    fs::remove_all(scratch_ / "drm");
    const auto& second = names.get();
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(second.processor, "First CPU");
    EXPECT_EQ(second.graphics_adapter, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
}

TEST(HardwareNames, ThisMachineAlwaysHasTwoNames) {
    const auto& names = hardware_names();
    EXPECT_FALSE(names.processor.empty());
    EXPECT_FALSE(names.graphics_adapter.empty());
    EXPECT_EQ(&names, &hardware_names());
}

TEST(ProcessState, EightThreadsRacingTheHardwareNamesGetOneObject) {
    expect_all_same(race8([] { return static_cast<const void*>(&hardware_names()); }));
}

}  // namespace
