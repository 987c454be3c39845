#include "system/system_readers.hpp"

#include <gtest/gtest.h>

#include "support/scratch_dir.hpp"

namespace {

using namespace vantorel;

TEST(SystemReaders, PhysicalMemoryFromMeminfo) {
    const struct {
        const char* label;
        const char* meminfo;  // nullptr: no file
        std::uint64_t used, total;
    } cases[] = {
        {"used is total minus available", "MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:   4000 kB\n",
         12000u * 1024, 16000u * 1024},
        {"available above total", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 0, 100u * 1024},
        {"no available line", "MemTotal: 100 kB\nMemFree: 50 kB\n", 0, 0},
        {"no total line", "MemAvailable: 100 kB\n", 0, 0},
        {"not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\n", 0, 0},
        {"a longer key is another key", "MemTotalX: 5 kB\nMemTotal: 8 kB\nMemAvailable: 2 kB\n", 6u * 1024, 8u * 1024},
        {"saturating", "MemTotal: 18446744073709551615 kB\nMemAvailable: 0 kB\n", UINT64_MAX, UINT64_MAX},
        {"no file", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        test::ScratchDir dir;
        if (c.meminfo) dir.write("proc/meminfo", c.meminfo);
        const auto usage = system::physical_memory_usage(system::SystemRoots{dir / "proc", dir / "sys"});
        EXPECT_EQ(usage.used_bytes, c.used) << c.label;
        EXPECT_EQ(usage.total_bytes, c.total) << c.label;
    }
}

TEST(SystemReaders, ThisMachineHasMemory) {
    const auto usage = system::physical_memory_usage();
    EXPECT_GT(usage.total_bytes, 0u);
    EXPECT_LE(usage.used_bytes, usage.total_bytes);
}

}  // namespace
