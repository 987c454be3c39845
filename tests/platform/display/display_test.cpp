// The desktop program and the GTK shell on a real (virtual) X server.
//
// The program is driven through WebKitWebDriver: started with --automation, it hands the driver
// its main window's view, in which the checks run as page scripts. The shell's own parts that a
// page cannot reach (global shortcuts against another X client, window geometry, threads, the
// tray) are checked on a shell built in this process.
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/app_config.hpp"
#include "app/tray.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/gtk/x11_desktop.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/single_instance.hpp"
#include "platform/display/display_session.hpp"
#include "platform/display/fake_watcher.hpp"
#include "platform/display/webdriver.hpp"
#include "platform/display/x11_drag.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <X11/keysym.h>

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The one display session of this test process, shared by the tests below. It points at the object
// DisplayEnvironment owns and is null before SetUp and after TearDown, which is why the tests
// begin by asserting that it is set: without it, GTK and Xlib would look for whatever display the
// caller's environment names.
test::DisplaySession* session = nullptr;

// Ties the life of the X server, the session bus and the temporary home to the whole test run
// rather than to one test, so the shells built one after another share the same display and bus.
class DisplayEnvironment : public ::testing::Environment {
public:
    // Constructing the session also rewrites DISPLAY, HOME, the bus address and the XDG folders of
    // this process, so it has to come before a test opens a display or builds a shell. The pointer
    // is published last: if the constructor throws because a server did not start, it stays null
    // and the tests stop at their first assertion.
    void SetUp() override { session_ = std::make_unique<test::DisplaySession>(); session = session_.get(); }
    // The pointer is cleared before the object goes, so it never dangles. Resetting the owner then
    // stops the bus and the X server and removes the temporary folder with everything the tests
    // wrote under it.
    void TearDown() override {
        session = nullptr;
        session_.reset();
    }

private:
    std::unique_ptr<test::DisplaySession> session_;
};

// Registers the environment while the globals are initialised, before the tests run. googletest
// takes ownership of the object and deletes it; the variable exists so that the call can stand at
// namespace scope.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Gives the folder for logs and screenshots that should outlive the run, unlike the session's
// temporary folder. Creating it again when it is already there is no error, so each use can simply
// call this.
fs::path artifacts_dir() {
    const fs::path dir = VANTOREL_TEST_ARTIFACTS;
    fs::create_directories(dir);
    return dir;
}

using test::decode_base64;
using test::free_port;
using test::WebDriver;

// The checks that run in the main window's page. Results come back as one object.
constexpr const char* page_checks = R"js(
const done = arguments[arguments.length - 1];
const timeout = (ms, value) => new Promise((resolve) => setTimeout(() => resolve(value), ms));
const settled = (element) => new Promise((resolve) => {
  element.addEventListener('load', () => resolve('load'));
  element.addEventListener('error', () => resolve('error'));
});
const outcome = (promise) => promise.then(
  (value) => ({ ok: true, value: value === undefined ? '<undefined>' : value }),
  (error) => ({ ok: false, type: typeof error, error: String(error) }));
(async () => {
  const out = { location: location.href, title: document.title, visibility: document.visibilityState };
  const page = await fetch(location.href, { cache: 'no-store' });
  out.status = page.status;
  out.policy = page.headers.get('Content-Security-Policy');

  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(
    { effective: e.effectiveDirective, violated: e.violatedDirective, uri: e.blockedURI }));
  const foreignImage = new Image();
  const foreignImageDone = settled(foreignImage);
  foreignImage.src = 'https://example.org/blocked.png';
  document.body.appendChild(foreignImage);
  const makerImage = new Image();
  const makerImageDone = settled(makerImage);
  makerImage.src = 'https://vantorel.com/favicon.png';
  document.body.appendChild(makerImage);
  const foreignScript = document.createElement('script');
  foreignScript.src = 'https://example.org/blocked.js';
  document.head.appendChild(foreignScript);
  // A load from the maker's host is checked before it starts: once it has ended, a violation of
  // its own would have been reported.
  out.makerImage = await Promise.race([makerImageDone, timeout(200000, 'timeout')]);
  await Promise.race([foreignImageDone, timeout(200000, 'timeout')]);
  for (const end = Date.now() + 200000; violations.length < 2 && Date.now() < end;) await timeout(50);
  out.violations = violations;

  out.deepLink = await outcome(window.vantorel.invoke('take_comfyui_download_deep_link', {}));
  out.dragIcon = await outcome(window.vantorel.invoke('start_drag_desktop_icon', {}));
  out.unknown = await outcome(window.vantorel.invoke('no_such_command_here', {}));
  out.shellRefusal = await outcome(window.vantorel.invoke('plugin:window|set_size', {}));

  const echo = new Promise((resolve) => window.vantorel.listen('display-check-echo', (e) => resolve(e.payload)));
  await window.vantorel.emit('display-check-echo', { n: 1, text: '中文' });
  out.echo = await Promise.race([echo, timeout(200000, 'timeout')]);

  const heading = document.createElement('h1');
  heading.textContent = '资源管理器显示测试';
  heading.style.cssText = 'color:#ffffff;font-size:56px;margin:32px;font-family:sans-serif';
  document.body.prepend(heading);
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  out.headingWidth = heading.getBoundingClientRect().width;
  done(out);
})().catch((e) => done({ error: String(e) }));
)js";

// Starts the driver, lets it start the program, and gathers what the page scripts report into one
// object. Nearly all expectations come after the session has ended, so a failed one cannot leave
// the program running into the shell tests that follow.
TEST(DesktopProgram, ShowsItsPageUnderThePolicyAndRoundTripsCommandsAndEvents) {
    ASSERT_NE(session, nullptr);
    const fs::path log = artifacts_dir() / "display-webdriver.log";
    // Process opens its log for appending, so the log of an earlier run would otherwise stay in
    // front of this one's.
    fs::remove(log);
    // A free port can be taken by someone else before the driver binds it: a few tries.
    std::unique_ptr<test::Process> driver;
    // Declared after the driver process and therefore destroyed before it: the connection goes
    // first, then the process it talks to.
    std::unique_ptr<WebDriver> connection;
    for (int attempt = 0; attempt < 3 && !connection; ++attempt) {
        const int port = free_port();
        ASSERT_GT(port, 0);
        driver = std::make_unique<test::Process>(
            std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port)}, std::vector<int>{}, log);
        auto candidate = std::make_unique<WebDriver>(port);
        // The connection is kept only once the driver answers, and that also ends the loop.
        // Otherwise the driver is destroyed here, which stops its whole process group before the
        // next attempt starts one on another port.
        if (candidate->ready(*driver)) connection = std::move(candidate);
        else driver.reset();
    }
    ASSERT_TRUE(connection) << "WebKitWebDriver did not answer; see " << log;
    WebDriver& webdriver = *connection;

    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop";
    json created;
    // A refused session makes the command throw; the test then ends here, while there is no
    // session yet that would need ending. The answer is assigned to a variable outside the macro
    // because its id is needed for all later commands.
    ASSERT_NO_THROW(created = webdriver.command(
                        "POST", "/session",
                        {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}}));
    // A missing id reads as an empty string and fails the next assertion with the whole answer
    // printed, instead of producing commands for a session path without an id.
    const std::string id = created.value("sessionId", "");
    ASSERT_FALSE(id.empty()) << created.dump();
    // Taken while the program is running, since after the session has ended there would be nothing
    // left to find. The path is made canonical first, so links and dot segments in the build
    // folder's name do not matter.
    auto pinned = test::pin_program_processes(fs::weakly_canonical(program));
    // Errors are swallowed because this also runs while another failure is being reported: a
    // second exception from the clean-up would hide the first one, which is the one worth reading.
    const auto end_session = [&] {
        try {
            webdriver.command("DELETE", "/session/" + id);
        } catch (...) {
        }
    };

    json out;
    try {
        // The driver's limit for one script, 210 seconds, is longer than a single wait of 200
        // seconds inside the page scripts. A wait that lapses can thus still report its own
        // 'timeout' or empty list, rather than the driver cutting the script off with no detail.
        webdriver.command("POST", "/session/" + id + "/timeouts", {{"script", 210000}});
        // The page has loaded its scripts once the bridge is there.
        const auto deadline = std::chrono::steady_clock::now() + test::patience;
        while (!webdriver.execute(id, "return document.readyState === 'complete' && !!window.vantorel;", false)
                    .get<bool>()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the page did not load";
            std::this_thread::sleep_for(20ms);
        }
        // The last argument selects how a script answers. With true it gets a callback as its last
        // argument and answers when it calls that, which suits the promises in these checks; with
        // false its return value is the answer, as in the load test above.
        out = webdriver.execute(id, page_checks, true);

        // A script that sends the page elsewhere leaves it in place, with its commands.
        webdriver.execute(id, "location.href = 'https://example.org/away'; return true;", false);
        // The script waits 200 ms before it calls the command, so that a navigation begun by the
        // previous line has time to take effect. The location is then read in the same answer as
        // the command's result: both must still be those of the program's own page.
        out["afterNavigation"] = webdriver.execute(id, R"js(
const done = arguments[arguments.length - 1];
setTimeout(() => window.vantorel.invoke('take_comfyui_download_deep_link', {}).then(
  (value) => done({ location: location.href, value }), (e) => done({ location: location.href, error: String(e) })), 200);
)js", true);

        // A second start with a download link ends at once and the running page hears of the link.
        webdriver.execute(id, R"js(
const done = arguments[arguments.length - 1];
window.__downloadLinks = [];
Promise.resolve(window.vantorel.listen('comfyui-download-link', (e) => window.__downloadLinks.push(e.payload)))
  .then(() => done(true), (e) => done(String(e)));
)js", true);
        // The listener is registered, and its promise awaited, before this start; the other way
        // round the event could arrive with nobody listening. The second process gets the link as
        // its only argument and has a log of its own, so its output does not mix with the
        // driver's.
        test::Process second({program, "vantorel://comfyui/download?slug=flux-dev&resourceId=12345"}, {},
                             artifacts_dir() / "display-second-start.log");
        // Process::wait gives no value on a time-out or when a signal ended the process. The -1
        // keeps both apart from the expected exit code 0.
        out["secondStartExit"] = second.wait(test::patience).value_or(-1);
        // The event may already have arrived or may still be on its way, so the page looks at the
        // collected list every 20 ms. After 200 seconds it answers with the list as it is, and an
        // empty list then fails the comparison below.
        out["downloadLinks"] = webdriver.execute(id, R"js(
const done = arguments[arguments.length - 1];
const started = Date.now();
const poll = () => (window.__downloadLinks.length > 0 || Date.now() - started > 200000)
  ? done(window.__downloadLinks) : setTimeout(poll, 20);
poll();
)js", true);
        // Taken before the session ends, as the view goes with it. The picture shows the large
        // Chinese heading that the page checks put at the top, so missing fonts can be seen in the
        // artefact.
        const json shot = webdriver.command("GET", "/session/" + id + "/screenshot");
        std::ofstream(artifacts_dir() / "main-window.png", std::ios::binary) << decode_base64(shot.get<std::string>());
    } catch (const std::exception& e) {
        // FAIL returns from the test at once, so the session is ended first.
        end_session();
        FAIL() << e.what();
    }
    // The session goes before its driver: deleting it is what asks the driver to close the
    // program, and a stopped driver could no longer do that.
    end_session();
    driver->stop();
    // The shell tests that follow take the shortcut this program holds until it has gone.
    EXPECT_TRUE(test::wait_until_ended(pinned, test::patience)) << "the program did not end";

    // Attaches the whole collected answer to each failure reported from here on, so one failed
    // field can be read together with the others.
    SCOPED_TRACE(out.dump(2));
    // A page script that throws answers with only an error field. Stopping here keeps that one
    // cause from turning into a failure for each missing field.
    ASSERT_FALSE(out.contains("error"));
    EXPECT_EQ(out["location"], "vantorel-app://localhost/index.html");
    EXPECT_EQ(out["title"], "Vantorel Manager");
    EXPECT_EQ(out["visibility"], "visible");
    EXPECT_EQ(out["status"], 200);
    EXPECT_EQ(out["policy"], app::content_security_policy());

    // The violations may come in either order and with others between them, so the two expected
    // refusals are searched for instead of being compared by position.
    bool image_refused = false, script_refused = false;
    for (const auto& v : out["violations"]) {
        const std::string uri = v.value("uri", "");
        const std::string directive = v.value("violated", "");
        EXPECT_EQ(uri.find("vantorel.com"), std::string::npos) << "the maker's host was refused: " << v.dump();
        // A prefix is compared because the browser may report a finer directive than the policy
        // names: a blocked script element can be given as script-src-elem, which still begins with
        // script-src.
        if (uri.starts_with("https://example.org/blocked.png") && directive.starts_with("img-src"))
            image_refused = true;
        if (uri.starts_with("https://example.org/blocked.js") && directive.starts_with("script-src"))
            script_refused = true;
    }
    EXPECT_TRUE(image_refused);
    EXPECT_TRUE(script_refused);
    // Either 'load' or 'error' is accepted, so the check does not depend on the network. It only
    // has to have finished, because an unfinished load would make the absence of a violation for
    // that host meaningless.
    EXPECT_NE(out["makerImage"], "timeout");

    // The page's outcome helper turns an undefined result into the text '<undefined>'. A null here
    // therefore shows that the command really answered null and not that its answer got lost.
    EXPECT_EQ(out["deepLink"], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(out["afterNavigation"], json({{"location", "vantorel-app://localhost/index.html"}, {"value", nullptr}}));
    // The type is compared as well as the text: a failed command rejects with a plain string, not
    // with an Error object, and page code that shows the rejection directly depends on that.
    EXPECT_EQ(out["dragIcon"], json({{"ok", false}, {"type", "string"}, {"error", "桌面图标窗口不可用"}}));
    EXPECT_EQ(out["unknown"],
              json({{"ok", false}, {"type", "string"}, {"error", "Command no_such_command_here not found"}}));
    EXPECT_EQ(out["shellRefusal"], json({{"ok", false},
                                         {"type", "string"},
                                         {"error", "Command plugin:window|set_size not allowed by ACL"}}));
    EXPECT_EQ(out["echo"], json({{"n", 1}, {"text", "中文"}}));
    EXPECT_EQ(out["secondStartExit"], 0);
    // The query's slug arrives as resourceSlug, and the numeric id stays a string. Comparing the
    // whole array also catches a link that is delivered twice.
    EXPECT_EQ(out["downloadLinks"], json::array({{{"resourceId", "12345"}, {"resourceSlug", "flux-dev"}}}));
    EXPECT_GT(out.value("headingWidth", 0.0), 0.0);
    EXPECT_TRUE(fs::exists(artifacts_dir() / "main-window.png"));
}

// ---------------------------------------------------------------------------------------------
// The shell in this process.

using test::pump_for;
using test::pump_until;

// The smallest configuration the shell tests need: one window labelled main of 400 by 300. Nothing
// here asks for it to be shown, so tests that need a visible window call show() and wait for it,
// while the tray test relies on it starting hidden.
AppConfig one_window_config(bool resizable = false) {
    AppConfig config;
    config.product_name = "Vantorel Manager";
    config.main_binary_name = "vantorel-desktop";
    config.version = "0.2.13";
    config.identifier = "app.vantorel.display-test";
    // Under this policy inline scripts in a page do not run. Tests whose page carries its own
    // script replace the policy with one that has 'unsafe-inline' for scripts.
    config.content_security_policy = "default-src 'self'";
    config.window_icon = app::default_window_icon();
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    // The test of top-level windows finds this window among the others by exactly this title.
    main.title = "Vantorel Manager";
    main.width = 400;
    main.height = 300;
    main.resizable = resizable;
    config.windows = {main};
    return config;
}

// Builds a shell around a page held in memory. It returns null on failure after recording the
// error, because googletest's fatal assertions cannot be used in a function that returns a value;
// callers therefore assert the result themselves.
std::shared_ptr<gtk::GtkShell> build_shell(AppConfig config, ShellBuilder builder = {},
                                           std::string page = "<!doctype html><meta charset=utf-8><h1>显示</h1>") {
    ShellLaunch launch;
    // Every address answers the page, but the bridge script is the program's own.
    launch.pages = [page](std::string_view path) -> std::expected<PageFile, std::string> {
        if (path == "/assets/event.js") {
            // Read anew for each request and in binary, so the page gets the script's bytes
            // unchanged. A file that cannot be opened gives an empty script, which shows up in the
            // tests as a page without its bridge.
            std::ifstream in(VANTOREL_BRIDGE_SCRIPT, std::ios::binary);
            return PageFile{"text/javascript", std::string(std::istreambuf_iterator<char>(in), {})};
        }
        // The page text was copied into this closure, so it stays valid for as long as the shell
        // may ask for it, well after this function has returned.
        return PageFile{"text/html", page};
    };
    auto shell = gtk::GtkShell::build(std::move(builder), config, std::move(launch));
    if (!shell) ADD_FAILURE() << shell.error();
    return shell ? *shell : nullptr;
}

// Covers the whole life of a shortcut: one handler, registration, refusal when the key is taken,
// one press delivered, removal. The competing grab and the key strokes come over X connections of
// their own, so the server treats them as coming from other clients.
TEST(GtkShellOnX11, GlobalShortcutRegistersAltPeriodAndFailsForAKeyAnotherClientHolds) {
    ASSERT_NE(session, nullptr);
    auto shell = build_shell(one_window_config());
    ASSERT_TRUE(shell);
    std::vector<std::pair<Hotkey, ShortcutState>> presses;
    ASSERT_TRUE(shell->add_global_shortcut([&](AppHandle&, const Hotkey& h, ShortcutState s) {
        presses.emplace_back(h, s);
    }));
    // The shell takes one shortcut handler only; a second is refused, and the first stays in
    // place, as the press recorded further down shows.
    EXPECT_FALSE(shell->add_global_shortcut([](AppHandle&, const Hotkey&, ShortcutState) {}).has_value());

    // Another X client takes Ctrl+Alt+K first.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const ::Window root = DefaultRootWindow(other);
    XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. Waiting for the server here makes sure the grab exists before the
    // shell asks for the same key; otherwise the shell might win it and the refusal below would
    // not come.
    XSync(other, False);

    // The first flag is Ctrl and the second Alt, as the two values show: this one is Alt with the
    // period key, the next is Ctrl+Alt+K, the combination grabbed above.
    const Hotkey alt_period{false, true, false, "Period"};
    const Hotkey held{true, true, false, "KeyK"};
    EXPECT_TRUE(shell->register_shortcut(alt_period).has_value());
    const auto refused = shell->register_shortcut(held);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("held by another program"), std::string::npos) << refused.error();
    EXPECT_FALSE(shell->register_shortcut(alt_period).has_value()) << "registered twice";
    // No client in this test holds this key, so the refusal comes from the shell's own handling of
    // the request and not from a competing grab.
    EXPECT_FALSE(shell->register_shortcut(Hotkey{false, true, false, "F1"}).has_value());

    // Alt+. pressed and released: one press arrives, nothing for the release.
    Display* keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    const KeyCode alt = XKeysymToKeycode(keyboard, XK_Alt_L);
    const KeyCode period = XKeysymToKeycode(keyboard, XK_period);
    // The events go through the server like those of a real keyboard, so they meet the shell's
    // grab. Alt goes down first and up last, because the grab matches only while the modifier is
    // held as the period key goes down.
    XTestFakeKeyEvent(keyboard, alt, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, period, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, period, False, CurrentTime);
    XTestFakeKeyEvent(keyboard, alt, False, CurrentTime);
    XSync(keyboard, False);
    EXPECT_TRUE(pump_until([&] { return !presses.empty(); }));
    // After the first press the loop runs on for another 200 ms. A wrongly reported release would
    // arrive in that time and make the count two; checking at once could miss it.
    pump_for(200ms);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].first, alt_period);
    EXPECT_EQ(presses[0].second, ShortcutState::Pressed);

    // Removing works once. The second call has nothing left to remove and must say so, which also
    // shows that the first one really forgot the key.
    EXPECT_TRUE(shell->unregister_shortcut(alt_period).has_value());
    EXPECT_FALSE(shell->unregister_shortcut(alt_period).has_value());
    XCloseDisplay(keyboard);
    XCloseDisplay(other);
    // The exit is asked for before the loop is entered, so run() comes back directly with that
    // code. Many of the tests below end this way, which takes the shell down its normal exit path
    // before the next test builds another one.
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// A window fixed for the user must still follow the program. Each change is a request to the X
// server whose result comes back as an event, so every expectation pumps the loop until the new
// value is seen instead of reading it once.
TEST(GtkShellOnX11, ProgrammaticSizesApplyToAWindowTheUserCannotResize) {
    ASSERT_NE(session, nullptr);
    auto shell = build_shell(one_window_config(/*resizable=*/false));
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    ASSERT_TRUE(main);
    // Guards the list of events between the handler and the reader below, whatever thread the
    // handler is called on.
    std::mutex mutex;
    std::vector<WindowEvent::Kind> events;
    main->on_event([&](const WindowEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e.kind);
    });
    const auto seen = [&](WindowEvent::Kind kind) {
        std::lock_guard lock(mutex);
        return std::ranges::count(events, kind);
    };
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    EXPECT_TRUE(pump_until([&] { return main->outer_size() == PhysicalSize{400, 300}; }));

    // One size is larger than the initial 400 by 300 and one is smaller, since the limits that
    // keep a window fixed can block growth and shrinking separately. Each size is waited for
    // before the next is set, so the last request cannot cover for a lost first one.
    for (const auto size : {PhysicalSize{640, 360}, PhysicalSize{220, 140}}) {
        ASSERT_TRUE(main->set_size(WindowSize::logical(size.width, size.height)));
        EXPECT_TRUE(pump_until([&] { return main->outer_size() == size; }))
            << "still " << main->outer_size()->width << "x" << main->outer_size()->height;
    }
    ASSERT_TRUE(main->set_position(PhysicalPosition{50, 60}));
    EXPECT_TRUE(pump_until([&] { return main->outer_position() == PhysicalPosition{50, 60}; }));
    EXPECT_TRUE(pump_until([&] { return seen(WindowEvent::Kind::Moved) > 0 && seen(WindowEvent::Kind::Resized) > 0; }));
    // The move-or-resize end follows once the window has been still for a while.
    EXPECT_TRUE(pump_until([&] { return seen(WindowEvent::Kind::MoveResizeEnded) > 0; }));

    // From another thread the same operations are carried to this thread and waited for.
    std::atomic<bool> finished = false;
    // Written by the worker and read only after the join, so it needs no lock. Just its success is
    // checked: the size read straight after the request may still be the old one, and the new size
    // is waited for separately.
    ShellResult<PhysicalSize> from_worker;
    std::thread worker([&] {
        (void)main->set_size(WindowSize::physical(300, 200));
        from_worker = main->outer_size();
        finished = true;
    });
    // This thread has to keep the loop running until the flag is set. Joining directly would block
    // both sides, the worker waiting for this thread to carry out its calls and this thread
    // waiting for the worker.
    EXPECT_TRUE(pump_until([&] { return finished.load(); }));
    worker.join();
    ASSERT_TRUE(from_worker.has_value());
    EXPECT_TRUE(pump_until([&] { return main->outer_size() == PhysicalSize{300, 200}; }));

    // The native handle answers from what the window reported, without waiting for this thread.
    const auto native = main->native_handle();
    ASSERT_TRUE(native.has_value());
    EXPECT_TRUE((*native)->is_visible());
    // Position and size were set by separate calls, from separate threads: 50,60 from this one and
    // 300 by 200 from the worker. The rectangle has to combine both.
    EXPECT_TRUE(pump_until([&] { return (*native)->outer_rect() == Rect{50, 60, 300, 200}; }));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// The first exit decides the code and is reported once; what comes after the end must fail at
// once, since no loop is left to serve it.
TEST(GtkShellOnX11, ExitEndsTheLoopOnceAndLateCallsFailInsteadOfWaiting) {
    ASSERT_NE(session, nullptr);
    auto shell = build_shell(one_window_config());
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    ASSERT_TRUE(main);
    std::vector<int> exits;
    // The worker holds the shell by value, so the shared pointer keeps it alive for as long as the
    // thread runs.
    std::thread worker([shell] {
        // Once this has run, the loop is running.
        (void)shell->run_on_main_thread([] {});
        shell->exit(7);
        // A second exit with another code, sent right behind the first. Neither the result of
        // run() nor the list of reported codes may show the 9.
        shell->exit(9);
    });
    const int code = shell->run([&](AppHandle&, const RunEvent& e) { exits.push_back(e.code); });
    worker.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(exits, std::vector<int>{7});

    ShellResult<> late;
    // The call comes from another thread because that is the case that needs the main loop. If it
    // waited for the loop that has ended, the join on the next line would never return.
    std::thread after([&] { late = main->show(); });
    after.join();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "the application has ended");
}

TEST(GtkShellOnX11, TheEnglishLockLoopsEndWhenAskedToStopAndReleaseTheirGrabs) {
    ASSERT_NE(session, nullptr);
    // A single grab for Shift with Control held, the same combination the test presses below.
    const std::vector<platform::gtk::KeyGrab> grabs = {{0xFFE1, platform::gtk::x11_control_mask}};
    for (int round = 0; round < 2; ++round) {
        // A second round grabs the same keys again: the first released them when it stopped.
        SCOPED_TRACE(round);
        std::stop_source stop;
        std::atomic<bool> grabbed_press{false};
        std::thread grab([&] {
            // Notes the press and then returns false, whatever the flag held before. The flag is
            // atomic because it is set on the loop's thread and read on this one.
            platform::gtk::run_key_grab_loop(grabs, [&](std::uint32_t) { return grabbed_press.exchange(true), false; },
                                             stop.get_token());
        });
        // The watch has nothing to report here; what is tested is that it ends on the same stop
        // request as the grab loop.
        std::thread watch([&] { platform::gtk::run_active_window_watch([](std::uint32_t) {}, stop.get_token()); });
        // Ctrl+Shift pressed until the loop has its grab and hands the press over: it is running.
        Display* keyboard = XOpenDisplay(nullptr);
        ASSERT_NE(keyboard, nullptr);
        const KeyCode control = XKeysymToKeycode(keyboard, XK_Control_L);
        const KeyCode shift = XKeysymToKeycode(keyboard, XK_Shift_L);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The first strokes may be sent before the loop has its grab and would then be lost, so
        // the combination is repeated every 20 ms until one arrives. Control is pressed before
        // Shift and released after it, so that Control is already held when Shift goes down.
        while (!grabbed_press.load() && std::chrono::steady_clock::now() < deadline) {
            XTestFakeKeyEvent(keyboard, control, True, CurrentTime);
            XTestFakeKeyEvent(keyboard, shift, True, CurrentTime);
            XTestFakeKeyEvent(keyboard, shift, False, CurrentTime);
            XTestFakeKeyEvent(keyboard, control, False, CurrentTime);
            XSync(keyboard, False);
            std::this_thread::sleep_for(20ms);
        }
        XCloseDisplay(keyboard);
        stop.request_stop();
        // If a loop ignored the stop request, the test would hang at one of these joins. The
        // result is only checked once both threads have been joined.
        grab.join();
        watch.join();
        EXPECT_TRUE(grabbed_press.load()) << "the loop never had the press";
    }
}

// A signal must leave through the same path as exit(0), whichever of the two it is. Each gets a
// new shell, because a shell's loop ends for good once it has exited.
TEST(GtkShellOnX11, TerminationAndInterruptTakeTheExitPathOnce) {
    ASSERT_NE(session, nullptr);
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        auto shell = build_shell(one_window_config());
        ASSERT_TRUE(shell);
        std::vector<int> exits;
        std::thread worker([shell, signal] {
            // Once this has run, the loop is running and watches the signals.
            (void)shell->run_on_main_thread([] {});
            ::kill(::getpid(), signal);
        });
        const int code = shell->run([&](AppHandle&, const RunEvent& e) { exits.push_back(e.code); });
        // The loop can end as soon as the signal is handled, while the worker is still returning
        // from its call; the join closes that gap before the thread object goes.
        worker.join();
        EXPECT_EQ(code, 0);
        EXPECT_EQ(exits, std::vector<int>{0}) << "the exit handlers run once";
    }
}

// No watcher is on the private bus at this point, so this covers the fallback icon. It also guards
// against check items that report a choice when the program itself sets their mark.
TEST(GtkShellOnX11, TrayStartsWithoutAStatusNotifierHostAndCheckMarksFireNoChoice) {
    ASSERT_NE(session, nullptr);
    std::vector<std::string> choices;
    ShellBuilder builder;
    builder.on_menu_event([&](AppHandle&, const std::string& id) { choices.push_back(id); });
    auto shell = build_shell(one_window_config(), std::move(builder));
    ASSERT_TRUE(shell);
    // The last argument of a check item is its mark, so one item starts marked and one unmarked.
    // The marked one is the interesting case: GTK signals a change of mark much like a click, and
    // that must not reach the menu handler.
    const Menu menu{{MenuItem::item("show", "显示 / 隐藏工作空间"), MenuItem::separator(),
                     MenuItem::check("desktop-icon-size-small", "中杯", true, true),
                     MenuItem::check("desktop-icon-size-medium", "大杯", true, false)}};
    TrayConfig config;
    config.id = "vantorel";
    config.tooltip = "Vantorel Manager";
    config.icon = app::default_window_icon();
    config.menu = menu;
    ::testing::internal::CaptureStderr();
    const auto tray = shell->create_tray(config);
    // Standard error is captured only around the creation of the tray, so the text searched below
    // is what the shell wrote during that call.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tray.has_value()) << tray.error();
    EXPECT_EQ(shell->tray_by_id("vantorel"), *tray);
    // Without a watcher the tray is an AppIndicator, and says so once.
    EXPECT_EQ(shell->tray_status_notifier_name("vantorel"), "");
    EXPECT_NE(said.find("[Vantorel shell] the tray icon is an AppIndicator (no StatusNotifierWatcher on the session bus)"),
              std::string::npos)
        << said;
    // The id is already in use, so the same configuration is refused a second time.
    EXPECT_FALSE(shell->create_tray(config).has_value());
    // Building the menu again sets the marks again, which is a second chance for a false choice.
    // The loop then runs for 100 ms so that one sent late would still be counted.
    EXPECT_TRUE((*tray)->set_menu(menu).has_value());
    pump_for(100ms);
    // The message is evaluated only when the expectation fails, so front() is never called on the
    // empty list.
    EXPECT_TRUE(choices.empty()) << choices.front();
    const auto folder = single_instance_folder("app.vantorel.display-test");
    ASSERT_TRUE(folder.has_value());
    // The fallback icon is passed on as a picture file, which the shell keeps in the folder
    // belonging to this configuration's identifier.
    EXPECT_TRUE(fs::exists(*folder / "vantorel-tray.png"));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// A method call on the session bus from a thread of its own, while this thread runs the shell's
// loop that answers it. Null on a failure (its text in `failure`).
GVariant* call_on_bus(const std::string& destination, const char* path, const char* interface, const char* method,
                      GVariant* parameters, std::string* failure = nullptr) {
    // New parameters arrive with a floating reference. Taking it here makes this function the
    // owner, so the value is valid on the other thread and is released once at the end, even when
    // no connection was made and the call never consumed it.
    g_variant_ref_sink(parameters);
    // The tray item being asked lives in this process and is answered by this thread's loop. A
    // synchronous call made from here would block that loop and wait for itself until the 20
    // second limit, hence the second thread.
    auto reply = std::async(std::launch::async, [&]() -> GVariant* {
        GError* error = nullptr;
        // A connection of its own, not the process-wide shared one, so the call travels through
        // the bus daemon as one from a real tray host would.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            std::getenv("DBUS_SESSION_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Without a connection the call is skipped and the result is null, with the reason already
        // in `error`. The same variable takes a failure of the call, so one check below handles
        // both.
        GVariant* out = bus == nullptr ? nullptr
                                       : g_dbus_connection_call_sync(bus, destination.c_str(), path, interface, method,
                                                                     parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                                     20000, nullptr, &error);
        if (error != nullptr && failure != nullptr) *failure = error->message;
        g_clear_error(&error);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // A non-null reply carries a reference of its own; the two readers below release it when
        // they have finished with it.
        return out;
    });
    // Each turn only asks whether the reply is there, without waiting, so the loop goes on serving
    // the item. Should the pumping give up early, get() below still waits for the thread, whose
    // lambda refers to this function's locals.
    pump_until([&] { return reply.wait_for(0ms) == std::future_status::ready; });
    GVariant* out = reply.get();
    g_variant_unref(parameters);
    return out;
}

// A property of the tray item, as the host reads it.
json tray_item_property(const std::string& item, const char* property) {
    std::string failure;
    GVariant* reply = call_on_bus(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), &failure);
    // A failure comes back as a text too. Compared with the expected value it fails the test and
    // shows the bus error in the message.
    if (reply == nullptr) return json("failed: " + failure);
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The printed form makes values of different types comparable as text, without type
    // annotations: a string keeps its quotes, as in 'vantorel', and a boolean reads false.
    gchar* text = g_variant_print(value, FALSE);
    json out = text;
    g_free(text);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

// The exported menu's entries as "label", "-" for a separator, "[x] label" / "[ ] label" for check
// items, with their dbusmenu ids.
std::vector<std::pair<std::int32_t, std::string>> exported_menu(const std::string& item) {
    // Turns the nested dbusmenu reply into a flat list that can be compared in one go. When the
    // call fails, the list stays empty, which no expectation here takes for a valid menu.
    std::vector<std::pair<std::int32_t, std::string>> out;
    // Asks for the layout from the root entry 0, with no limit on depth (-1) and an empty list of
    // names, which stands for all properties.
    GVariant* reply = call_on_bus(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // A node is the triple of id, properties and children, so index 2 of the root holds the top
    // entries. Each of them is wrapped in a variant and has to be unwrapped before its own triple
    // can be read.
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        GVariantDict dict;
        g_variant_dict_init(&dict, props);
        // A lookup leaves its variable untouched when the key is missing, so these start values
        // are what an absent property reads as. A plain item, for instance, has no toggle type and
        // keeps null there.
        const gchar* type = nullptr;
        const gchar* label = nullptr;
        const gchar* toggle = nullptr;
        gint32 state = 0;
        g_variant_dict_lookup(&dict, "type", "&s", &type);
        g_variant_dict_lookup(&dict, "label", "&s", &label);
        g_variant_dict_lookup(&dict, "toggle-type", "&s", &toggle);
        g_variant_dict_lookup(&dict, "toggle-state", "i", &state);
        std::string text;
        // A separator is recognised first, since it has no useful label. A toggle type marks a
        // check item: state 1 with the label 中杯 becomes "[x] 中杯", another state "[ ] 中杯". Anything
        // else is its bare label.
        if (type != nullptr && std::string_view(type) == "separator") text = "-";
        else if (toggle != nullptr) text = std::string(state == 1 ? "[x] " : "[ ] ") + (label ? label : "");
        else text = label ? label : "";
        // The text is a copy by now. That matters because the strings looked up above point into
        // the properties, which are released on the next lines.
        out.emplace_back(id, text);
        g_variant_dict_clear(&dict);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

// Drops the ids, which the exporting side chooses; the tests compare the visible entries and use
// an id only to send an event back.
std::vector<std::string> texts_of(const std::vector<std::pair<std::int32_t, std::string>>& menu) {
    std::vector<std::string> out;
    for (const auto& [id, text] : menu) out.push_back(text);
    return out;
}

// The labels of the pop-up menu that is shown, if one is.
std::vector<std::string> shown_popup_menu() {
    // An opened GTK menu is the child of a top-level window of its own, so it is found by going
    // through the process's windows. The search ends with the first menu that yields entries, and
    // an empty result means that none is open.
    std::vector<std::string> out;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* t = toplevels; t != nullptr && out.empty(); t = t->next) {
        GtkWidget* window = GTK_WIDGET(t->data);
        // A menu that was built but not opened can have its window already, so only mapped windows
        // count.
        if (!gtk_widget_get_mapped(window)) continue;
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
        if (child == nullptr || !GTK_IS_MENU(child)) continue;
        GList* items = gtk_container_get_children(GTK_CONTAINER(child));
        for (GList* i = items; i != nullptr; i = i->next) {
            // Check marks are not read here, so a check item appears with its bare label, unlike
            // in the exported menu. The expected lists of the two differ for that reason.
            const gchar* label = GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            out.emplace_back(label != nullptr ? label : "");
        }
        g_list_free(items);
    }
    g_list_free(toplevels);
    return out;
}

// With a StatusNotifierWatcher on the bus the tray is an item of the shell's own: the host sees
// its tooltip, menu and icon, a left click (Activate) shows the hidden main window, the right
// click (ContextMenu) opens the menu, and a choice in the exported menu reaches the menu handler.
TEST(GtkShellOnX11, TrayIsAStatusNotifierItemWhoseLeftClickShowsTheMainWindow) {
    ASSERT_NE(session, nullptr);
    // Must exist before the tray is created, because its presence on the bus is what makes the
    // shell export an item instead of falling back to an AppIndicator.
    test::FakeStatusNotifierWatcher watcher;
    std::vector<std::string> choices;
    std::vector<TrayEvent> clicks;
    ShellBuilder builder;
    builder.on_menu_event([&](AppHandle&, const std::string& id) { choices.push_back(id); });
    // The program's own handler of tray events, behind a record of them.
    builder.on_tray_event([&](AppHandle& app, const TrayEvent& e) {
        // Recorded before being passed on, so the test can count and inspect the clicks while the
        // program's real handler still does its work.
        clicks.push_back(e);
        app::handle_tray_icon_event(app, e);
    });
    auto shell = build_shell(one_window_config(), std::move(builder));
    ASSERT_TRUE(shell);
    const Menu menu{{MenuItem::item("show", "显示 / 隐藏工作空间"), MenuItem::separator(),
                     MenuItem::item("settings", "设置"), MenuItem::check("desktop-icon-size-small", "中杯", true, true),
                     MenuItem::check("desktop-icon-size-medium", "大杯", true, false), MenuItem::separator(),
                     MenuItem::item("quit", "退出软件")}};
    TrayConfig config;
    config.id = "vantorel";
    config.tooltip = "Vantorel Manager";
    config.icon = app::default_window_icon();
    config.menu = menu;
    const auto tray = shell->create_tray(config);
    ASSERT_TRUE(tray.has_value()) << tray.error();
    const std::string item = shell->tray_status_notifier_name("vantorel");
    ASSERT_FALSE(item.empty()) << "the tray fell back to an AppIndicator";
    // Compared as a whole list: the item has to register itself, and exactly once.
    EXPECT_EQ(watcher.registered(), std::vector<std::string>{item});

    EXPECT_EQ(tray_item_property(item, "ToolTip"), "('', [], 'Vantorel Manager', '')");
    // A host that reads true here would open the menu on a left click as well; false is what lets
    // it send Activate.
    EXPECT_EQ(tray_item_property(item, "ItemIsMenu"), "false");
    EXPECT_EQ(tray_item_property(item, "Id"), "'vantorel'");
    EXPECT_EQ(tray_item_property(item, "Menu"), "'/MenuBar'");
    // The full text lists every byte of the picture, so only the beginning is compared, which
    // gives the 16 by 16 size; the failure message is cut to 40 characters for the same reason.
    const std::string pixmap = tray_item_property(item, "IconPixmap").get<std::string>();
    EXPECT_TRUE(pixmap.starts_with("[(16, 16, [")) << pixmap.substr(0, 40);

    const std::vector<std::string> texts{"显示 / 隐藏工作空间", "-", "设置", "[x] 中杯", "[ ] 大杯", "-", "退出软件"};
    auto exported = exported_menu(item);
    EXPECT_EQ(texts_of(exported), texts);

    // The left click shows the hidden main window.
    const WindowPtr main = shell->get_window("main");
    // An error counts as visible here, so the test goes on only when the window is known to be
    // hidden. Otherwise the left click would have nothing to prove.
    ASSERT_FALSE(main->is_visible().value_or(true));
    ASSERT_NE(call_on_bus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", 40, 2)),
              nullptr);
    EXPECT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    ASSERT_EQ(clicks.size(), 1u);
    // The numbers passed to Activate come through as the position of the click.
    EXPECT_EQ(clicks[0].position, (PhysicalPosition{40, 2}));
    // The middle click is another event, which shows nothing by itself.
    ASSERT_NE(call_on_bus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "SecondaryActivate",
                          g_variant_new("(ii)", 1, 1)),
              nullptr);
    // Two recorded clicks in all: the left one and this one. The wait is needed because the bus
    // reply and the delivery to the handler are separate steps.
    EXPECT_TRUE(pump_until([&] { return clicks.size() == 2; }));
    EXPECT_EQ(clicks[1].button, MouseButton::Middle);

    // The right click opens the same menu.
    ASSERT_NE(call_on_bus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu",
                          g_variant_new("(ii)", 100, 100)),
              nullptr);
    std::vector<std::string> popup;
    // The condition stores what it read, so the comparison below uses the very list that ended the
    // wait and not a later reading, when the menu might have closed.
    EXPECT_TRUE(pump_until([&] { return !(popup = shown_popup_menu()).empty(); }));
    EXPECT_EQ(popup, (std::vector<std::string>{"显示 / 隐藏工作空间", "-", "设置", "中杯", "大杯", "-", "退出软件"}));

    // A choice in the exported menu reaches the menu handler with the item's id.
    ASSERT_EQ(exported.size(), texts.size());
    // Entry 2 is 设置, the third in the list above. The event carries the numeric id that the export
    // gave it, and the shell has to translate that back to the item's own id, settings.
    ASSERT_NE(call_on_bus(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", exported[2].first, "clicked", g_variant_new_int32(0), 0u)),
              nullptr);
    EXPECT_TRUE(pump_until([&] { return !choices.empty(); }));
    EXPECT_EQ(choices, std::vector<std::string>{"settings"});

    // A new menu replaces the exported one as a whole.
    ASSERT_TRUE((*tray)->set_menu(Menu{{MenuItem::item("show", "显示 / 隐藏工作空间"), MenuItem::separator(),
                                         MenuItem::item("quit", "退出软件")}}));
    std::vector<std::string> replaced;
    // The export is read again until it has three entries in place of the seven before. Each
    // reading pumps the loop itself, so the shell can apply the change in between.
    EXPECT_TRUE(pump_until([&] {
        replaced = texts_of(exported_menu(item));
        return replaced.size() == 3;
    }));
    EXPECT_EQ(replaced, (std::vector<std::string>{"显示 / 隐藏工作空间", "-", "退出软件"}));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// The page's title, once the page has set one that starts with `prefix`.
std::string wait_for_title(gtk::GtkShell& shell, const std::string& prefix) {
    // The title is the channel by which pages report to these tests, and reading it needs the
    // shell's own window type for access to the web view. The last title read is returned even
    // when the wait lapses, so a caller's comparison shows where the page got stuck.
    auto window = std::dynamic_pointer_cast<gtk::GtkShellWindow>(shell.get_window("main"));
    std::string title;
    pump_until([&] {
        // The view has no title until the page has set one; that, like a missing window, reads as
        // an empty string and keeps the wait going.
        const char* t = window && window->view() ? webkit_web_view_get_title(window->view()) : nullptr;
        title = t != nullptr ? t : "";
        return title.starts_with(prefix);
    });
    return title;
}

TEST(GtkShellOnX11, EvalRunsInAPageUnderThePolicy) {
    ASSERT_NE(session, nullptr);
    auto config = one_window_config();
    // There is no 'unsafe-inline' for scripts, so an eval carried out by adding a script element
    // to the page would be blocked. The shell's eval has to work regardless.
    config.content_security_policy = "default-src 'self'; script-src 'self'";
    auto shell = build_shell(config, {}, "<!doctype html><title>before</title><body data-mode=logo>");
    ASSERT_TRUE(shell);
    EXPECT_EQ(wait_for_title(*shell, "before"), "before");
    // The new title takes its second word from the body's data attribute, so "after logo" shows
    // that the script ran in this page's document.
    ASSERT_TRUE(shell->get_window("main")->eval("document.title = 'after ' + document.body.dataset.mode;"));
    EXPECT_EQ(wait_for_title(*shell, "after"), "after logo");
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

TEST(GtkShellOnX11, AssetProtocolServesAllowedFilesToThePageAndRefusesOthers) {
    ASSERT_NE(session, nullptr);
    const fs::path allowed = session->root() / "library";
    const fs::path outside = session->root() / "elsewhere";
    fs::create_directories(allowed);
    fs::create_directories(outside);
    const Image icon = app::default_window_icon();
    // Both files have the same name and content, so only the folder can decide between serving and
    // refusing. The space and the Chinese characters in the name have to survive the way through
    // the address.
    for (const fs::path& file : {allowed / "预览 1.png", outside / "预览 1.png"}) {
        // The pixel buffer borrows the icon's memory without copying it, and the icon outlives it.
        // A row takes 64 bytes: 16 pixels of 4 bytes each.
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 64,
                                                     nullptr, nullptr);
        ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
        g_object_unref(pixbuf);
    }
    const auto url = [](const fs::path& file) {
        // With no exceptions given, the slashes are escaped too, so /a/b becomes %2Fa%2Fb and the
        // whole path forms one segment after the host. Non-ASCII characters are escaped as well.
        gchar* escaped = g_uri_escape_string(file.c_str(), nullptr, FALSE);
        std::string out = "asset://localhost/" + std::string(escaped);
        g_free(escaped);
        return out;
    };
    auto config = one_window_config();
    config.content_security_policy = "default-src 'self'; img-src asset:; script-src 'self' 'unsafe-inline'";
    // Each image notes its own result under its id, and the title is set only when both have one.
    // The test can then wait for a single title instead of for two loads that may end in either
    // order.
    const std::string page = "<!doctype html><meta charset=utf-8><title>loading</title>"
                             "<img id=allowed src='" + url(allowed / "预览 1.png") + "'>"
                             "<img id=outside src='" + url(outside / "预览 1.png") + "'>"
                             "<script>"
                             "const seen = {};"
                             "for (const img of document.images) {"
                             "  const note = (what) => { seen[img.id] = what;"
                             "    if (Object.keys(seen).length === 2)"
                             "      document.title = 'done ' + JSON.stringify(seen); };"
                             "  img.onload = () => note('load ' + img.naturalWidth);"
                             "  img.onerror = () => note('error');"
                             "}"
                             "</script>";
    auto shell = build_shell(config, {}, page);
    ASSERT_TRUE(shell);
    // Allowed before the page asks for anything: the window loads when the loop runs.
    ASSERT_TRUE(shell->asset_scope().allow_directory(allowed).has_value());
    const std::string title = wait_for_title(*shell, "done ");
    ASSERT_TRUE(title.starts_with("done ")) << title;
    // The five characters of "done " are cut off and the rest is read as JSON. The width of 16
    // shows that the served file was decoded as the picture saved above, not merely answered.
    EXPECT_EQ(json::parse(title.substr(5)), json({{"allowed", "load 16"}, {"outside", "error"}}));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// Code that polls the pointer and the window list must not depend on the main loop, so the
// questions are put from a thread while this one stands still.
TEST(GtkShellOnX11, PointerAndTopLevelWindowsAreReadFromAnyThread) {
    ASSERT_NE(session, nullptr);
    auto shell = build_shell(one_window_config());
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    // GDK has its own connection and buffer. This makes the server process the window's pending
    // requests before another connection lists the windows.
    XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);

    Display* pointer = XOpenDisplay(nullptr);
    ASSERT_NE(pointer, nullptr);
    XTestFakeMotionEvent(pointer, 0, 123, 45, CurrentTime);
    XTestFakeButtonEvent(pointer, 1, True, CurrentTime);
    XSync(pointer, False);
    // The pollers' questions, asked on a thread that never touches GTK.
    ShellResult<PhysicalPosition> at;
    bool pressed = false, released = true;
    ShellResult<std::vector<TopLevelWindow>> windows;
    // The release is sent from inside the thread, between the two readings of the button, and
    // synchronised before the second. Both states are thus seen in a known order.
    std::thread poller([&] {
        at = shell->cursor_position();
        pressed = shell->left_button_down();
        XTestFakeButtonEvent(pointer, 1, False, CurrentTime);
        XSync(pointer, False);
        released = !shell->left_button_down();
        windows = shell->top_level_windows();
    });
    // A plain join without pumping: an answer that had to be fetched through this thread's loop
    // would leave the test hanging here.
    poller.join();
    XCloseDisplay(pointer);
    EXPECT_EQ(at, (PhysicalPosition{123, 45}));
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(released);
    ASSERT_TRUE(windows.has_value()) << windows.error();
    // Both title and visibility are required, as the list may hold other windows of this process.
    // The process id is then checked on the window that was found.
    const auto own = std::ranges::find_if(*windows, [](const TopLevelWindow& w) {
        return w.title == "Vantorel Manager" && w.visible;
    });
    ASSERT_NE(own, windows->end());
    EXPECT_EQ(own->process_id, static_cast<std::uint32_t>(::getpid()));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

TEST(GtkShellOnX11, ADropOfLocalFilesReachesTheWindowAndItsPage) {
    ASSERT_NE(session, nullptr);
    const fs::path dropped = session->root() / "拖入 文件.png";
    std::ofstream(dropped) << "x";
    auto config = one_window_config();
    // A known place on the screen, so the drop point can be calculated. Screen point 500,250 less
    // the window's corner 300,100 gives 200,150, which both the shell's event and the page's
    // payload must show.
    config.windows[0].position = PhysicalPosition{300, 100};
    config.content_security_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
    // The page keeps the drop (no navigation to the file) and notes the shell's event in its title.
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>waiting</title><body style='margin:0;height:100vh'>"
        "<script>"
        "document.addEventListener('dragover', (e) => e.preventDefault());"
        "document.addEventListener('drop', (e) => e.preventDefault());"
        "window.vantorel = { __dispatch: (event, payload) => {"
        "  document.title = event + ' ' + JSON.stringify(payload); } };"
        "</script>";
    auto shell = build_shell(config, {}, page);
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    std::vector<WindowEvent> drops;
    main->on_event([&](const WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::FileDrop) drops.push_back(e);
    });
    ASSERT_TRUE(main->show());
    ASSERT_EQ(wait_for_title(*shell, "waiting"), "waiting");

    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    // A drag of the file from another window of this process, by real pointer events.
    Display* pointer = XOpenDisplay(nullptr);
    ASSERT_NE(pointer, nullptr);
    // The drag runs from 80,50 to 500,250 on the screen, and the last argument tells it when the
    // drop has been noticed by the window's handler.
    EXPECT_TRUE(test::drag_files({dropped}, pointer, {80, 50}, {500, 250}, 10, [&] { return !drops.empty(); }));
    const std::string title = wait_for_title(*shell, std::string(gtk::file_drop_event));
    XCloseDisplay(pointer);

    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].paths, std::vector<std::string>{dropped.string()});
    EXPECT_EQ(drops[0].position, (PhysicalPosition{200, 150}));
    ASSERT_TRUE(title.starts_with(std::string(gtk::file_drop_event) + " ")) << title;
    // Skips the event's name and the one space behind it; what is left is the payload as JSON.
    EXPECT_EQ(json::parse(title.substr(gtk::file_drop_event.size() + 1)),
              json({{"paths", {dropped.string()}}, {"position", {{"x", 200}, {"y", 150}}}}));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// A page that does not cancel drops itself (as a page might forget to) still keeps its place: a
// dropped file, a script that sets `location` elsewhere and a new window are all refused by the
// shell, and the page's commands keep working.
TEST(GtkShellOnX11, APageStaysHomeWhateverIsDroppedOrWhereverAScriptSendsIt) {
    ASSERT_NE(session, nullptr);
    const fs::path dropped = session->root() / "dropped-on-a-page.txt";
    std::ofstream(dropped) << "x";
    auto config = one_window_config();
    config.windows[0].position = PhysicalPosition{300, 100};
    config.content_security_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
    // The counter lives in the page's script, so it shows more than that a command was answered: a
    // page that had been loaded anew would begin again at 1.
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>loading</title><body style='margin:0;height:100vh'>"
        "<script src='/assets/event.js'></script><script>"
        "document.title = 'home';"
        "let answers = 0;"
        "window.ping = () => window.vantorel.invoke('ping', {})"
        "  .then((r) => { answers += 1; document.title = 'answered ' + answers + ' ' + r; },"
        "        (e) => { document.title = 'failed ' + e; });"
        "</script>";
    ShellBuilder builder;
    // Answers each command with its own name as a JSON string, quotes included. The command ping
    // therefore comes back as "ping" and gives the title "answered 1 ping".
    builder.invoke_handler([](Invocation call) {
        std::move(call.answer).send(Answer::success("\"" + call.command + "\""));
        return true;
    });
    auto shell = build_shell(config, std::move(builder), page);
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    auto view = std::dynamic_pointer_cast<gtk::GtkShellWindow>(main)->view();
    std::vector<WindowEvent> drops;
    main->on_event([&](const WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::FileDrop) drops.push_back(e);
    });
    ASSERT_TRUE(main->show());
    ASSERT_EQ(wait_for_title(*shell, "home"), "home");
    ASSERT_TRUE(pump_until([&] { return main->is_visible().value_or(false); }));
    // Copied into a string at once, because the view owns the returned text and may replace it
    // when the address changes.
    const std::string home = webkit_web_view_get_uri(view);

    Display* pointer = XOpenDisplay(nullptr);
    ASSERT_NE(pointer, nullptr);
    EXPECT_TRUE(test::drag_files({dropped}, pointer, {80, 50}, {500, 250}, 10, [&] { return !drops.empty(); }));
    XCloseDisplay(pointer);
    // Asked after the drop has been delivered, so an answer means that the page and its bridge
    // survived it; the address is compared afterwards.
    ASSERT_TRUE(main->eval("ping();"));
    EXPECT_EQ(wait_for_title(*shell, "answered 1"), "answered 1 ping");
    EXPECT_EQ(webkit_web_view_get_uri(view), home);

    ASSERT_TRUE(main->eval("location.href = 'https://example.org/elsewhere'; window.open('https://example.org/new');"));
    // The delay gives the navigation and the new window from the line above time to begin.
    // Reaching "answered 2" then shows that the same page instance with its counter is still
    // there.
    ASSERT_TRUE(main->eval("setTimeout(ping, 50);"));
    EXPECT_EQ(wait_for_title(*shell, "answered 2"), "answered 2 ping");
    EXPECT_EQ(webkit_web_view_get_uri(view), home);
    // Going elsewhere within the program's own origin is allowed.
    ASSERT_TRUE(main->eval("location.href = 'index.html?again';"));
    // The counterpart to the refusals: a blanket ban on navigation would pass everything above but
    // fail here.
    EXPECT_TRUE(pump_until([&] { return std::string(webkit_web_view_get_uri(view)).ends_with("?again"); }));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// A command that answers long after its call, the page idle all the while (longer than the ten
// seconds after which the web view drops the JavaScript context it reads script values in), still
// reaches the page whole, a result as a failure, answered from another thread as commands are; and
// the page's calls go on working once the web view has dropped that context again.
TEST(GtkShellOnX11, AnswersGivenAfterALongIdleReachThePageWhole) {
    // The page collects its answers and reports the whole list back through a command. The test
    // therefore compares what the page actually received, after the full way there and back.
    ASSERT_NE(session, nullptr);
    auto config = one_window_config();
    config.content_security_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>loading</title>"
        "<script src='/assets/event.js'></script><script>"
        "const answers = [];"
        "window.call = (cmd) => window.vantorel.invoke(cmd, {}).then("
        "  (value) => ({ ok: true, value }), (error) => ({ ok: false, type: typeof error, error }))"
        "  .then((answer) => { answers.push(answer); return window.vantorel.invoke('report', { answers }); });"
        "document.title = 'ready';"
        "</script>";
    // Commands other than report and ping are parked here unanswered, so the test itself decides
    // when and from which thread each answer goes out.
    std::vector<AnswerChannel> held;
    json reported = json::array();  // the answers the page has received, as it reports them
    ShellBuilder builder;
    builder.invoke_handler([&](Invocation call) {
        if (call.command == "report") {
            // The body can hold something other than JSON. In that case the list stays as it was,
            // and the wait for the next answer goes on.
            if (const auto* body = std::get_if<json>(&call.body)) reported = body->value("answers", json());
            std::move(call.answer).send(Answer::success("null"));
        } else if (call.command == "ping") {
            std::move(call.answer).send(Answer::success("\"pong\""));
        } else {
            held.push_back(std::move(call.answer));
        }
        return true;
    });
    auto shell = build_shell(config, std::move(builder), page);
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    ASSERT_TRUE(main->show());
    ASSERT_EQ(wait_for_title(*shell, "ready"), "ready");
    // The second call starts only after the first has been answered and reported, so two held
    // channels further down mean that the first answer has already arrived in the page.
    ASSERT_TRUE(main->eval("call('analyse').then(() => call('analyse-again'));"));
    ASSERT_TRUE(pump_until([&] { return held.size() == 1; }));

    // An analysis of thirty rows, as an import dialog shows them.
    json rows = json::array();
    for (int i = 0; i < 30; ++i) {
        rows.push_back({{"name", fmt::format("木纹材质 {:02}", i)},
                        {"path", fmt::format("/素材/木纹 #{}/wood_{:02}.max", i, i)},
                        {"size", 1048576 * i},
                        {"tags", {"木", "PBR", nullptr}}});
    }
    const json analysis = {{"rows", rows}, {"total", 30}, {"note", "含引号\"与反斜杠\\"}};
    pump_for(12s);
    // The channel is moved into the thread, and the lambda is mutable so that it can be moved on
    // from there. The thread is joined at once, without pumping, so sending must not wait for this
    // thread's loop.
    std::thread([answer = std::move(held[0]), text = analysis.dump()]() mutable {
        std::move(answer).send(Answer::success(text));
    }).join();
    ASSERT_TRUE(pump_until([&] { return held.size() == 2; }));
    pump_for(12s);
    std::thread([answer = std::move(held[1])]() mutable {
        std::move(answer).send(Answer::failure("导入分析失败：读取 “wood_03.max” 超时"));
    }).join();
    // Waits for at least the given number of answers and returns a copy of the list. On a time-out
    // it returns what has arrived so far, and the caller's size check then prints it.
    const auto answered = [&](std::size_t count) {
        pump_until([&] { return reported.is_array() && reported.size() >= count; });
        return reported;
    };
    const json two = answered(2);
    ASSERT_TRUE(two.is_array() && two.size() == 2) << two.dump();
    EXPECT_EQ(two[0], json({{"ok", true}, {"value", analysis}}));
    EXPECT_EQ(two[1], json({{"ok", false}, {"type", "string"}, {"error", "导入分析失败：读取 “wood_03.max” 超时"}}));

    // Past another idle span, a new call is answered as ever.
    pump_for(12s);
    // This command is answered straight from the handler, unlike the two held ones, and has to
    // work after the third idle span of twelve seconds.
    ASSERT_TRUE(main->eval("call('ping');"));
    const json three = answered(3);
    ASSERT_TRUE(three.is_array() && three.size() == 3) << three.dump();
    EXPECT_EQ(three[2], json({{"ok", true}, {"value", "pong"}}));
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

// Files dragged out of the main window through the shell's file drag, by real pointer events, to a
// plain drop target of this process.
struct DropTarget {
    // Filled by the drop handler below. An empty list means that nothing was received, and
    // resetting the whole object prepares it for the next drag.
    std::vector<std::string> uris;
    std::optional<PhysicalPosition> at;
};

void on_target_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData* data, guint, guint, gpointer self) {
    auto* target = static_cast<DropTarget*>(self);
    // The list ends with a null and may itself be null when the data holds no addresses; the loop
    // covers both cases, and freeing null is allowed. The strings are copied before the list goes.
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) target->uris.emplace_back(*u);
    g_strfreev(uris);
    target->at = PhysicalPosition{x, y};
}

// Both ends of the drag live in this process, so this thread has to keep pumping: the source, the
// drop target and the shell's callback are all served by the same loop.
TEST(GtkShellOnX11, FilesDraggedOutOfTheWindowReachADropTargetAndEscapeCancels) {
    ASSERT_NE(session, nullptr);
    const fs::path first = session->root() / "out one.png";
    // The number sign and the Chinese characters need escaping in an address; a bare number sign
    // would cut the file name off there as a fragment.
    const fs::path second = session->root() / "out#2 材质.png";
    std::ofstream(first) << "1";
    std::ofstream(second) << "2";
    auto config = one_window_config();
    config.windows[0].position = PhysicalPosition{300, 100};
    auto shell = build_shell(config, {}, "<!doctype html><title>waiting</title><body style='margin:0;height:100vh'>");
    ASSERT_TRUE(shell);
    const WindowPtr main = shell->get_window("main");
    ASSERT_TRUE(main->show());
    ASSERT_EQ(wait_for_title(*shell, "waiting"), "waiting");
    // Called once the page has loaded and before the first pointer press, ahead of the drags that
    // are started further down.
    ASSERT_TRUE(main->prepare_file_drags());

    DropTarget received;
    GtkWidget* target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The target is asked for 160 by 100 at 20,20, so the drop point 100,70 lies at its centre,
    // well away from the main window, whose corner is at 300,100.
    gtk_window_move(GTK_WINDOW(target), 20, 20);
    gtk_window_set_default_size(GTK_WINDOW(target), 160, 100);
    GtkWidget* area = gtk_event_box_new();
    GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
    // With all defaults GTK itself accepts the motion, asks for the data on a drop and finishes
    // the drag. The receiving handler is then the only part the test has to supply.
    gtk_drag_dest_set(area, GTK_DEST_DEFAULT_ALL, &entry, 1, GDK_ACTION_COPY);
    g_signal_connect(area, "drag-data-received", G_CALLBACK(&on_target_data), &received);
    gtk_container_add(GTK_CONTAINER(target), area);
    gtk_widget_show_all(target);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(target) && main->is_visible().value_or(false); }));
    pump_for(100ms);

    Display* pointer = XOpenDisplay(nullptr);
    ASSERT_NE(pointer, nullptr);
    // Each step waits for the server and then pumps for 30 ms, so GTK sees a series of movements.
    // Sent all at once, they might be merged into one jump.
    const auto move = [&](int x, int y) {
        XTestFakeMotionEvent(pointer, 0, x, y, CurrentTime);
        XSync(pointer, False);
        pump_for(30ms);
    };
    const auto button = [&](bool down) {
        XTestFakeButtonEvent(pointer, 1, down ? True : False, CurrentTime);
        XSync(pointer, False);
        pump_for(30ms);
    };
    // Empty until the callback has run, so a drag that is still going on can be told apart from
    // one that ended with an error.
    std::optional<ShellResult<FileDragEnd>> ended;
    // Clears the last outcome, then puts the pointer inside the main window and presses the button
    // before asking for the drag: a drag is carried by a button that is already held.
    const auto start = [&] {
        ended.reset();
        move(500, 250);
        button(true);
        FileDragRequest request;
        request.paths = {first, second};
        // The picture is 2 by 2 pixels at 4 bytes each, which makes the 16 bytes.
        request.image = FileDragImage{2, 2, 1, 1, 0xFFFFFFFF, std::vector<std::uint8_t>(16, 0xff)};
        return main->drag_files_out(std::move(request), [&](ShellResult<FileDragEnd> end) { ended = std::move(end); });
    };

    ASSERT_TRUE(start());
    // The tenth step ends at 500 - 400 = 100 and 250 - 180 = 70, the middle of the target. The
    // move after the loop repeats that point, giving the target one more round of pumping before
    // the button is released.
    for (int step = 1; step <= 10; ++step) move(500 - step * 40, 250 - step * 18);
    move(100, 70);
    button(false);
    // The end of the drag and the arrival of the data are reported to different receivers and may
    // come in either order, so both are waited for.
    EXPECT_TRUE(pump_until([&] { return ended.has_value() && !received.uris.empty(); }));
    // GLib forms the expected addresses from the file names, so the comparison covers the escaping
    // and the order of the files.
    gchar* first_uri = g_filename_to_uri(first.c_str(), nullptr, nullptr);
    gchar* second_uri = g_filename_to_uri(second.c_str(), nullptr, nullptr);
    EXPECT_EQ(received.uris, (std::vector<std::string>{first_uri, second_uri}));
    EXPECT_NE(std::string(first_uri).find("out%20one.png"), std::string::npos);
    EXPECT_TRUE(std::string(second_uri).starts_with("file://"));
    g_free(first_uri);
    g_free(second_uri);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_FALSE((*ended)->cancel);
    EXPECT_EQ((*ended)->pointer, (PhysicalPosition{100, 70}));
    EXPECT_TRUE(received.at.has_value());

    // Escape during the drag cancels it.
    received = {};
    ASSERT_TRUE(start());
    // Five steps only, to 500 - 200 = 300 and 250 - 90 = 160. That is short of the target, and it
    // is the position the cancelled drag has to report.
    for (int step = 1; step <= 5; ++step) move(500 - step * 40, 250 - step * 18);
    const KeyCode escape = XKeysymToKeycode(pointer, XK_Escape);
    XTestFakeKeyEvent(pointer, escape, True, CurrentTime);
    XTestFakeKeyEvent(pointer, escape, False, CurrentTime);
    XSync(pointer, False);
    EXPECT_TRUE(pump_until([&] { return ended.has_value(); }));
    // Cancelling the drag does not let go of the simulated button. It is released here so that the
    // pointer is not left pressed on the shared display for whatever runs next.
    button(false);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_TRUE((*ended)->cancel);
    EXPECT_EQ((*ended)->pointer, (PhysicalPosition{300, 160}));
    // Releasing the button after the cancel must not count as a drop, so the target has to remain
    // without files.
    EXPECT_TRUE(received.uris.empty());

    XCloseDisplay(pointer);
    gtk_widget_destroy(target);
    shell->exit(0);
    EXPECT_EQ(shell->run(), 0);
}

}  // namespace
}  // namespace vantorel::platform
