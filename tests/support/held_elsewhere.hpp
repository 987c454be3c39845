// Holds a process-wide guard on another thread until it goes away, for tests of callers that
// must not wait for it.
#pragma once

#include <future>
#include <thread>

namespace vantorel::test {

template <class Guard>
class HeldElsewhere {
public:
    explicit HeldElsewhere(Guard& guard) {
        std::promise<void> taken;
        auto taken_future = taken.get_future();
        thread_ = std::thread([&guard, &taken, release = release_.get_future()]() mutable {
            auto lock = guard.lock_ignoring_poison();
            taken.set_value();
            release.wait();
        });
        taken_future.wait();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;
    ~HeldElsewhere() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::thread thread_;
};

}  // namespace vantorel::test
