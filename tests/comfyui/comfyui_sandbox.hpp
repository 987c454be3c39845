// A scratch folder for the ComfyUI tests, with PATH pointed at an empty folder (so that no
// Python of the machine is found) and a settings file path inside it; both restored at the end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/comfyui_trees.hpp"
#include "support/config_sandbox.hpp"
#include "support/eventually.hpp"
#include "support/loopback_port.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::test {

class ComfyUiSandbox {
public:
    ComfyUiSandbox() {
        std::filesystem::create_directories(dir_ / "empty-path");
        env_.set("PATH", (dir_ / "empty-path").string());
    }

    const ScratchDir& dir() const { return dir_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return dir_ / relative; }
    ScopedEnv& env() { return env_; }
    std::filesystem::path settings_path() const { return dir_ / "config" / "comfyui.json"; }

    void write_settings(const std::string& text) const { write_text(settings_path(), text); }
    void write_settings(const std::filesystem::path& root, std::uint16_t port) const {
        write_settings(nlohmann::json{{"version", 1}, {"rootDirectory", root.string()}, {"port", port}}.dump());
    }

private:
    ScratchDir dir_;
    ScopedEnv env_;
};

// A plain TCP listener on 127.0.0.1 that answers nothing, held while the object lives.
class PlainListener {
public:
    // On the given port, or on a free one when 0. valid() tells whether it could listen.
    // `reuse_address` as servers set it (ComfyUI's among them), which their connections keep.
    explicit PlainListener(std::uint16_t port = 0, bool reuse_address = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = reuse_address ? 1 : 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 4) == 0 &&
                     ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        port_ = ntohs(address.sin_port);
    }
    ~PlainListener() { close(); }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    bool valid() const { return listening_; }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Stops listening now.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool listening_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace vantorel::test
