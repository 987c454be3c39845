// The input-method backend of the desktop program on X11: the "layouts" are the XKB groups of the
// core keyboard, switched system-wide with a group lock, so a posted layout request is that lock.
// There are no input contexts. The keyboard hook is a set of synchronous passive key grabs on the
// root window (Shift with Ctrl or Alt, Space with Ctrl or Super), the foreground hook a watch of
// _NET_ACTIVE_WINDOW; each runs on its hook thread's own connection. Without a display it reports
// no layouts and no foreground window, and its hook threads idle.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/input_method.hpp"

namespace vantorel::platform::gtk {

// The Windows language id of an XKB layout name: us 0x0409, gb 0x0809, au 0x0C09, the other
// English layouts 0x1009, cn 0x0804, tw 0x0404, hk 0x0C04, jp 0x0411, kr 0x0412, de 0x0407,
// fr 0x040C, it 0x0410, es 0x040A, ru 0x0419, 0 for every other name.
std::uint16_t xkb_layout_language_id(std::string_view layout);

// The handle of a group: the group index + 1 in bits 16-31, the language id in the low 16 bits.
std::uint64_t xkb_group_handle(unsigned group, std::string_view layout);

std::shared_ptr<InputMethodPlatform> make_x11_input_method_platform();

}  // namespace vantorel::platform::gtk
