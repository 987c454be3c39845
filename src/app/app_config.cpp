/*
 * Assembles the configuration the platform layer starts the program from: identity, window icon,
 * three windows, content policy and permissions. create_app_config is the entry and calls the
 * other functions. Each window begins as the hidden, frameless base that window() returns, and its
 * own block then fills in the settings that differ. The file table passes through unchanged.
 */
#include "app/app_config.hpp"

#include <fmt/format.h>

#include "app/app_identity.hpp"

namespace vantorel::app {

namespace {

#ifdef NDEBUG
// NDEBUG also switches off the standard assert, so the developer tools are available in just those
// builds where asserts are active.
constexpr bool development_build = false;
#else
constexpr bool development_build = true;
#endif

// Sets what the three windows share. Focus, transparency, stacking, taskbar, buttons, shadow,
// background and theme are left to the caller. As visible is false, a window has to be shown
// explicitly later.
platform::WindowConfig window(std::string label, std::string page, double width, double height) {
    platform::WindowConfig w;
    w.label = std::move(label);
    w.url = std::move(page);
    w.title = std::string(product_name);
    w.width = width;
    w.height = height;
    w.visible = false;
    w.decorations = false;
    w.resizable = false;
    w.fullscreen = false;
    w.maximized = false;
    w.file_drop = true;
    w.devtools = development_build;
    return w;
}

// A small icon in the window-less style of the desktop icon: a filled disc on transparency.
constexpr std::uint8_t icon_mask[16] = {0x00, 0x07, 0x1f, 0x3f, 0x3f, 0x7f, 0x7f, 0x7f,
                                        0x7f, 0x7f, 0x7f, 0x3f, 0x3f, 0x1f, 0x07, 0x00};

}  // namespace

std::string content_security_policy() {
    const std::string_view h = maker_site_host;
    // The adjacent literals join into one string, so each directive but the last needs its closing
    // "; ". {0} is the site host, and a literal brace would have to be doubled. The site may be
    // connected to and supply images, but not media or scripts; inline styles are allowed, inline
    // scripts are not.
    return fmt::format(
        "default-src 'self'; "
        "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* ws://localhost:* https://{0} https://www.{0}; "
        "img-src 'self' asset: http://asset.localhost https://asset.localhost data: https://{0} https://www.{0}; "
        "media-src 'self' asset: http://asset.localhost https://asset.localhost; "
        "style-src 'self' 'unsafe-inline'; "
        "script-src 'self'",
        h);
}

platform::Image default_window_icon() {
    // Zero bytes mean alpha 0, so pixels the loop skips stay transparent.
    platform::Image icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
    for (unsigned y = 0; y < 16; ++y) {
        for (unsigned x = 0; x < 16; ++x) {
            // The mask holds the left half of each row; the right half mirrors it.
            const unsigned column = x < 8 ? x : 15 - x;
            // The highest bit is the leftmost column. For x = 10 the mirrored column is 15 - 10 =
            // 5, so bit 7 - 5 = 2 is tested, the same bit as for x = 5.
            if (!((icon_mask[y] >> (7 - column)) & 1)) continue;
            // Four bytes per pixel, row by row: x = 3, y = 2 starts at byte (2 * 16 + 3) * 4 =
            // 140.
            std::uint8_t* px = &icon.rgba[(y * 16 + x) * 4];
            px[0] = 0x2d;
            px[1] = 0x6c;
            px[2] = 0xdf;
            px[3] = 0xff;
        }
    }
    return icon;
}

platform::AppConfig create_app_config(platform::FileTable files) {
    using platform::Rgba;
    using platform::WindowTheme;
    platform::AppConfig c;
    c.product_name = std::string(product_name);
    c.main_binary_name = std::string(main_binary_name);
    c.version = std::string(package_version);
    c.identifier = std::string(application_identifier());
    c.description = std::string(package_description);
    c.authors = std::string(package_authors);
    c.window_icon = default_window_icon();

    auto main = window("main", std::string(main_window_page), 1200, 720);
    main.center = true;
    main.focus = true;
    main.transparent = false;
    main.always_on_top = false;
    main.skip_taskbar = false;
    main.maximizable = main.minimizable = main.closable = true;
    main.shadow = true;
    // Opaque, in keeping with transparent = false; the two small windows pair transparent = true
    // with alpha 0.
    main.background = Rgba{0x15, 0x17, 0x1a, 255};
    main.theme = WindowTheme::Dark;

    auto icon = window(std::string(desktop_icon_window_label), "icon.html", 64, 64);
    icon.center = false;
    icon.focus = true;
    icon.transparent = true;
    icon.always_on_top = true;
    icon.skip_taskbar = true;
    icon.maximizable = icon.minimizable = icon.closable = false;
    icon.shadow = false;
    icon.background = Rgba{0, 0, 0, 0};
    icon.theme = WindowTheme::System;

    auto hint = window(std::string(drag_hint_window_label), "drag-hint.html", 280, 140);
    hint.center = false;
    // Apart from its page and size, this is the one setting in which the hint differs from the
    // icon window: it does not ask for the focus.
    hint.focus = false;
    hint.transparent = true;
    hint.always_on_top = true;
    hint.skip_taskbar = true;
    hint.maximizable = hint.minimizable = hint.closable = false;
    hint.shadow = false;
    hint.background = Rgba{0, 0, 0, 0};
    hint.theme = WindowTheme::System;

    c.windows = {std::move(main), std::move(icon), std::move(hint)};
    c.content_security_policy = content_security_policy();
    c.asset_protocol_enabled = true;
    // Starts empty because the library folder is opened at run time, through
    // allow_library_assets_in_scope.
    c.asset_protocol_allow_list = {};
    c.dev_url = "http://localhost:1420/";
    c.frontend_dist = "../dist";
    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.bundle.external_binaries = {"binaries/vantorel-updater"};
    // The list names the windows by label, so a window added above is covered only once its label
    // is added here too.
    c.capabilities = {platform::Capability{
        "default",
        {"main", std::string(desktop_icon_window_label), std::string(drag_hint_window_label)},
        {"core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
         "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default"}}};
    c.files = files;
    return c;
}

}  // namespace vantorel::app
