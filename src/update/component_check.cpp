#include "update/component_check.hpp"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"

namespace vantorel::update {

namespace {

std::atomic<const ComponentCheckHooks*> active_hooks{nullptr};

void set_failure(CheckDetail& detail, int error_number) {
    if (error_number == ENOENT || error_number == ENOTDIR) {
        detail.state = "missing";
        detail.reason = "file_missing";
    } else if (error_number == EACCES || error_number == EPERM) {
        detail.state = "unreadable";
        detail.reason = "access_denied_or_in_use";
    } else {
        detail.state = "unreadable";
        detail.reason = "read_failed";
    }
}

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The state and digest; `detail` starts as unreadable / read_failed.
void check_into(CheckDetail& detail, const std::filesystem::path& path, std::string_view expected_sha256) {
    const auto* hooks = active_hooks.load();
    if (hooks && hooks->open_error) {
        if (const int injected = hooks->open_error(path); injected != 0) return set_failure(detail, injected);
    }
    // A link is refused at the open (ELOOP), so it ends as read_failed; a FIFO in the component's
    // place must not block the open (and with it the component lock).
    auto file = base::open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!file) return set_failure(detail, file.error().value());
    struct stat before {};
    if (::fstat(file->get(), &before) != 0) return set_failure(detail, errno);
    if (!S_ISREG(before.st_mode)) return;  // not a regular file: read_failed

    auto digest = base::fd_sha256_hex(file->get());
    if (!digest) return set_failure(detail, digest.error().value());
    if (hooks && hooks->after_read) hooks->after_read(path);

    struct stat after {};
    if (::stat(path.c_str(), &after) != 0) return set_failure(detail, errno);
    detail.actual_sha256 = *digest;
    if (!same_stamp(before, after)) {
        detail.state = "updating";
        detail.reason = "file_changed_during_read";
    } else if (*digest == expected_sha256) {
        detail.state = "verified";
        detail.reason = "hash_verified";
    } else {
        detail.state = "untrusted";
        detail.reason = "hash_mismatch";
    }
}

}  // namespace

CheckDetail check_component_file_state(const std::filesystem::path& path, std::string_view component,
                                       std::string_view file, std::string_view expected_sha256) {
    CheckDetail detail;
    detail.component = component;
    detail.file = file;
    detail.state = "unreadable";
    detail.reason = "read_failed";
    detail.expected_sha256 = std::string(expected_sha256);
    check_into(detail, path, expected_sha256);
    detail.confirmed = detail.state == "verified";
    return detail;
}

ScopedComponentCheckHooks::ScopedComponentCheckHooks(ComponentCheckHooks hooks)
    : hooks_(std::move(hooks)), previous_(active_hooks.exchange(&hooks_)) {}

ScopedComponentCheckHooks::~ScopedComponentCheckHooks() { active_hooks.store(previous_); }

}  // namespace vantorel::update
