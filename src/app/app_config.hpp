// The application configuration: identity, the three windows, the content security policy, the
// asset protocol, the front end's locations, the bundle settings, the front-end permissions and
// the compiled-in front end. Created once, before the application is built, and never changed.
#pragma once

#include <string_view>

#include "base/vendor_site.hpp"
#include "generated/version.hpp"
#include "platform/shell_types.hpp"

namespace vantorel::app {

inline constexpr std::string_view product_name = "Vantorel Manager";
inline constexpr std::string_view main_binary_name = "vantorel-desktop";
inline constexpr std::string_view package_version = program_version;
inline constexpr std::string_view package_description = "Vantorel Manager - Blender 与 3ds Max 资源及插件管理器";
inline constexpr std::string_view package_authors = "Vantorel <support@vantorel.com>";
// The maker's web site: the only remote host pages may reach (bare and with "www.").
inline constexpr std::string_view maker_site_host = base::maker_site_host;

inline constexpr std::string_view main_window_page = "index.html";
inline constexpr std::string_view desktop_icon_window_label = "desktop-icon";
inline constexpr std::string_view drag_hint_window_label = "drag-hint";

// The policy text for every window.
std::string content_security_policy();

// The 16 x 16 RGBA default window icon (1,024 bytes).
platform::Image default_window_icon();

// The configuration around the given table of front-end files.
platform::AppConfig create_app_config(platform::FileTable files);

}  // namespace vantorel::app
