// A mutex-protected value that remembers when a holder left by an exception.
//
// Such a value is "poisoned": lock(), try_lock() and try_lock_for() then answer without the value,
// and the callers turn that into their own failure text ("… 不可用", "本地资源缓存正在更新") or skip
// their work. Only lock_ignoring_poison() still hands out a poisoned value, for the few readers
// that read through it. A poisoned value is never repaired.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#if defined(__SANITIZE_THREAD__)
#include <thread>
#endif

namespace vantorel {

struct Poisoned {};

// What a lock does besides its mutex: `acquire` runs right after the mutex is taken (a deadline
// of none waits as long as it takes; false gives the mutex back and the lock counts as not
// taken), `release` right before the mutex is given back. Used by the library lock for its
// cross-process file lock.
struct LockHooks {
    bool (*acquire)(std::optional<std::chrono::steady_clock::time_point> deadline) = nullptr;
    void (*release)() = nullptr;
};

template <class T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Guarded& owner, std::unique_lock<std::timed_mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_.store(true);
            if (owner_ && lock_.owns_lock())
                if (const LockHooks* hooks = owner_->hooks_.load(); hooks && hooks->release) hooks->release();
        }

        // True when this guard holds `lock`.
        bool guards(const Guarded& lock) const { return owner_ == &lock && lock_.owns_lock(); }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The value, or Poisoned when an earlier holder ended abnormally.
    std::expected<Lock, Poisoned> lock() {
        std::unique_lock<std::timed_mutex> l(mutex_);
        if (poisoned_.load()) return std::unexpected(Poisoned{});
        while (!run_acquire(std::nullopt)) {
        }
        return Lock(*this, std::move(l));
    }

    // Like lock(), but gives the value even when poisoned (for callers that read through poison).
    Lock lock_ignoring_poison() {
        std::unique_lock<std::timed_mutex> l(mutex_);
        while (!run_acquire(std::nullopt)) {
        }
        return Lock(*this, std::move(l));
    }

    // Tries once, without waiting; empty when another holder has it or it is poisoned.
    std::optional<Lock> try_lock() {
        std::unique_lock<std::timed_mutex> l(mutex_, std::try_to_lock);
        if (!l.owns_lock() || poisoned_.load()) return std::nullopt;
        if (!run_acquire(std::chrono::steady_clock::now())) return std::nullopt;
        return Lock(*this, std::move(l));
    }

    // Waits at most `timeout` for the lock; empty when it stays held or is poisoned.
    template <class Rep, class Period>
    std::optional<Lock> try_lock_for(std::chrono::duration<Rep, Period> timeout) {
        if (poisoned_.load()) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::timed_mutex> l(mutex_, std::defer_lock);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer does not see the timed lock (pthread_mutex_clocklock) and would report
        // the holder's unlock and every access under the lock: the thread sanitizer build polls
        // the plain try-lock instead, which it does see.
        while (!l.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (poisoned_.load()) return std::nullopt;
#else
        if (!l.try_lock_until(deadline) || poisoned_.load()) return std::nullopt;
#endif
        if (!run_acquire(deadline)) return std::nullopt;
        return Lock(*this, std::move(l));
    }

    // Installs what the lock does besides its mutex (see LockHooks); the hooks live for the
    // process. Set once, before the lock is first taken.
    void set_hooks(const LockHooks* hooks) { hooks_.store(hooks); }

    bool is_poisoned() const { return poisoned_.load(); }

    // Test hook: behave as if a holder had ended abnormally.
    void poison_for_test() { poisoned_.store(true); }

private:
    bool run_acquire(std::optional<std::chrono::steady_clock::time_point> deadline) {
        const LockHooks* hooks = hooks_.load();
        return !hooks || !hooks->acquire || hooks->acquire(deadline);
    }

    std::timed_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::atomic<const LockHooks*> hooks_{nullptr};
    T value_{};
};

// A lock that guards no data (process-wide locks such as the library lock).
struct Unit {};
using GuardedLock = Guarded<Unit>;

// A parameter for functions that need their caller to hold the process-wide lock `Which()`:
// only a guard of that lock converts to it, so the requirement is met where the call is written
// instead of being stated in a comment. A guard of another lock ends the program.
template <GuardedLock& (*Which)()>
class Held {
public:
    Held(const GuardedLock::Lock& guard) {  // implicit: the guard is the proof
        if (!guard.guards(Which())) std::terminate();
    }
};

}  // namespace vantorel
