// A private D-Bus message bus for one test, and a stand-in file manager on it.
//
//   PrivateBus bus;                                   // dbus-daemon on a socket in a scratch folder
//   FakeFileManager files(bus.address());             // owns org.freedesktop.FileManager1
//   ... call ShowItems on bus.address() ...
//   files.calls()  ->  {{{"file:///a%20b"}, ""}}
//
// Without a folder of service files nothing is started on demand: a name nobody owns answers
// ServiceUnknown at once. Both objects stop what they started when they go.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_bus_service.hpp"
#include "support/scratch_dir.hpp"

extern char** environ;

namespace vantorel::test {

// Ends a service a test started (SIGTERM) and reaps it; the id is cleared.
inline void stop_service(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

class PrivateBus {
public:
    // `services`: a folder of bus service files the bus may start services from (none by default).
    explicit PrivateBus(const std::filesystem::path& services = {}) {
        const auto config = scratch_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + scratch_.root().string() + R"(</listen>
  <auth>EXTERNAL</auth>)" + (services.empty() ? std::string() : "\n  <servicedir>" + services.string() + "</servicedir>") + R"(
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("private bus: pipe failed");
        const std::string program = "/usr/bin/dbus-daemon";
        const std::string config_arg = "--config-file=" + config.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(config_arg.c_str()),
                                const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const std::string log = (scratch_ / "bus.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("private bus: cannot start " + program);
        }
        // The daemon prints its address once it listens.
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(out[0]);
        if (address_.empty()) {
            stop();
            throw std::runtime_error("private bus: dbus-daemon printed no address: " + ScratchDir::read(log));
        }
    }
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    void stop() { stop_service(pid_); }

    ScratchDir scratch_;
    pid_t pid_ = 0;
    std::string address_;
};

// Owns org.freedesktop.FileManager1 on the bus and records every ShowItems call (URIs and
// start-up id). It answers success, a D-Bus error, or nothing at all until it goes.
class FakeFileManager {
public:
    enum class Reply { Success, Error, Never };
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
        friend bool operator==(const Call&, const Call&) = default;
    };

    explicit FakeFileManager(const std::string& address, Reply reply = Reply::Success)
        : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", introspection,
                   [reply](const FakeBusService::Call& call) {
                       switch (reply) {
                           case Reply::Success: return FakeBusService::Reply::of(nullptr);
                           case Reply::Error:
                               return FakeBusService::Reply::error("org.freedesktop.DBus.Error.Failed", "cannot show the items");
                           case Reply::Never: break;
                       }
                       (void)call;
                       return FakeBusService::Reply::no_answer();
                   }) {}

    std::vector<Call> calls() const {
        std::vector<Call> calls;
        for (const auto& call : service_.calls()) {
            GVariant* arguments = g_variant_parse(G_VARIANT_TYPE("(ass)"), call.arguments.c_str(), nullptr, nullptr, nullptr);
            if (arguments == nullptr) continue;
            gchar** uris = nullptr;
            const gchar* startup_id = nullptr;
            g_variant_get(arguments, "(^as&s)", &uris, &startup_id);
            Call parsed;
            for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) parsed.uris.emplace_back(*u);
            parsed.startup_id = startup_id;
            g_strfreev(uris);
            g_variant_unref(arguments);
            calls.push_back(std::move(parsed));
        }
        return calls;
    }

private:
    static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)";

    FakeBusService service_;
};

}  // namespace vantorel::test
