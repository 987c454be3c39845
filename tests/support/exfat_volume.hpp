// A real exFAT volume for one test: a small image formatted by mkfs.exfat, attached to a loop
// device and mounted through exfat-fuse in a temporary folder; unmounted, detached and removed at
// the end. exFAT has no hard links and refuses RENAME_NOREPLACE, as the external drives artists
// keep their libraries on. `unavailable()` names why the volume could not be made (no loop devices,
// no FUSE, not root), for the test to skip with.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/scratch_dir.hpp"

namespace vantorel::test {

class ExfatVolume {
public:
    ExfatVolume() {
        const auto image = scratch_ / "volume.img";
        std::filesystem::create_directories(mount_point());
        {
            std::ofstream out(image, std::ios::binary);
            out.seekp(32 * 1024 * 1024 - 1);
            out.put('\0');
        }
        if (run("mkfs.exfat '" + image.string() + "'") != 0) {
            why_ = "mkfs.exfat is missing or failed";
            return;
        }
        std::string device;
        if (run("losetup --find --show '" + image.string() + "'", &device) != 0 || device.empty()) {
            why_ = "losetup could not attach a loop device (none on this machine, or not root)";
            return;
        }
        device_ = device;
        if (run("mount.exfat-fuse -o noatime '" + device_ + "' '" + mount_point().string() + "'") != 0) {
            why_ = "mount.exfat-fuse could not mount the loop device (no FUSE?)";
            return;
        }
        mounted_ = true;
    }
    ~ExfatVolume() {
        if (mounted_) {
            // The FUSE daemon may still hold the last write for a moment: retry for up to 30 s.
            for (int i = 0; i < 300 && run("fusermount -u '" + mount_point().string() + "'") != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!device_.empty()) {
            for (int i = 0; i < 300 && run("losetup -d '" + device_ + "'") != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ExfatVolume(const ExfatVolume&) = delete;
    ExfatVolume& operator=(const ExfatVolume&) = delete;

    // Empty when the volume is mounted.
    const std::string& unavailable() const { return why_; }
    std::filesystem::path mount_point() const { return scratch_ / "mnt"; }

private:
    static int run(const std::string& command, std::string* out = nullptr) {
        FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) return -1;
        std::string text;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
        const int status = ::pclose(pipe);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (out) *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ScratchDir scratch_;
    std::string device_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace vantorel::test
