#include "dcc/dcc_states.hpp"

#include <utility>

namespace vantorel::dcc {

GuardedLock& extraction_cache_lock() {
    static GuardedLock lock;
    return lock;
}

GuardedLock& blender_library_job_lock() {
    static GuardedLock lock;
    return lock;
}

std::atomic<std::uint64_t>& drag_generation() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

std::string BridgeSessionToken::set_once(std::string token) {
    std::lock_guard lock(mutex_);
    if (!token_) token_ = std::move(token);
    return *token_;
}

std::optional<std::string> BridgeSessionToken::get() const {
    std::lock_guard lock(mutex_);
    return token_;
}

BridgeSessionToken& bridge_session_token() {
    static BridgeSessionToken token;
    return token;
}

}  // namespace vantorel::dcc
