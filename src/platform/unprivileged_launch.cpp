/*
 * Finds the user behind an elevated start and runs a program with that user's identity. The
 * environment names the user, the password and group databases supply home, name and groups, and
 * all of it is turned into plain arrays before the fork. The child then drops its rights, changes
 * folder and executes, while the parent blocks on a close-on-exec pipe: end of file means the exec
 * worked, an errno value means a step failed. Everything after the fork relies on that preparation
 * being complete.
 */
#include "platform/unprivileged_launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/errno_text.hpp"

extern char** environ;

namespace vantorel::platform {
namespace {

// Accepts digits only, so signs, blanks and an empty text give no id. Zero is refused because it
// would mean running as root again.
std::optional<unsigned long> parse_id(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view view(text);
    if (view.empty()) return std::nullopt;
    for (char c : view) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (ec != std::errc{} || end != view.data() + view.size() || value == 0) return std::nullopt;
    // Refuses a number that does not fit uid_t: with a 32-bit uid_t and a 64-bit long, 4294967297
    // would otherwise be cut down to user 1.
    if (value != static_cast<unsigned long>(static_cast<uid_t>(value))) return std::nullopt;
    return value;
}

struct PasswordEntry {
    std::string name;
    std::string home;
    gid_t gid = 0;
};

std::optional<PasswordEntry> password_entry(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no limit to report; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    // The name and home point into the local buffer, so they are copied into strings before it
    // goes away.
    return PasswordEntry{found->pw_name, found->pw_dir ? found->pw_dir : "", found->pw_gid};
}

// The groups initgroups would give `name`: those the group database lists the user in, and `gid`.
std::optional<std::vector<gid_t>> group_list(const std::string& name, gid_t gid) {
    // Starts with room for 64 groups and grows after each refusal. By doubling alone the eighth
    // and last attempt has room for 8192; after that the caller gets no list.
    int capacity = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> groups(static_cast<std::size_t>(capacity));
        int count = capacity;
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        // Too small: count now holds the number needed (older C libraries leave it alone).
        capacity = count > capacity ? count : capacity * 2;
    }
    return std::nullopt;
}

}  // namespace

std::optional<InvokingUser> invoking_user(const std::function<const char*(const char*)>& lookup,
                                          const std::function<std::optional<gid_t>(uid_t)>& primary_group) {
    // Once PKEXEC_UID is set it decides alone: a malformed value or a primary group of 0 ends in
    // no user, without falling back to the sudo variables.
    if (const char* pkexec = lookup("PKEXEC_UID"); pkexec != nullptr) {
        const auto uid = parse_id(pkexec);
        if (!uid) return std::nullopt;
        const auto gid = primary_group(static_cast<uid_t>(*uid));
        if (!gid || *gid == 0) return std::nullopt;
        return InvokingUser{static_cast<uid_t>(*uid), *gid};
    }
    // Both sudo ids go through parse_id, so a group of 0 is refused here as well.
    const auto uid = parse_id(lookup("SUDO_UID"));
    const auto gid = parse_id(lookup("SUDO_GID"));
    if (!uid || !gid) return std::nullopt;
    return InvokingUser{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

std::expected<void, std::string> launch_as_invoking_user(const std::filesystem::path& program) {
    auto started = launch_as_invoking_user(UnprivilegedLaunch{program, {}, std::nullopt});
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
}

std::expected<pid_t, std::string> launch_as_invoking_user(const UnprivilegedLaunch& launch) {
    const std::filesystem::path& program = launch.program;
    const auto user = invoking_user([](const char* name) { return std::getenv(name); },
                                    [](uid_t uid) -> std::optional<gid_t> {
                                        const auto entry = password_entry(uid);
                                        if (!entry) return std::nullopt;
                                        return entry->gid;
                                    });
    if (!user) return std::unexpected(std::string("no unprivileged user is known to restart as"));
    // Needed on the sudo path too, for the name and home; the group stays the one invoking_user
    // chose.
    const auto entry = password_entry(user->uid);
    if (!entry) return std::unexpected(fmt::format("no password entry for user id {}", user->uid));

    // Everything the child needs is prepared before the fork: between fork and exec the child
    // makes only async-signal-safe calls (no group database, no allocation).
    const auto groups = group_list(entry->name, user->gid);
    if (!groups) return std::unexpected(fmt::format("cannot list the groups of user {}", entry->name));
    const gid_t* const group_ids = groups->data();
    const std::size_t group_count = groups->size();
    const std::string program_text = program.string();
    // An explicit folder wins, else /opt/app/tool gives /opt/app. A bare name such as tool has no
    // parent, and the empty text makes the child skip chdir.
    const std::string folder = launch.working_directory ? launch.working_directory->string()
                               : program.has_parent_path() ? program.parent_path().string()
                                                           : std::string();
    const auto replaced = [&launch](std::string_view item) {
        if (item.starts_with("HOME=") || item.starts_with("USER=") || item.starts_with("LOGNAME=")) return true;
        // The equals sign must follow the name directly: LANG replaces LANG=C but leaves
        // LANGUAGE=de, whose fifth character is U.
        for (const auto& [name, value] : launch.environment)
            if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') return true;
        return false;
    };
    std::vector<std::string> env_strings;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view item(*e);
        if (replaced(item)) continue;
        env_strings.emplace_back(item);
    }
    for (const auto& [name, value] : launch.environment) env_strings.push_back(name + "=" + value);
    env_strings.push_back("HOME=" + entry->home);
    env_strings.push_back("USER=" + entry->name);
    env_strings.push_back("LOGNAME=" + entry->name);
    // Pointers are taken only after the last string is added, since growing env_strings could move
    // the strings and leave them dangling. The closing null ends the array for execve.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argument_strings{program_text};
    argument_strings.insert(argument_strings.end(), launch.arguments.begin(), launch.arguments.end());
    // argument_strings is complete here for the same reason, with the program path as argument
    // zero.
    std::vector<char*> argv;
    for (auto& s : argument_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    // O_CLOEXEC closes the child's write end when the exec succeeds, which the parent sees as end
    // of file. A failed exec leaves it open for the report.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first because the close calls may overwrite errno.
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(errno_text(error));
    }
    if (child == 0) {
        ::close(report[0]);
        int error = 0;
        // The order matters: setgroups and setgid need the privileges that setuid gives up, so the
        // user id changes last. chdir comes after it, so the folder is entered with the user's own
        // rights.
        if (::setgroups(group_count, group_ids) != 0 || ::setgid(user->gid) != 0 ||
            ::setuid(user->uid) != 0 || (!folder.empty() && ::chdir(folder.c_str()) != 0)) {
            error = errno;
        } else {
            ::execve(program_text.c_str(), argv.data(), envp.data());
            error = errno;
        }
        // The errno value travels as a raw int, which a pipe takes in one piece. _exit then leaves
        // without running the exit handlers or flushing the stdio buffers copied from the parent.
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    // Waits until the child has executed or reported. The parent's own write end had to be closed
    // before this, or end of file would never arrive.
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    const int read_error = errno;
    ::close(report[0]);
    if (got == 0) return child;  // the pipe closed on exec
    if (got != static_cast<ssize_t>(sizeof error)) return std::unexpected(errno_text(read_error));
    // The child has reported a failure and is exiting, so it is reaped here and leaves no zombie;
    // the caller gets no process id for it.
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::unexpected(errno_text(error));
}

}  // namespace vantorel::platform
