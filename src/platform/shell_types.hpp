// Value types of the web-view shell: geometry, monitors, window events, menus, tray, global
// shortcuts and the application configuration the builder takes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel::platform {

// ---------------------------------------------------------------------------------------------
// Geometry. Positions and rectangles are physical pixels of the virtual screen.

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A size handed to the shell: logical pixels are multiplied by the window's scale factor.
struct WindowSize {
    enum class Unit { Logical, Physical };
    Unit unit = Unit::Logical;
    double width = 0;
    double height = 0;
    static WindowSize logical(double w, double h) { return {Unit::Logical, w, h}; }
    static WindowSize physical(double w, double h) { return {Unit::Physical, w, h}; }
};

struct Monitor {
    std::string name;
    Rect rect;       // physical
    Rect work_area;  // the rectangle minus panels and task bars, physical
    double scale = 1.0;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// ---------------------------------------------------------------------------------------------
// Window events.

struct WindowEvent {
    enum class Kind { Resized, Moved, Focused, CloseRequested, MoveResizeEnded, FileDrop, Destroyed };
    Kind kind = Kind::Resized;
    PhysicalSize size;              // Resized
    PhysicalPosition position;      // Moved; FileDrop (drop point)
    bool focused = false;           // Focused
    std::vector<std::string> paths; // FileDrop

    // CloseRequested: keeps the window open.
    void prevent_close() const { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    mutable bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;

// ---------------------------------------------------------------------------------------------
// Menus and the tray.

struct MenuItem {
    enum class Kind { Text, Check, Separator };
    Kind kind = Kind::Text;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // Check only

    static MenuItem item(std::string id, std::string text, bool enabled = true) {
        return {Kind::Text, std::move(id), std::move(text), enabled, false};
    }
    static MenuItem check(std::string id, std::string text, bool enabled, bool checked) {
        return {Kind::Check, std::move(id), std::move(text), enabled, checked};
    }
    static MenuItem separator() { return {Kind::Separator, {}, {}, true, false}; }
    friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// A built menu: a flat list, no submenus.
struct Menu {
    std::vector<MenuItem> items;
    friend bool operator==(const Menu&, const Menu&) = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
    friend bool operator==(const Image&, const Image&) = default;
};

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::optional<Image> icon;
    Menu menu;
    bool menu_on_left_click = true;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    MouseButton button = MouseButton::Left;  // Click, DoubleClick
    ButtonState state = ButtonState::Up;     // Click
    PhysicalPosition position;
    friend bool operator==(const TrayEvent&, const TrayEvent&) = default;
};

// ---------------------------------------------------------------------------------------------
// Global shortcuts: a modifier set and a W3C KeyboardEvent.code value ("KeyA", "Period", ...).

struct Hotkey {
    bool ctrl = false;
    bool alt = false;
    bool shift = false;
    std::string code;
    friend bool operator==(const Hotkey&, const Hotkey&) = default;
    friend auto operator<=>(const Hotkey&, const Hotkey&) = default;
};

enum class ShortcutState { Pressed, Released };

// ---------------------------------------------------------------------------------------------
// Other desktop services.

struct TopLevelWindow {
    std::uint64_t id = 0;
    std::string title;
    std::uint32_t process_id = 0;
    bool visible = false;
    friend bool operator==(const TopLevelWindow&, const TopLevelWindow&) = default;
};

// ---------------------------------------------------------------------------------------------
// The application configuration.

// One compiled-in front-end file: its request path, media type and Brotli-compressed content.
struct EmbeddedFile {
    std::string_view path;
    std::string_view media_type;
    std::span<const std::uint8_t> compressed;
};

using FileTable = std::span<const EmbeddedFile>;

enum class WindowTheme { System, Dark, Light };

struct WindowConfig {
    std::string label;
    std::string url;  // page, relative to the front end's root
    std::string title;
    double width = 0;   // logical
    double height = 0;  // logical
    bool center = false;
    bool focus = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool shadow = true;
    Rgba background;
    WindowTheme theme = WindowTheme::System;
    bool visible = false;
    bool decorations = false;
    bool resizable = false;
    bool fullscreen = false;
    bool maximized = false;
    bool file_drop = true;
    bool devtools = false;
    // None of the windows declares these.
    std::optional<PhysicalPosition> position;
    std::optional<WindowSize> min_size;
    std::optional<WindowSize> max_size;
    std::optional<std::string> parent;
    std::optional<std::string> user_agent;
    std::optional<std::string> data_directory;
    std::optional<std::string> browser_arguments;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
};

// Front-end permissions: which windows get which permission sets.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct AppConfig {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::string authors;
    Image window_icon;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_allow_list;
    std::string dev_url;
    std::string frontend_dist;
    BundleConfig bundle;
    std::vector<Capability> capabilities;
    FileTable files;
};

// ---------------------------------------------------------------------------------------------
// File pickers.

// One entry of a file picker's type list: its shown name and its patterns ("*.png").
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
    bool operator==(const FileFilter&) const = default;
};

// A picker that could not be shown or failed: the platform's numeric code beside its text.
struct PickerFailure {
    std::int64_t code = 0;
    std::string message;
    bool operator==(const PickerFailure&) const = default;
};

// The code of a picker the shell cannot show at all (no such picker, no main loop).
inline constexpr std::int64_t picker_unavailable_code = 1;

template <class T>
using PickerResult = std::expected<T, PickerFailure>;

// A file-name pattern ("*.mat") in a form that matches whatever the case of its letters, for
// pickers that compare patterns exactly: each ASCII letter outside a bracket expression becomes
// a bracket of both cases ("*.[mM][aA][tT]"); everything else stays as it is.
std::string case_insensitive_pattern(std::string_view pattern);

// What a save-file picker shows.
struct SaveFileRequest {
    std::string title;
    std::vector<FileFilter> filters;
    std::string default_extension;  // added to a chosen name without one (no leading dot)
    bool confirm_overwrite = true;  // the picker asks before an existing file is chosen
    std::string proposed_name;      // the file name filled in at first
    bool operator==(const SaveFileRequest&) const = default;
};

}  // namespace vantorel::platform
