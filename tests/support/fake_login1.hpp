// A stand-in for logind's manager (org.freedesktop.login1 on /org/freedesktop/login1) on a
// private bus, for the shutdown tests: it records ScheduleShutdown and CancelScheduledShutdown and
// answers CancelScheduledShutdown with whether a shutdown was pending, or an error when told to.
// ScopedSystemBus points DBUS_SYSTEM_BUS_ADDRESS at the private bus while it lives.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <optional>
#include <string>

#include "support/fake_bus_service.hpp"

namespace vantorel::test {

class ScopedSystemBus {
public:
    explicit ScopedSystemBus(const std::string& address) {
        if (const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedSystemBus() {
        if (previous_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    ScopedSystemBus(const ScopedSystemBus&) = delete;
    ScopedSystemBus& operator=(const ScopedSystemBus&) = delete;

private:
    std::optional<std::string> previous_;
};

class FakeLogin1 {
public:
    explicit FakeLogin1(const std::string& address)
        : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1", introspection,
                   [this](const FakeBusService::Call& call) { return answer(call); }) {}

    // The next calls answer this D-Bus error (empty name: answer normally again).
    void refuse_with(std::string name, std::string message) {
        std::lock_guard lock(mutex_);
        error_name_ = std::move(name);
        error_message_ = std::move(message);
    }
    bool pending() const { return pending_.load(); }
    // The scheduled time in microseconds since the epoch and its type, of the last ScheduleShutdown.
    std::uint64_t scheduled_usec() const { return usec_.load(); }
    std::vector<std::string> methods() const { return service_.methods(); }
    std::vector<FakeBusService::Call> calls() const { return service_.calls(); }

private:
    static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="ScheduleShutdown">
      <arg type="s" name="type" direction="in"/>
      <arg type="t" name="usec" direction="in"/>
    </method>
    <method name="CancelScheduledShutdown">
      <arg type="b" name="cancelled" direction="out"/>
    </method>
  </interface>
</node>)";

    FakeBusService::Reply answer(const FakeBusService::Call& call) {
        {
            std::lock_guard lock(mutex_);
            if (!error_name_.empty()) return FakeBusService::Reply::error(error_name_, error_message_);
        }
        if (call.method == "ScheduleShutdown") {
            // "('poweroff', 1700000090000000)" or with a "uint64 " type note
            const auto comma = call.arguments.find(", ");
            std::string digits;
            for (char c : call.arguments.substr(comma + 2))
                if (c >= '0' && c <= '9') digits += c;
            usec_.store(digits.empty() ? 0 : std::stoull(digits));
            pending_.store(true);
            return FakeBusService::Reply::of(nullptr);
        }
        return FakeBusService::Reply::of(g_variant_new("(b)", pending_.exchange(false)));
    }

    std::mutex mutex_;
    std::string error_name_;
    std::string error_message_;
    std::atomic<bool> pending_{false};
    std::atomic<std::uint64_t> usec_{0};
    FakeBusService service_;  // last: serves once the members above exist
};

}  // namespace vantorel::test
