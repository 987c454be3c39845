// The check of one deployed component file against the digest it must have.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "update/check_detail.hpp"

namespace vantorel::update {

// Opens the file without following a link, reads it in 64 KiB blocks and compares its SHA-256
// with `expected_sha256` byte for byte. Every outcome is a state of the record: "verified",
// "untrusted" (digest differs), "updating" (size or modification time changed during the read),
// "missing" (file or a folder of its path not found) or "unreadable" (access denied, a folder, a
// link, any other failure).
CheckDetail check_component_file_state(const std::filesystem::path& path, std::string_view component,
                                       std::string_view file, std::string_view expected_sha256);

// Test seams: `open_error` may fail the open with an error number; `after_read` runs between the
// read and the second look at the file's size and time.
struct ComponentCheckHooks {
    std::function<int(const std::filesystem::path&)> open_error;
    std::function<void(const std::filesystem::path&)> after_read;
};

class ScopedComponentCheckHooks {
public:
    explicit ScopedComponentCheckHooks(ComponentCheckHooks hooks);
    ~ScopedComponentCheckHooks();
    ScopedComponentCheckHooks(const ScopedComponentCheckHooks&) = delete;
    ScopedComponentCheckHooks& operator=(const ScopedComponentCheckHooks&) = delete;

private:
    ComponentCheckHooks hooks_;
    const ComponentCheckHooks* previous_;
};

}  // namespace vantorel::update
