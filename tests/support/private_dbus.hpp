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

// Serves one object under one well-known name on a bus, on a thread of its own with its own main
// context, so that the test's thread stays free. The vtable's callbacks run on that thread;
// `before_end` runs there too, once the loop has stopped and before the connection closes.
class BusService {
public:
    struct Offer {
        std::string address;
        std::string name;
        std::string path;
        const char* introspection = nullptr;
        const GDBusInterfaceVTable* vtable = nullptr;
        gpointer data = nullptr;
        std::function<void()> before_end{};
    };

    explicit BusService(Offer offer) : offer_(std::move(offer)) {
        std::promise<std::string> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, ready = std::move(ready)]() mutable { serve(ready); });
        const std::string failure = started.get();
        if (!failure.empty()) {
            thread_.join();
            throw std::runtime_error(offer_.name + ": " + failure);
        }
    }
    ~BusService() {
        // Queued on the service's context, so it also ends a loop that has not started running yet.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

private:
    void serve(std::promise<std::string>& ready) {
        GMainContext* context = context_ = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            offer_.address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = connection ? g_dbus_node_info_new_for_xml(offer_.introspection, &error) : nullptr;
        const guint registration = node ? g_dbus_connection_register_object(connection, offer_.path.c_str(),
                                                                            node->interfaces[0], offer_.vtable,
                                                                            offer_.data, nullptr, &error)
                                        : 0;
        bool owned = false;
        if (registration != 0) {
            GVariant* answer = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", offer_.name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
            if (answer != nullptr) {
                guint32 result = 0;
                g_variant_get(answer, "(u)", &result);
                owned = result == 1;  // primary owner
                g_variant_unref(answer);
            }
        }
        std::string failure;
        if (!owned) failure = error != nullptr ? error->message : "the name is taken";
        g_clear_error(&error);
        ready.set_value(failure);
        if (owned) g_main_loop_run(loop_);

        if (offer_.before_end) offer_.before_end();
        if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Let the last callbacks of the connection run before the context goes.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    Offer offer_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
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
