// The limit of four background network tasks running at once (downloads of models, packages,
// updates and resources). A task takes a permit before it starts and gives it back when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vantorel::base {

class NetworkTaskLimiter;

// One of the four slots. Giving the permit back (release() or destruction) frees its slot and
// wakes one waiting task; a permit is given back once.
class NetworkTaskPermit {
public:
    NetworkTaskPermit(NetworkTaskPermit&& other) noexcept;
    NetworkTaskPermit& operator=(NetworkTaskPermit&& other) noexcept;
    NetworkTaskPermit(const NetworkTaskPermit&) = delete;
    NetworkTaskPermit& operator=(const NetworkTaskPermit&) = delete;
    ~NetworkTaskPermit();

    void release() noexcept;

private:
    friend class NetworkTaskLimiter;
    explicit NetworkTaskPermit(NetworkTaskLimiter* owner) : owner_(owner) {}
    NetworkTaskLimiter* owner_;
};

class NetworkTaskLimiter {
public:
    static constexpr std::uint32_t slot_count = 4;

    NetworkTaskLimiter() = default;
    // `before_wait` runs (under the limiter's mutex) each time a taker is about to wait for a
    // free slot; tests use it to know that a taker is waiting.
    explicit NetworkTaskLimiter(std::function<void()> before_wait) : before_wait_(std::move(before_wait)) {}
    NetworkTaskLimiter(const NetworkTaskLimiter&) = delete;
    NetworkTaskLimiter& operator=(const NetworkTaskLimiter&) = delete;

    // Waits for a free slot; "后台网络任务调度器不可用" when the limiter is poisoned, on taking
    // or after a wait (no slot is taken then).
    std::expected<NetworkTaskPermit, std::string> acquire();
    // Takes a free slot, waiting at most `wait` for one; none when every slot is still in use
    // then, so the taker can look at other things (a stop request) between waits. Fails as
    // acquire() does.
    std::expected<std::optional<NetworkTaskPermit>, std::string> acquire_within(std::chrono::milliseconds wait);

    std::uint32_t slots_in_use();

    // Test hook: behave as if a holder of the mutex had ended abnormally.
    void poison_for_test();

private:
    friend class NetworkTaskPermit;
    void release_slot() noexcept;

    std::mutex mutex_;
    std::condition_variable slot_freed_;
    std::atomic<bool> poisoned_{false};
    std::uint32_t in_use_ = 0;
    std::function<void()> before_wait_;
};

// NetworkTaskLimiter: the process-wide limiter.
NetworkTaskLimiter& network_task_limiter();

// Takes a slot of the process-wide limiter, waiting until one is free.
std::expected<NetworkTaskPermit, std::string> acquire_network_task_slot();

}  // namespace vantorel::base
