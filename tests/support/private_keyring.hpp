// A Secret Service of one test's own: a private bus with gnome-keyring-daemon on it, its login
// keyring made and unlocked with a password the test gives, its files in a scratch folder.
//
//   PrivateKeyring keyring;      // DBUS_SESSION_BUS_ADDRESS names its bus until it goes
//   ... store, look up ...
//
// A process keeps its first session bus connection, so a test that uses one runs in a process of
// its own and calls platform::forget_secret_service() before the keyring goes.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret_store.hpp"
#include "support/config_sandbox.hpp"
#include "support/private_dbus.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace vantorel::test {

class PrivateKeyring {
public:
    PrivateKeyring() {
        for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directories(scratch_ / sub);
        std::filesystem::permissions(scratch_ / "run", std::filesystem::perms::owner_all);
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                     "HOME=" + (scratch_ / "home").string(),
                                     "XDG_DATA_HOME=" + (scratch_ / "data").string(),
                                     "XDG_RUNTIME_DIR=" + (scratch_ / "run").string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2];
        if (::pipe(in) != 0) throw std::runtime_error("keyring: pipe failed");
        const std::string program = "/usr/bin/gnome-keyring-daemon";
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--foreground"),
                                const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addclose(&actions, in[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        const std::string log = (scratch_ / "keyring.log").string();
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        if (spawned != 0) {
            ::close(in[1]);
            throw std::runtime_error("keyring: cannot start " + program);
        }
        // The login keyring's password, then the end of input.
        const std::string password = "vantorel-test-keyring";
        (void)!::write(in[1], password.data(), password.size());
        ::close(in[1]);
        if (!wait_for_service()) {
            stop();
            throw std::runtime_error("keyring: the Secret Service did not appear: " + ScratchDir::read(log));
        }
        env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    }
    ~PrivateKeyring() {
        stop();
    }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return bus_.address(); }

private:
    // Until the daemon owns org.freedesktop.secrets (at most 30 s).
    bool wait_for_service() const {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            g_clear_error(&error);
            return false;
        }
        bool owned = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!owned && std::chrono::steady_clock::now() < deadline) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, nullptr);
            if (reply != nullptr) {
                gboolean has = FALSE;
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
                owned = has;
            }
            if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        g_object_unref(connection);
        return owned;
    }

    void stop() { stop_service(pid_); }

    ScratchDir scratch_;
    PrivateBus bus_;
    ScopedEnv env_;
    pid_t pid_ = 0;
};

}  // namespace vantorel::test
