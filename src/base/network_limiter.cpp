#include "base/network_limiter.hpp"

#include <utility>

namespace vantorel::base {

namespace {
constexpr const char* unavailable_message = "后台网络任务调度器不可用";
}

NetworkTaskPermit::NetworkTaskPermit(NetworkTaskPermit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

NetworkTaskPermit& NetworkTaskPermit::operator=(NetworkTaskPermit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

NetworkTaskPermit::~NetworkTaskPermit() { release(); }

void NetworkTaskPermit::release() noexcept {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->release_slot();
}

std::expected<NetworkTaskPermit, std::string> NetworkTaskLimiter::acquire() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(unavailable_message));
    while (in_use_ >= slot_count) {
        if (before_wait_) before_wait_();
        slot_freed_.wait(lock);
        if (poisoned_.load()) return std::unexpected(std::string(unavailable_message));
    }
    ++in_use_;
    return NetworkTaskPermit(this);
}

std::expected<std::optional<NetworkTaskPermit>, std::string> NetworkTaskLimiter::acquire_within(
    std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return std::unexpected(std::string(unavailable_message));
    if (in_use_ >= slot_count) {
        if (before_wait_) before_wait_();
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (in_use_ >= slot_count && !poisoned_.load())
            if (slot_freed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
        if (poisoned_.load()) return std::unexpected(std::string(unavailable_message));
        if (in_use_ >= slot_count) return std::optional<NetworkTaskPermit>();
    }
    ++in_use_;
    return std::optional<NetworkTaskPermit>(NetworkTaskPermit(this));
}

// A slot is always given back, also on a poisoned limiter: skipping the release there would lose
// the slot for good, and four such losses would stop every later download.
void NetworkTaskLimiter::release_slot() noexcept {
    bool poisoned = false;
    {
        std::lock_guard lock(mutex_);
        if (in_use_ > 0) --in_use_;
        poisoned = poisoned_.load();
    }
    // On a poisoned limiter no waiter can ever take a slot: wake them all so each answers its
    // failure instead of waiting for good.
    if (poisoned)
        slot_freed_.notify_all();
    else
        slot_freed_.notify_one();
}

std::uint32_t NetworkTaskLimiter::slots_in_use() {
    std::lock_guard lock(mutex_);
    return in_use_;
}

void NetworkTaskLimiter::poison_for_test() {
    std::lock_guard lock(mutex_);
    poisoned_.store(true);
}

NetworkTaskLimiter& network_task_limiter() {
    static NetworkTaskLimiter limiter;
    return limiter;
}

std::expected<NetworkTaskPermit, std::string> acquire_network_task_slot() { return network_task_limiter().acquire(); }

}  // namespace vantorel::base
