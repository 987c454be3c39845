// Stand-ins for the input-method frameworks on a private bus (support/private_dbus.hpp):
//
//   FakeFcitx5: org.fcitx.Fcitx5 /controller, org.fcitx.Fcitx.Controller1 with State() (1 English,
//     2 Chinese), Activate(), Deactivate() and CurrentInputMethod() ("pinyin" while Chinese is on,
//     else "keyboard-us").
//   FakeIbus: org.freedesktop.IBus /org/freedesktop/IBus with GetGlobalEngine() (an engine
//     description whose name is the engine) and SetGlobalEngine(s).
//
// The state can be changed behind the guard's back (a lone Shift tap) with set_*.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "support/fake_bus_service.hpp"

namespace vantorel::test {

class FakeFcitx5 {
public:
    explicit FakeFcitx5(const std::string& address, int state = 2)
        : state_(state), service_(address, "org.fcitx.Fcitx5", "/controller", introspection,
                                  [this](const FakeBusService::Call& call) { return answer(call); }) {}

    int state() const { return state_.load(); }
    void set_state(int state) { state_.store(state); }
    std::vector<std::string> methods() const { return service_.methods(); }
    // How often a method was called.
    std::size_t count(const std::string& method) const {
        std::size_t n = 0;
        for (const auto& m : methods()) n += m == method;
        return n;
    }

private:
    static constexpr const char* introspection = R"(<node>
  <interface name="org.fcitx.Fcitx.Controller1">
    <method name="State"><arg type="i" direction="out"/></method>
    <method name="Activate"/>
    <method name="Deactivate"/>
    <method name="CurrentInputMethod"><arg type="s" direction="out"/></method>
  </interface>
</node>)";

    FakeBusService::Reply answer(const FakeBusService::Call& call) {
        if (call.method == "State") return FakeBusService::Reply::of(g_variant_new("(i)", state_.load()));
        if (call.method == "Activate") state_.store(2);
        if (call.method == "Deactivate") state_.store(1);
        if (call.method == "CurrentInputMethod")
            return FakeBusService::Reply::of(g_variant_new("(s)", state_.load() == 2 ? "pinyin" : "keyboard-us"));
        return FakeBusService::Reply::of(nullptr);
    }

    std::atomic<int> state_;
    FakeBusService service_;  // last: serves once the state exists
};

class FakeIbus {
public:
    explicit FakeIbus(const std::string& address, std::string engine = "libpinyin")
        : engine_(std::move(engine)), service_(address, "org.freedesktop.IBus", "/org/freedesktop/IBus", introspection,
                                               [this](const FakeBusService::Call& call) { return answer(call); }) {}

    std::string engine() const {
        std::lock_guard lock(mutex_);
        return engine_;
    }
    void set_engine(std::string engine) {
        std::lock_guard lock(mutex_);
        engine_ = std::move(engine);
    }
    std::vector<FakeBusService::Call> calls() const { return service_.calls(); }

private:
    static constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.IBus">
    <method name="GetGlobalEngine"><arg type="v" direction="out"/></method>
    <method name="SetGlobalEngine"><arg type="s" direction="in"/></method>
  </interface>
</node>)";

    FakeBusService::Reply answer(const FakeBusService::Call& call) {
        std::lock_guard lock(mutex_);
        if (call.method == "GetGlobalEngine") {
            GVariant* attachments = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
            GVariant* description =
                g_variant_new("(s@a{sv}sss)", "IBusEngineDesc", attachments, engine_.c_str(), "long name", "description");
            return FakeBusService::Reply::of(g_variant_new("(v)", description));
        }
        // "('xkb:us::eng',)"
        const auto open = call.arguments.find('\'');
        const auto close = call.arguments.rfind('\'');
        if (open != std::string::npos && close > open) engine_ = call.arguments.substr(open + 1, close - open - 1);
        return FakeBusService::Reply::of(nullptr);
    }

    mutable std::mutex mutex_;
    std::string engine_;
    FakeBusService service_;
};

}  // namespace vantorel::test
