// The result of checking one deployed component file against its expected digest.
#pragma once

#include <optional>
#include <string>

namespace vantorel {

struct CheckDetail {
    std::string component;  // display name of the component, from the caller
    std::string file;       // the file's label: a relative path with forward slashes
    std::string state;      // verified, untrusted, updating, missing or unreadable
    std::string reason;
    bool confirmed = false;  // exactly when state is "verified"
    std::optional<std::string> expected_sha256;
    // 64 lower-case hex digits; present only when the file was read to its end.
    std::optional<std::string> actual_sha256;
    std::optional<std::string> context_sha256;
    std::optional<std::string> official_version;
};

}  // namespace vantorel
