#include "platform/gtk/x11_display_modes.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

namespace vantorel::platform::gtk {

std::vector<OutputMode> x11_current_output_modes() {
    std::vector<OutputMode> modes;
    // A connection of its own: the report runs on the blocking pool, never on GTK's thread.
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
    if (!display) return modes;
    int event_base = 0;
    int error_base = 0;
    if (!XRRQueryExtension(display.get(), &event_base, &error_base)) return modes;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display.get(), DefaultRootWindow(display.get()));
    if (resources == nullptr) return modes;
    for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo* output = XRRGetOutputInfo(display.get(), resources, resources->outputs[i]);
        if (output == nullptr) continue;
        XRRCrtcInfo* crtc = output->crtc != 0 ? XRRGetCrtcInfo(display.get(), resources, output->crtc) : nullptr;
        if (crtc != nullptr && crtc->mode != 0) {
            for (int m = 0; m < resources->nmode; ++m) {
                const XRRModeInfo& mode = resources->modes[m];
                if (mode.id != crtc->mode) continue;
                double hz = 0.0;
                if (mode.hTotal != 0 && mode.vTotal != 0) {
                    double lines = static_cast<double>(mode.vTotal);
                    if (mode.modeFlags & RR_DoubleScan) lines *= 2;
                    if (mode.modeFlags & RR_Interlace) lines /= 2;
                    hz = static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * lines);
                }
                modes.push_back(OutputMode{std::string(output->name, static_cast<std::size_t>(output->nameLen)),
                                           mode.width, mode.height, hz});
                break;
            }
        }
        if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
        XRRFreeOutputInfo(output);
    }
    XRRFreeScreenResources(resources);
    return modes;
}

}  // namespace vantorel::platform::gtk
