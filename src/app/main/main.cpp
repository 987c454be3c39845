#include "app/program_entry.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/webkit_probe.hpp"
#include "platform/gtk/x11_display_modes.hpp"
#include "platform/gtk/x11_idle.hpp"
#include "platform/gtk/x11_input_method.hpp"
#include "platform/display_modes.hpp"
#include "platform/input_method.hpp"
#include "platform/input_method_framework.hpp"
#include "platform/shell_runner.hpp"
#include "system/system_activity.hpp"
#include "system/webview_runtime.hpp"

int main(int argc, char** argv) {
    // The web-view runtime is asked for its version only through this probe, and only when a
    // switch wants it.
    vantorel::system::install_webview_runtime_probe(&vantorel::platform::probe_webkit_runtime_version);
    // The activity sample reads the time since the last input from the X server.
    vantorel::system::set_last_input_reader(&vantorel::platform::gtk::x11_seconds_since_input);
    // The hardware report reads the current display modes from the X server's RandR.
    vantorel::platform::install_display_mode_reader(&vantorel::platform::gtk::x11_current_output_modes);
    // The input-method guard keeps the input-method framework that answers (fcitx5, then IBus) in
    // English, and switches the X server's XKB groups where none does.
    vantorel::platform::install_input_method_platform(vantorel::platform::make_framework_input_method_platform(
        vantorel::platform::gtk::make_x11_input_method_platform()));
    // The windows, tray and shortcuts of the desktop program run on GTK and WebKitGTK.
    vantorel::platform::install_shell_runner(&vantorel::platform::gtk::run_gtk_application);
    return vantorel::app::program_entry(argc, argv);
}
