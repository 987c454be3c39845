/*
 * Hands out shared and exclusive holds on the right to change the library root, each given back by
 * its destructor. Library work enters through try_enter_library_access, which turns a refused hold
 * into the user's message. Once an exception has ended an exclusive hold, both kinds are refused.
 */
#include "library/store/library_access.hpp"

#include <exception>
#include <utility>

namespace vantorel::library {

// Emptying the source leaves one owner, so the mutex is unlocked once.
LibraryMigrationLock::SharedHold::SharedHold(SharedHold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

LibraryMigrationLock::SharedHold::~SharedHold() {
    if (owner_) owner_->mutex_.unlock_shared();
}

LibraryMigrationLock::ExclusiveHold::ExclusiveHold(LibraryMigrationLock* owner)
    : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

LibraryMigrationLock::ExclusiveHold::ExclusiveHold(ExclusiveHold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}

LibraryMigrationLock::ExclusiveHold::~ExclusiveHold() {
    if (!owner_) return;
    // Comparing with the count from construction ignores exceptions already in flight then: a hold
    // made during unwinding starts at 1 and poisons only at 2. The flag is set before the unlock,
    // so the next holder sees it.
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    owner_->mutex_.unlock();
}

std::optional<LibraryMigrationLock::SharedHold> LibraryMigrationLock::try_lock_shared() {
    if (!mutex_.try_lock_shared()) return std::nullopt;
    SharedHold hold(this);
    if (poisoned_.load()) return std::nullopt;  // `hold` gives the shared hold back here
    return hold;
}

std::optional<LibraryMigrationLock::ExclusiveHold> LibraryMigrationLock::try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
        mutex_.unlock();
        return std::nullopt;
    }
    return ExclusiveHold(this);
}

namespace {
// Constant-initialised: it exists from process start, before any code runs, not on first use.
constinit LibraryMigrationLock process_migration_lock;
}  // namespace

LibraryMigrationLock& library_migration_lock() { return process_migration_lock; }

std::expected<LibraryAccessGuard, std::string> try_enter_library_access(LibraryMigrationLock& lock) {
    if (auto hold = lock.try_lock_shared()) return std::move(*hold);
    return std::unexpected(std::string("资料目录正在迁移，请完成后重试。"));
}

std::expected<LibraryAccessGuard, std::string> try_enter_library_access() {
    return try_enter_library_access(library_migration_lock());
}

}  // namespace vantorel::library
