// What the application hands the shell before it is built: the single-instance callback, the
// managed states (each type once, in registration order), the setup hook and the handlers of menu
// events, tray events and invocations. A shell builds the application from this and the
// application configuration, then runs it until it ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace vantorel::platform {

struct RunEvent {
    enum class Kind { Exit };
    Kind kind = Kind::Exit;
    int code = 0;
};

// A second start of the program: its arguments and working folder reach the running instance.
using SingleInstanceCallback = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;
// Runs once on the main thread after the windows exist and before any event is handled; its
// error ends the start.
using SetupHook = std::move_only_function<ShellResult<>(AppHandle&)>;
using MenuEventHandler = std::function<void(AppHandle&, const std::string& item_id)>;
using TrayEventHandler = std::function<void(AppHandle&, const TrayEvent&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;

class ShellBuilder {
public:
    using StateAdder = std::function<bool(ManagedStates&)>;

    ShellBuilder& single_instance(SingleInstanceCallback callback) {
        single_instance_ = std::move(callback);
        return *this;
    }

    // Refused when a state of this type is registered already.
    template <class T>
    ShellResult<> manage(std::shared_ptr<T> state) {
        const std::type_index type(typeid(T));
        for (const auto& [known, adder] : states_) {
            if (known == type) return std::unexpected("state " + std::string(type.name()) + " is managed already");
        }
        states_.emplace_back(type, [state = std::move(state)](ManagedStates& all) { return all.manage(state); });
        return {};
    }

    ShellBuilder& setup(SetupHook hook) {
        setup_ = std::move(hook);
        return *this;
    }
    ShellBuilder& on_menu_event(MenuEventHandler handler) {
        menu_handler_ = std::move(handler);
        return *this;
    }
    ShellBuilder& on_tray_event(TrayEventHandler handler) {
        tray_handler_ = std::move(handler);
        return *this;
    }
    ShellBuilder& invoke_handler(InvokeHandler handler) {
        invoke_handler_ = std::move(handler);
        return *this;
    }

    // For the shells.
    SingleInstanceCallback& single_instance_callback() { return single_instance_; }
    const std::vector<std::pair<std::type_index, StateAdder>>& states() const { return states_; }
    SetupHook& setup_hook() { return setup_; }
    MenuEventHandler& menu_handler() { return menu_handler_; }
    TrayEventHandler& tray_handler() { return tray_handler_; }
    InvokeHandler& invoke() { return invoke_handler_; }

private:
    SingleInstanceCallback single_instance_;
    std::vector<std::pair<std::type_index, StateAdder>> states_;
    SetupHook setup_;
    MenuEventHandler menu_handler_;
    TrayEventHandler tray_handler_;
    InvokeHandler invoke_handler_;
};

// The arguments and working folder of this start.
struct StartInfo {
    std::vector<std::string> args;
    std::string cwd;
};

}  // namespace vantorel::platform
