// A file descriptor that is closed when its owner goes away.
#pragma once

#include <expected>
#include <system_error>
#include <utility>

namespace vantorel::platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, ignoring a failing close.
    void reset();
    // Closes now; a failing close answers its error.
    std::expected<void, std::error_code> close();

private:
    int fd_ = -1;
};

}  // namespace vantorel::platform
