#include "platform/child_reaper.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/errno_text.hpp"
#include "platform/process_launch.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::platform {

namespace {

class ChildReaper {
public:
    static ChildReaper& instance() {
        static ChildReaper reaper;
        return reaper;
    }

    ChildReaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~ChildReaper() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        if (thread_.joinable()) thread_.join();
    }

    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    void watch(TrackedProcess process, std::string name) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        children_.push_back(Child{std::move(process), std::move(name)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        else wake();
    }

private:
    struct Child {
        TrackedProcess process;
        std::string name;
    };

    void wake() {
        if (!wake_.valid()) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                reap_ended();
                fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
                for (const auto& child : children_) fds.push_back(pollfd{child.process.pidfd(), POLLIN, 0});
            }
            // Without an event descriptor (none could be made) the list is looked at again now and then.
            const int timeout = wake_.valid() ? -1 : 250;
            if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
                fmt::print(stderr, "[Vantorel shell] the child reaper stopped: {}\n", errno_text(errno));
                return;
            }
            std::uint64_t count = 0;
            if (wake_.valid()) (void)!::read(wake_.get(), &count, sizeof count);
        }
    }

    // Under the lock: reaps every child that has ended and forgets it.
    void reap_ended() {
        std::erase_if(children_, [](const Child& child) {
            auto status = try_wait_for_exit(child.process);
            if (!status) {
                // Reaped elsewhere already: nothing is left to wait for.
                return true;
            }
            if (!status->has_value()) return false;
            if (**status != 0) fmt::print(stderr, "[Vantorel shell] {} ended with status {}\n", child.name, **status);
            return true;
        });
    }

    std::mutex mutex_;
    UniqueFd wake_;
    std::vector<Child> children_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

void reap_when_ended(TrackedProcess process, std::string name) {
    ChildReaper::instance().watch(std::move(process), std::move(name));
}

}  // namespace vantorel::platform
