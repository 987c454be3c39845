// One running instance per user and application identifier.
//
// The first start binds a Unix socket in a private folder ($XDG_RUNTIME_DIR/<identifier>/, or
// <temporary folder>/<identifier>-<uid>/ when that variable is unset); a later start connects,
// sends its arguments and working folder, waits for the receipt and ends. Simultaneous first
// starts are serialised by a lock file beside the socket; a socket file nobody listens on (a
// crashed instance) is replaced. Only peers of the same user are heard: the running instance drops
// connections from other users, and a later start refuses to talk to an instance of another user.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorel::platform {

// What a later start hands over.
struct InstanceMessage {
    std::vector<std::string> args;  // the program path first
    std::string cwd;
    friend bool operator==(const InstanceMessage&, const InstanceMessage&) = default;
};

// The wire form: a count and length-prefixed byte strings, so that any argument survives.
std::string encode_instance_message(const InstanceMessage& message);
std::expected<InstanceMessage, std::string> decode_instance_message(std::string_view bytes);

// The private folder of `identifier`, created 0700 when missing. Refused when it is a link, not a
// folder, or not owned by this user.
std::expected<std::filesystem::path, std::string> single_instance_folder(std::string_view identifier);

class SingleInstance {
public:
    using Handler = std::function<void(InstanceMessage)>;

    // Becomes the running instance (a guard is returned), or hands `message` to the instance that
    // runs already (null is returned: this start should end with exit code 0).
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(std::string_view identifier,
                                                                              const InstanceMessage& message);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Starts a thread that receives the messages of later starts; `handler` runs on that thread,
    // once per message, after the sender has been answered. Call at most once.
    void serve(Handler handler);

    // Stops receiving, closes the socket and removes its file (only while it is still this
    // instance's). Idempotent; afterwards a new start becomes the running instance.
    void release();

    const std::filesystem::path& socket_path() const { return socket_path_; }

private:
    SingleInstance(std::filesystem::path socket_path, int listen_fd, ino_t inode);
    void serve_loop(const Handler& handler);

    std::filesystem::path socket_path_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    ino_t inode_ = 0;
    std::thread thread_;
    std::atomic<bool> released_{false};
};

}  // namespace vantorel::platform
