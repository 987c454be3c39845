#include "platform/gtk/x11_desktop.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace vantorel::platform::gtk {

namespace {

std::mutex name_mutex;
std::string& display_name() {
    static std::string name;
    return name;
}

// One connection per thread, closed with the thread.
class ThreadDisplay {
public:
    ~ThreadDisplay() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Display* get() {
        if (display_ == nullptr && !tried_) {
            tried_ = true;
            std::string name;
            {
                std::lock_guard lock(name_mutex);
                name = display_name();
            }
            display_ = XOpenDisplay(name.empty() ? nullptr : name.c_str());
        }
        return display_;
    }

private:
    Display* display_ = nullptr;
    bool tried_ = false;
};

Display* thread_display() {
    thread_local ThreadDisplay display;
    return display.get();
}

// A second connection of the thread, over XCB, for queries about other programs' windows: a window
// that disappears while it is read answers an error reply here instead of ending the process.
class ThreadConnection {
public:
    ~ThreadConnection() {
        if (connection_ != nullptr) xcb_disconnect(connection_);
    }
    xcb_connection_t* get() {
        if (connection_ == nullptr && !tried_) {
            tried_ = true;
            std::string name;
            {
                std::lock_guard lock(name_mutex);
                name = display_name();
            }
            connection_ = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_);
            if (xcb_connection_has_error(connection_)) {
                xcb_disconnect(connection_);
                connection_ = nullptr;
            }
        }
        return connection_;
    }
    int screen() const { return screen_; }

private:
    xcb_connection_t* connection_ = nullptr;
    int screen_ = 0;
    bool tried_ = false;
};

ThreadConnection& thread_connection() {
    thread_local ThreadConnection connection;
    return connection;
}

template <class T>
struct Reply {
    T* reply = nullptr;
    ~Reply() { std::free(reply); }
};

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> r{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
    return r.reply != nullptr ? r.reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The property's items as bytes; empty when absent, of another type, or the window is gone.
std::string read_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> r{
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 1 << 20), nullptr)};
    if (r.reply == nullptr || r.reply->type != type) return {};
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.reply));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(r.reply)));
}

std::vector<std::uint32_t> read_cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    const std::string bytes = read_property(c, w, property, type);
    std::vector<std::uint32_t> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);  // an empty vector has no data
    return out;
}

}  // namespace

void set_x11_display_name(std::string name) {
    std::lock_guard lock(name_mutex);
    display_name() = std::move(name);
}

std::optional<PointerState> query_pointer() {
    Display* d = thread_display();
    if (d == nullptr) return std::nullopt;
    ::Window root_return = 0, child_return = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child_return, &root_x, &root_y, &win_x, &win_y, &mask))
        return std::nullopt;
    return PointerState{PhysicalPosition{root_x, root_y}, (mask & Button1Mask) != 0};
}

ShellResult<std::vector<TopLevelWindow>> list_top_level_windows() {
    auto& tc = thread_connection();
    xcb_connection_t* c = tc.get();
    if (c == nullptr) return std::unexpected(std::string("cannot connect to the X server"));
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < tc.screen() && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return std::unexpected(std::string("the X server has no such screen"));
    const xcb_window_t root = screens.data->root;

    // Bottom to top, as both sources give them.
    std::vector<xcb_window_t> stack;
    for (const auto w : read_cardinals(c, root, atom(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW))
        stack.push_back(w);
    if (stack.empty()) {
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)};
        if (tree.reply == nullptr) return std::unexpected(std::string("cannot list the windows of the X server"));
        const xcb_window_t* children = xcb_query_tree_children(tree.reply);
        stack.assign(children, children + xcb_query_tree_children_length(tree.reply));
    }
    const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    const xcb_atom_t net_wm_pid = atom(c, "_NET_WM_PID");
    std::vector<TopLevelWindow> out;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        TopLevelWindow w;
        w.id = *it;
        w.title = read_property(c, *it, net_wm_name, utf8);
        if (w.title.empty()) w.title = read_property(c, *it, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
        const auto pid = read_cardinals(c, *it, net_wm_pid, XCB_ATOM_CARDINAL);
        if (!pid.empty()) w.process_id = pid.front();
        Reply<xcb_get_window_attributes_reply_t> attributes{
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *it), nullptr)};
        if (attributes.reply == nullptr) continue;  // gone meanwhile
        w.visible = attributes.reply->map_state == XCB_MAP_STATE_VIEWABLE;
        out.push_back(std::move(w));
    }
    return out;
}

ShellResult<> show_window_without_activating(std::uint64_t window) {
    xcb_connection_t* c = thread_connection().get();
    if (c == nullptr) return std::unexpected(std::string("cannot connect to the X server"));
    const auto w = static_cast<xcb_window_t>(window);
    // A user time of 0 asks the window manager not to give the window the focus when it maps.
    const std::uint32_t user_time = 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, "_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL, 32, 1,
                        &user_time);
    xcb_map_window(c, w);
    if (xcb_flush(c) <= 0) return std::unexpected(std::string("cannot reach the X server"));
    return {};
}

ShellResult<> place_window_on_top(std::uint64_t window, Rect rect) {
    xcb_connection_t* c = thread_connection().get();
    if (c == nullptr) return std::unexpected(std::string("cannot connect to the X server"));
    const std::uint32_t values[] = {static_cast<std::uint32_t>(rect.x), static_cast<std::uint32_t>(rect.y),
                                    rect.width, rect.height, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, static_cast<xcb_window_t>(window),
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                             XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    if (xcb_flush(c) <= 0) return std::unexpected(std::string("cannot reach the X server"));
    return {};
}

std::optional<std::uint32_t> foreground_process_id() {
    const auto active = active_window();
    if (!active || active->process_id == 0) return std::nullopt;
    return active->process_id;
}

std::optional<ActiveWindow> active_window() {
    auto& tc = thread_connection();
    xcb_connection_t* c = tc.get();
    if (c == nullptr) return std::nullopt;
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < tc.screen() && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return std::nullopt;
    const auto active = read_cardinals(c, screens.data->root, atom(c, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (active.empty() || active.front() == XCB_WINDOW_NONE) return std::nullopt;
    return ActiveWindow{active.front(), window_process_id(active.front()).value_or(0)};
}

std::optional<std::uint32_t> window_process_id(std::uint32_t window) {
    xcb_connection_t* c = thread_connection().get();
    if (c == nullptr) return std::nullopt;
    const auto pid = read_cardinals(c, window, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL);
    if (pid.empty() || pid.front() == 0) return std::nullopt;
    return pid.front();
}

bool window_exists(std::uint32_t window) {
    xcb_connection_t* c = thread_connection().get();
    if (c == nullptr) return false;
    Reply<xcb_get_window_attributes_reply_t> r{
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr)};
    return r.reply != nullptr;
}

std::optional<KeyboardGroups> keyboard_groups() {
    Display* d = thread_display();
    if (d == nullptr) return std::nullopt;
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return std::nullopt;
    KeyboardGroups groups;
    XkbDescPtr desc = XkbAllocKeyboard();
    if (desc == nullptr) return std::nullopt;
    desc->device_spec = XkbUseCoreKbd;
    if (XkbGetNames(d, XkbGroupNamesMask, desc) == Success && desc->names != nullptr) {
        for (int i = 0; i < XkbNumKbdGroups && desc->names->groups[i] != None; ++i) {
            char* name = XGetAtomName(d, desc->names->groups[i]);
            groups.names.emplace_back(name != nullptr ? name : "");
            if (name != nullptr) XFree(name);
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) groups.current = state.group;

    // "_XKB_RULES_NAMES": rules, model, layouts, variants and options, each ended by a zero byte.
    if (xcb_connection_t* c = thread_connection().get()) {
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < thread_connection().screen() && screens.rem > 0; ++i) xcb_screen_next(&screens);
        if (screens.rem > 0) {
            const std::string names = read_property(c, screens.data->root, atom(c, "_XKB_RULES_NAMES"), XCB_ATOM_STRING);
            std::vector<std::string_view> fields;
            for (std::size_t start = 0; start <= names.size() && fields.size() < 3;) {
                const std::size_t end = std::min(names.find('\0', start), names.size());
                fields.push_back(std::string_view(names).substr(start, end - start));
                start = end + 1;
            }
            if (fields.size() == 3) {
                for (std::size_t start = 0; start <= fields[2].size();) {
                    const std::size_t end = std::min(fields[2].find(',', start), fields[2].size());
                    groups.layouts.emplace_back(fields[2].substr(start, end - start));
                    start = end + 1;
                }
            }
        }
    }
    groups.layouts.resize(groups.names.size());
    return groups;
}

bool lock_keyboard_group(unsigned group) {
    Display* d = thread_display();
    if (d == nullptr) return false;
    const bool locked = XkbLockGroup(d, XkbUseCoreKbd, group) == True;
    XFlush(d);
    return locked;
}

namespace {

constexpr std::uint32_t keysym_num_lock = 0xFF7F;
constexpr std::uint16_t x11_lock_mask = 1 << 1;

xcb_window_t root_window(xcb_connection_t* c, int screen) {
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && screens.rem > 0; ++i) xcb_screen_next(&screens);
    return screens.rem > 0 ? screens.data->root : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
}

// The keycodes that produce the keysym (in any column of the keyboard mapping).
std::vector<xcb_keycode_t> keycodes_of(xcb_connection_t* c, std::uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> r{xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr)};
    std::vector<xcb_keycode_t> out;
    if (r.reply == nullptr) return out;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.reply);
    const int per = r.reply->keysyms_per_keycode;
    for (int k = 0; k < count; ++k) {
        for (int j = 0; j < per; ++j) {
            if (syms[k * per + j] == keysym) {
                out.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + k));
                break;
            }
        }
    }
    return out;
}

// The modifier mask that Num Lock sets; Mod2 when the mapping does not say.
std::uint16_t num_lock_mask(xcb_connection_t* c) {
    const auto num_lock = keycodes_of(c, keysym_num_lock);
    Reply<xcb_get_modifier_mapping_reply_t> r{xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr)};
    if (r.reply != nullptr && !num_lock.empty()) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.reply);
        const int per = r.reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod) {
            for (int j = 0; j < per; ++j) {
                if (std::find(num_lock.begin(), num_lock.end(), codes[mod * per + j]) != num_lock.end())
                    return static_cast<std::uint16_t>(1 << mod);
            }
        }
    }
    return 1 << 4;
}

}  // namespace

bool keysym_held(std::uint32_t keysym) {
    xcb_connection_t* c = thread_connection().get();
    if (c == nullptr) return false;
    const auto codes = keycodes_of(c, keysym);
    Reply<xcb_query_keymap_reply_t> r{xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)};
    if (r.reply == nullptr) return false;
    return std::any_of(codes.begin(), codes.end(),
                       [&](xcb_keycode_t code) { return (r.reply->keys[code / 8] & (1 << (code % 8))) != 0; });
}

bool pointer_button_held(unsigned button) {
    auto& tc = thread_connection();
    xcb_connection_t* c = tc.get();
    if (c == nullptr || button < 1 || button > 5) return false;
    Reply<xcb_query_pointer_reply_t> r{xcb_query_pointer_reply(c, xcb_query_pointer(c, root_window(c, tc.screen())), nullptr)};
    return r.reply != nullptr && (r.reply->mask & (XCB_BUTTON_MASK_1 << (button - 1))) != 0;
}

namespace {

// Hands each event of the connection to `handle` until the connection breaks or `stop` is
// requested; the stop is seen within `stop_check_ms`.
void for_each_event_until_stopped(xcb_connection_t* c, const std::stop_token& stop,
                                  const std::function<void(xcb_generic_event_t*)>& handle) {
    constexpr int stop_check_ms = 100;
    const int fd = xcb_get_file_descriptor(c);
    while (!stop.stop_requested() && xcb_connection_has_error(c) == 0) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            handle(event);
            std::free(event);
        }
        if (xcb_connection_has_error(c) != 0) return;
        pollfd entry{fd, POLLIN, 0};
        (void)::poll(&entry, 1, stop_check_ms);
    }
}

}  // namespace

void run_key_grab_loop(const std::vector<KeyGrab>& grabs, const std::function<bool(std::uint32_t keysym)>& swallow,
                       const std::stop_token& stop) {
    auto& tc = thread_connection();
    xcb_connection_t* c = tc.get();
    if (c == nullptr) return;
    const xcb_window_t root = root_window(c, tc.screen());
    const std::uint16_t num_lock = num_lock_mask(c);
    const std::uint16_t extras[] = {0, x11_lock_mask, num_lock, static_cast<std::uint16_t>(x11_lock_mask | num_lock)};
    std::vector<std::pair<xcb_keycode_t, std::uint32_t>> grabbed;  // keycode, keysym
    for (const KeyGrab& grab : grabs) {
        for (const xcb_keycode_t code : keycodes_of(c, grab.keysym)) {
            for (const std::uint16_t extra : extras) {
                // The pointer goes on; the keyboard freezes until the press is answered.
                const auto cookie = xcb_grab_key_checked(c, 1, root, static_cast<std::uint16_t>(grab.modifiers | extra), code,
                                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
                if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) std::free(error);
            }
            grabbed.emplace_back(code, grab.keysym);
        }
    }
    xcb_flush(c);
    for_each_event_until_stopped(c, stop, [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return;
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
        const auto it = std::find_if(grabbed.begin(), grabbed.end(), [&](const auto& g) { return g.first == press->detail; });
        const bool discard = it != grabbed.end() && swallow(it->second);
        xcb_allow_events(c, discard ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, press->time);
        xcb_flush(c);
    });
    if (xcb_connection_has_error(c) != 0) return;
    for (const auto& [code, keysym] : grabbed) xcb_ungrab_key(c, code, root, XCB_MOD_MASK_ANY);
    xcb_flush(c);
}

void run_active_window_watch(const std::function<void(std::uint32_t window)>& changed, const std::stop_token& stop) {
    auto& tc = thread_connection();
    xcb_connection_t* c = tc.get();
    if (c == nullptr) return;
    const xcb_window_t root = root_window(c, tc.screen());
    const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    for_each_event_until_stopped(c, stop, [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->atom != active) return;
        const auto window = read_cardinals(c, root, active, XCB_ATOM_WINDOW);
        if (!window.empty() && window.front() != XCB_WINDOW_NONE) changed(window.front());
    });
}

}  // namespace vantorel::platform::gtk
