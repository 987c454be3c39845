// Starting the program again with the rights of the user who elevated it.
//
// Nothing found through the environment or the search path is ever executed here: the child
// drops to the invoking user and executes the given program path itself.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::platform {

struct InvokingUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user behind an elevated start: PKEXEC_UID (its group from the password entry), else
// SUDO_UID with SUDO_GID. An id that is absent, not a plain decimal number, or 0 means no user.
// `lookup` reads an environment variable (nullptr when unset); `primary_group` gives a user's
// group from the password entry.
std::optional<InvokingUser> invoking_user(const std::function<const char*(const char*)>& lookup,
                                          const std::function<std::optional<gid_t>(uid_t)>& primary_group);

// Forks a child that takes the invoking user (the groups the group database lists for that user
// plus its group, then setgid and setuid; HOME, USER and LOGNAME from that user's password
// entry), changes to the program's folder and executes the program with no other argument. The
// groups and the environment are computed before the fork; the child only makes
// async-signal-safe calls until the exec. Success once the exec has happened; the child is not waited for.
// Fails with a text when no unprivileged user is known or a step of the child fails.
std::expected<void, std::string> launch_as_invoking_user(const std::filesystem::path& program);

// A program started the same way with its arguments, working folder and extra variables.
struct UnprivilegedLaunch {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program's name
    std::optional<std::filesystem::path> working_directory;  // none: the program's folder
    // Set on top of the environment (name, value), replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> environment{};
};

// Answers the started child's process id once the exec has happened; the caller may wait for it
// (waitpid) or leave it.
std::expected<pid_t, std::string> launch_as_invoking_user(const UnprivilegedLaunch& launch);

}  // namespace vantorel::platform
