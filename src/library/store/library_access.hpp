// The library migration gate.
//
// LibraryMigrationLock is a reader/writer lock that guards nothing but the right to change the
// library root: the root change holds it exclusively for its whole length, and library work
// enters it shared through try_enter_library_access. Neither side ever waits for it.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>

namespace vantorel::library {

class LibraryMigrationLock {
public:
    // A shared hold; giving it back (destruction) lets a root change start again.
    class SharedHold {
    public:
        SharedHold(SharedHold&& other) noexcept;
        SharedHold& operator=(SharedHold&&) = delete;
        SharedHold(const SharedHold&) = delete;
        ~SharedHold();

    private:
        friend class LibraryMigrationLock;
        explicit SharedHold(LibraryMigrationLock* owner) : owner_(owner) {}
        LibraryMigrationLock* owner_;
    };

    // The exclusive hold of a root change. A holder that leaves by an exception poisons the lock.
    class ExclusiveHold {
    public:
        ExclusiveHold(ExclusiveHold&& other) noexcept;
        ExclusiveHold& operator=(ExclusiveHold&&) = delete;
        ExclusiveHold(const ExclusiveHold&) = delete;
        ~ExclusiveHold();

    private:
        friend class LibraryMigrationLock;
        explicit ExclusiveHold(LibraryMigrationLock* owner);
        LibraryMigrationLock* owner_;
        int exceptions_;
    };

    LibraryMigrationLock() = default;
    LibraryMigrationLock(const LibraryMigrationLock&) = delete;
    LibraryMigrationLock& operator=(const LibraryMigrationLock&) = delete;

    // Without waiting: empty while the lock is held exclusively, or when it is poisoned (a
    // shared hold taken on a poisoned lock is given back before answering).
    std::optional<SharedHold> try_lock_shared();
    // Without waiting: empty while any hold exists, or when the lock is poisoned.
    std::optional<ExclusiveHold> try_lock();

    bool is_poisoned() const { return poisoned_.load(); }
    // Test hook: behave as if an exclusive holder had ended abnormally.
    void poison_for_test() { poisoned_.store(true); }

private:
    std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// LibraryMigrationLock: the process-wide lock. It exists from process start.
LibraryMigrationLock& library_migration_lock();

using LibraryAccessGuard = LibraryMigrationLock::SharedHold;

// A shared hold of the process-wide lock, taken without waiting, or
// "资料目录正在迁移，请完成后重试。" at once while a root change holds it or when it is poisoned.
std::expected<LibraryAccessGuard, std::string> try_enter_library_access();
std::expected<LibraryAccessGuard, std::string> try_enter_library_access(LibraryMigrationLock& lock);

}  // namespace vantorel::library
