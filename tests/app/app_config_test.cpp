// The application configuration and the compiled-in front end.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/frontend_assets.hpp"
#include "platform/headless/headless_shell.hpp"

namespace app_config_test {
namespace {

using namespace vantorel::platform;
namespace app = vantorel::app;
namespace fs = std::filesystem;

// The front end as the build assembled it (the pages, the bridge and the built scripts and styles).
const fs::path frontend_dir = VANTOREL_FRONTEND_BUILD_DIR;

// Binary mode keeps line endings as they are on disk, because the callers compare byte for byte. A
// file that cannot be opened reads as an empty string, so a wrong path shows up as a mismatch
// rather than an exception.
std::string read_source(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppConfig, Identity) {
    const auto c = app::create_app_config({});
    EXPECT_EQ(c.product_name, "Vantorel Manager");
    EXPECT_EQ(c.main_binary_name, "vantorel-desktop");
    EXPECT_EQ(c.version, "0.2.13");
    EXPECT_EQ(c.identifier, "app.vantorel.desktop");
    EXPECT_EQ(c.description, "Vantorel Manager - Blender 与 3ds Max 资源及插件管理器");
    // The size counts UTF-8 bytes, not characters: 36 ASCII bytes plus nine Chinese characters of
    // three bytes make 63. A source file saved in another encoding would change this number.
    EXPECT_EQ(c.description.size(), 63u);
    EXPECT_FALSE(c.authors.empty());
    EXPECT_EQ(c.window_icon.width, 16u);
    EXPECT_EQ(c.window_icon.height, 16u);
    // Four bytes per pixel: 16 * 16 * 4 = 1024.
    EXPECT_EQ(c.window_icon.rgba.size(), 1024u);
    EXPECT_EQ(c.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.frontend_dist, "../dist");
    EXPECT_TRUE(c.asset_protocol_enabled);
    EXPECT_TRUE(c.asset_protocol_allow_list.empty());
    EXPECT_EQ(c.bundle.icons.size(), 5u);
    for (const auto& icon : c.bundle.icons) EXPECT_TRUE(icon.starts_with("icons/")) << icon;
    EXPECT_EQ(c.bundle.external_binaries, std::vector<std::string>{"binaries/vantorel-updater"});
}

TEST(AppConfig, WindowTableCellByCell) {
    // One row per window, holding just the settings that differ between them. The single buttons
    // flag is compared with maximizable, minimizable and closable, so these three have to change
    // together or get columns of their own.
    struct Row {
        const char* label;
        const char* page;
        double w, h;
        bool center, focus, transparent, on_top, skip_taskbar, buttons, shadow;
        Rgba background;
        WindowTheme theme;
    };
    // Rows are matched to the configuration by index, so they must stand in the same order as the
    // configured windows.
    const Row rows[] = {
        {"main", "index.html", 1200, 720, true, true, false, false, false, true, true, {0x15, 0x17, 0x1a, 255},
         WindowTheme::Dark},
        {"desktop-icon", "icon.html", 64, 64, false, true, true, true, true, false, false, {0, 0, 0, 0},
         WindowTheme::System},
        {"drag-hint", "drag-hint.html", 280, 140, false, false, true, true, true, false, false, {0, 0, 0, 0},
         WindowTheme::System},
    };
    const auto c = app::create_app_config({});
    // Stops the test here on a wrong count, because the loop below indexes three windows without
    // checking.
    ASSERT_EQ(c.windows.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& w = c.windows[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.label);
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.url, r.page);
        EXPECT_EQ(w.width, r.w);
        EXPECT_EQ(w.height, r.h);
        EXPECT_EQ(w.center, r.center);
        EXPECT_EQ(w.focus, r.focus);
        EXPECT_EQ(w.transparent, r.transparent);
        EXPECT_EQ(w.always_on_top, r.on_top);
        EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
        EXPECT_EQ(w.maximizable, r.buttons);
        EXPECT_EQ(w.minimizable, r.buttons);
        EXPECT_EQ(w.closable, r.buttons);
        EXPECT_EQ(w.shadow, r.shadow);
        EXPECT_EQ(w.background, r.background);
        EXPECT_EQ(w.theme, r.theme);
        // Common to all three.
        EXPECT_EQ(w.title, "Vantorel Manager");
        EXPECT_FALSE(w.visible);
        EXPECT_FALSE(w.decorations);
        EXPECT_FALSE(w.resizable);
        EXPECT_FALSE(w.fullscreen);
        EXPECT_FALSE(w.maximized);
        EXPECT_TRUE(w.file_drop);
        // These settings are optional; the whole condition is false only when none of them holds a
        // value.
        EXPECT_FALSE(w.position || w.min_size || w.max_size || w.parent || w.user_agent || w.data_directory ||
                     w.browser_arguments);
    }
    ASSERT_EQ(c.capabilities.size(), 1u);
    // The permissions are tied to windows by label, so a window that is added or renamed has to be
    // changed in this list as well as in the table above.
    EXPECT_EQ(c.capabilities[0].windows, (std::vector<std::string>{"main", "desktop-icon", "drag-hint"}));
    for (const auto& p : c.capabilities[0].permissions) EXPECT_TRUE(p.ends_with(":default")) << p;
}

TEST(AppConfig, PolicyByteForByte) {
    // Compared as one string, so the order of directives and sources and each single space count.
    // The literals join without a separator, which is why every directive but the last ends in a
    // semicolon and a space.
    EXPECT_EQ(app::create_app_config({}).content_security_policy,
              "default-src 'self'; "
              "connect-src 'self' ipc: http://ipc.localhost ws://127.0.0.1:* ws://localhost:* https://vantorel.com "
              "https://www.vantorel.com; "
              "img-src 'self' asset: http://asset.localhost https://asset.localhost data: https://vantorel.com "
              "https://www.vantorel.com; "
              "media-src 'self' asset: http://asset.localhost https://asset.localhost; "
              "style-src 'self' 'unsafe-inline'; "
              "script-src 'self'");
}

TEST(AppConfig, WindowsAreCreatedHiddenAndOnlyTheDragHintUnfocused) {
    auto built = headless::HeadlessShell::build(ShellBuilder{}, app::create_app_config(app::embedded_frontend_files()),
                                                {}, 1);
    // The result is dereferenced next, so a failed build has to stop the test here and show its
    // error.
    ASSERT_TRUE(built) << built.error();
    const auto& shell = *built;
    for (const auto* label : {"main", "desktop-icon", "drag-hint"}) {
        const auto window = shell->get_window(label);
        ASSERT_NE(window, nullptr) << label;
        // The label is wrapped in a string_view to compare its text; two plain character pointers
        // would compare addresses.
        EXPECT_EQ(*window->is_focused(), std::string_view(label) != "drag-hint") << label;
        EXPECT_FALSE(*window->is_visible()) << label;
    }
    // Logical creation sizes, the main window centred in the work area.
    EXPECT_EQ(shell->window_state("main").outer, (Rect{360, 160, 1200, 720}));
    // The drag hint is not centred and stays at the origin. The main window's 360 and 160 follow
    // from a 1920 by 1040 work area at the origin: (1920 - 1200) / 2 and (1040 - 720) / 2.
    EXPECT_EQ(shell->window_state("drag-hint").outer, (Rect{0, 0, 280, 140}));
    shell->shutdown();
}

TEST(FrontendTable, EveryFileComesOutAsItsSource) {
    const auto table = app::embedded_frontend_files();
    std::set<std::string> paths;
    std::map<std::string, std::string> hashed;  // "/assets/main.js" -> its hashed request path
    for (const auto& file : table) {
        const std::string path(file.path);
        // The insertion answers false for a path already seen, so a duplicate table entry fails
        // here.
        EXPECT_TRUE(paths.insert(path).second) << path;
        // Group 1 is the plain name and group 2 the extension. "/assets/main-0123abcd.js" gives
        // "main" and "js", from which the source name "main.js" is put together again.
        const std::regex asset_name(R"(/assets/(main|desktopIcon|event)-[0-9a-f]{8}\.(js|css))");
        std::smatch m;
        // Paths of another form, such as the pages, are left to the second half of the test.
        if (!std::regex_match(path, m, asset_name)) continue;
        const auto source = frontend_dir / "assets" / (m[1].str() + "." + m[2].str());
        const auto got = app::read_frontend_file(table, path);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->bytes, read_source(source)) << path;
        EXPECT_EQ(got->media_type, m[2] == "js" ? "text/javascript" : "text/css") << path;
        // Remembers plain name to hashed name; the page check below needs the full map to rewrite
        // its expected text.
        hashed["/assets/" + m[1].str() + "." + m[2].str()] = path;
    }
    // Three names with two extensions would give six files; event has a script but no style sheet,
    // which leaves five.
    EXPECT_EQ(hashed.size(), 5u);
    EXPECT_FALSE(hashed.contains("/assets/event.css"));

    const std::regex reference(R"re((src|href)="([^"]*)")re");
    // The lookahead rejects tags that carry a src attribute, so this finds scripts written into
    // the page itself. The policy's script-src 'self' would keep such scripts from running.
    const std::regex inline_script(R"(<script(?![^>]*\ssrc=)[^>]*>)");
    for (const auto* page : {"index.html", "icon.html", "drag-hint.html"}) {
        SCOPED_TRACE(page);
        const auto got = app::read_frontend_file(table, std::string("/") + page);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->media_type, "text/html");
        EXPECT_FALSE(std::regex_search(got->bytes, inline_script));
        // This is a coarse text search: a visible word beginning with "on" after a space would
        // fail it as well.
        EXPECT_EQ(got->bytes.find(" on"), std::string::npos);  // no inline handlers either
        // The page is its source with every asset reference replaced by the hashed name.
        std::string expected = read_source(frontend_dir / page);
        // The quotes are part of the search, so a plain name is replaced only as a whole attribute
        // value; at + 1 steps over the opening quote and keeps it. The hashed name no longer
        // matches the search, so continuing from the same position comes to an end.
        for (const auto& [plain, name] : hashed) {
            for (auto at = expected.find('"' + plain + '"'); at != std::string::npos;
                 at = expected.find('"' + plain + '"', at))
                expected.replace(at + 1, plain.size(), name);
        }
        EXPECT_EQ(got->bytes, expected);
        // Every src and href value must be a path in the table, so a link to another site or to a
        // fragment would fail here too.
        for (auto it = std::sregex_iterator(got->bytes.begin(), got->bytes.end(), reference);
             it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(paths.contains((*it)[2].str())) << (*it)[2].str();
    }
    // Five hashed assets and the three pages make eight; any further file in the table needs this
    // count raised.
    EXPECT_EQ(paths.size(), 8u);
    EXPECT_FALSE(app::read_frontend_file(table, "/missing.html"));
    // A plain asset name is not an alias for its hashed one, so a reference the build missed would
    // not load.
    EXPECT_FALSE(app::read_frontend_file(table, "/assets/main.js"));
}

}  // namespace
}  // namespace app_config_test
