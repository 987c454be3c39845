#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"
namespace vantorel::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view socket_name = "instance.sock";
constexpr std::string_view lock_name = "instance.lock";
// A message larger than this, or with more arguments, is dropped.
constexpr std::size_t max_message_bytes = 1024 * 1024;
constexpr std::uint32_t max_arguments = 4096;
// How long a peer may take to send its message, and a later start to wait for the receipt.
constexpr int receive_timeout_ms = 2000;
constexpr int receipt_timeout_ms = 5000;
// How long a start keeps trying while the instances it reaches end before taking its arguments.
constexpr int handover_limit_ms = 30000;

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

bool take_text(std::string_view& in, std::string& text) {
    std::uint32_t length = 0;
    if (!take_u32(in, length) || in.size() < length) return false;
    text.assign(in.substr(0, length));
    in.remove_prefix(length);
    return true;
}

std::expected<sockaddr_un, std::string> address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return std::unexpected("socket path too long: " + text);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::expected<uid_t, std::string> peer_uid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::unexpected("cannot read the peer's credentials: " + errno_text(errno));
    return credentials.uid;
}

// Waits until `fd` is readable or `timeout_ms` passed; false on a time-out or an error.
bool wait_readable(int fd, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes its side, within the time-out and the size limit.
std::expected<std::string, std::string> receive_all(int fd, int timeout_ms) {
    std::string bytes;
    char buffer[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count())))
            return std::unexpected(std::string("timed out"));
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        if (n == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > max_message_bytes) return std::unexpected(std::string("message too large"));
    }
}

void write_diagnostic(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// What became of a message handed to the instance listening on a connected socket.
enum class Handover {
    // The instance sent its receipt, or did not answer in time (it is busy, and is left alone).
    delivered,
    // The connection ended without a receipt: the instance was ending (its process exits, or it
    // released its claim) when this start reached it.
    instance_gone,
};

// Hands the message to the instance listening on `fd`; the receipt is awaited.
std::expected<Handover, std::string> forward(int fd, const InstanceMessage& message) {
    const auto uid = peer_uid(fd);
    if (!uid) return std::unexpected(uid.error());
    if (*uid != ::geteuid())
        return std::unexpected(fmt::format("the running instance belongs to user {}, not to this user", *uid));
    if (!send_all(fd, encode_instance_message(message)) || ::shutdown(fd, SHUT_WR) != 0) {
        if (errno == EPIPE || errno == ECONNRESET) return Handover::instance_gone;
        return std::unexpected("cannot hand the arguments to the running instance: " + errno_text(errno));
    }
    // The receipt is a single byte. An instance that answers within the time has the message; one
    // that closes the connection first never took it.
    if (!wait_readable(fd, receipt_timeout_ms)) return Handover::delivered;
    char receipt = 0;
    ssize_t n;
    do {
        n = ::recv(fd, &receipt, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? Handover::delivered : Handover::instance_gone;
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(message.args.size()));
    for (const auto& arg : message.args) {
        put_u32(out, static_cast<std::uint32_t>(arg.size()));
        out += arg;
    }
    put_u32(out, static_cast<std::uint32_t>(message.cwd.size()));
    out += message.cwd;
    return out;
}

std::expected<InstanceMessage, std::string> decode_instance_message(std::string_view bytes) {
    const std::string broken = "malformed second-start message";
    InstanceMessage message;
    std::uint32_t count = 0;
    if (!take_u32(bytes, count) || count > max_arguments) return std::unexpected(broken);
    message.args.resize(count);
    for (auto& arg : message.args) {
        if (!take_text(bytes, arg)) return std::unexpected(broken);
    }
    if (!take_text(bytes, message.cwd) || !bytes.empty()) return std::unexpected(broken);
    return message;
}

std::expected<fs::path, std::string> single_instance_folder(std::string_view identifier) {
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
        identifier == "..")
        return std::unexpected("invalid application identifier: " + std::string(identifier));
    fs::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        folder = fs::path(runtime) / std::string(identifier);
    } else {
        std::error_code ec;
        fs::path temp = fs::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        folder = temp / fmt::format("{}-{}", identifier, ::geteuid());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), errno_text(errno)));
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("cannot examine {}: {}", folder.string(), errno_text(errno)));
    if (S_ISLNK(info.st_mode)) return std::unexpected(fmt::format("{} is a link", folder.string()));
    if (!S_ISDIR(info.st_mode)) return std::unexpected(fmt::format("{} is not a folder", folder.string()));
    if (info.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} belongs to user {}, not to this user", folder.string(), info.st_uid));
    return folder;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(std::string_view identifier,
                                                                                   const InstanceMessage& message) {
    const auto folder = single_instance_folder(identifier);
    if (!folder) return std::unexpected(folder.error());
    const fs::path socket_path = *folder / std::string(socket_name);
    const fs::path lock_path = *folder / std::string(lock_name);
    const auto address = address_of(socket_path);
    if (!address) return std::unexpected(address.error());

    // Held until this start has either forwarded or is listening.
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0)
        return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return std::unexpected(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(errno)));
    }

    // An instance that is ending still holds its socket until its process has closed it: a start
    // that reaches it then is not taken, and tries again until the socket is gone or a new
    // instance answers.
    const auto handover_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(handover_limit_ms);
    for (;;) {
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (client.get() < 0) return std::unexpected("cannot create a socket: " + errno_text(errno));
        int rc;
        do {
            rc = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Nobody listens on a leftover socket file: it is replaced. Anything else is a failure.
            if (errno != ECONNREFUSED && errno != ENOENT)
                return std::unexpected(fmt::format("cannot reach {}: {}", socket_path.string(), errno_text(errno)));
            break;
        }
        const auto forwarded = forward(client.get(), message);
        if (!forwarded) return std::unexpected(forwarded.error());
        if (*forwarded == Handover::delivered) return std::unique_ptr<SingleInstance>();
        if (std::chrono::steady_clock::now() > handover_deadline)
            return std::unexpected("the running instance keeps closing the connection without taking the arguments");
        // Whatever answered is on its way out; give it a moment to close its socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(fmt::format("cannot remove {}: {}", socket_path.string(), errno_text(errno)));
    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (server.get() < 0) return std::unexpected("cannot create a socket: " + errno_text(errno));
    if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return std::unexpected(fmt::format("cannot bind {}: {}", socket_path.string(), errno_text(errno)));
    if (::listen(server.get(), 16) != 0)
        return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path.string(), errno_text(errno)));
    struct stat info{};
    if (::stat(socket_path.c_str(), &info) != 0)
        return std::unexpected(fmt::format("cannot examine {}: {}", socket_path.string(), errno_text(errno)));
    return std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, server.release(), info.st_ino));
}

SingleInstance::SingleInstance(fs::path socket_path, int listen_fd, ino_t inode)
    : socket_path_(std::move(socket_path)), listen_fd_(listen_fd), inode_(inode) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::serve(Handler handler) {
    if (released_ || thread_.joinable()) return;
    thread_ = std::thread([this, handler = std::move(handler)] { serve_loop(handler); });
}

void SingleInstance::serve_loop(const Handler& handler) {
    for (;;) {
        if (released_) return;
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (released_ || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        UniqueFd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) continue;
        // Another user's program must not be able to show windows or raise events here.
        const auto uid = peer_uid(peer.get());
        if (!uid || *uid != ::geteuid()) {
            write_diagnostic(uid ? fmt::format("[Vantorel startup] ignored a second start of user {}", *uid)
                                 : "[Vantorel startup] ignored a second start: " + uid.error());
            continue;
        }
        auto bytes = receive_all(peer.get(), receive_timeout_ms);
        if (!bytes) {
            write_diagnostic("[Vantorel startup] ignored a second start: " + bytes.error());
            continue;
        }
        auto message = decode_instance_message(*bytes);
        if (!message) {
            write_diagnostic("[Vantorel startup] ignored a second start: " + message.error());
            continue;
        }
        (void)send_all(peer.get(), "1");  // a second start that stopped waiting for it needs no receipt
        peer.reset();
        if (handler) handler(std::move(*message));
    }
}

void SingleInstance::release() {
    if (released_.exchange(true)) return;
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        // An eventfd write fails only when the counter would overflow, which one stop never does.
        (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    // The file goes only while it is still the one this instance bound.
    struct stat info{};
    if (::lstat(socket_path_.c_str(), &info) == 0 && info.st_ino == inode_ && S_ISSOCK(info.st_mode))
        ::unlink(socket_path_.c_str());
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (thread_.joinable()) return;
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
}

}  // namespace vantorel::platform
