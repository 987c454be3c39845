#include "app/startup_check.hpp"

#include <gtest/gtest.h>

namespace {

namespace app = vantorel::app;

class FakeWindow final : public vantorel::platform::Window {
public:
    const std::string& label() const override { return label_; }

private:
    std::string label_ = "main";
};

struct StartupRecorder {
    std::vector<std::string> calls;
    std::vector<std::chrono::milliseconds> delays;
};

app::StartupCheckServices services(StartupRecorder& rec, vantorel::platform::WindowPtr window,
                                   std::expected<app::WindowVisibility, std::string> state,
                                   std::string identifier = "app.vantorel.desktop") {
    app::StartupCheckServices s;
    s.sleep_for = [&rec](std::chrono::milliseconds d) { rec.delays.push_back(d); };
    s.main_window = [window] { return window; };
    s.log_state = [&rec](std::string_view stage, const vantorel::platform::Window& w) {
        rec.calls.push_back("log " + std::string(stage) + " " + w.label());
    };
    s.read_visibility = [&rec, state](const vantorel::platform::Window&) {
        rec.calls.emplace_back("read");
        return state;
    };
    s.show_main_window = [&rec] { rec.calls.emplace_back("show"); };
    s.application_identifier = std::move(identifier);
    return s;
}

TEST(StartupVisibilityCheck, ShowsAHiddenOrMinimisedMainWindowOnly) {
    using V = app::WindowVisibility;
    struct Case {
        const char* what;
        std::expected<V, std::string> state;
        std::string identifier;
        bool shown;
    };
    const std::vector<Case> cases{
        {"hidden", V{false, false}, "app.vantorel.desktop", true},
        {"minimised", V{true, true}, "app.vantorel.desktop", true},
        {"hidden and minimised", V{false, true}, "app.vantorel.desktop", true},
        {"unreadable", std::unexpected(std::string("no handle")), "app.vantorel.desktop", true},
        {"visible", V{true, false}, "app.vantorel.desktop", false},
        {"visible, developer-test build", V{true, false}, "app.vantorel.desktop.devtest", true},
        {"visible, near miss of the developer-test id", V{true, false}, "app.vantorel.desktop.devtest ", false},
    };
    for (const auto& c : cases) {
        StartupRecorder rec;
        app::run_startup_visibility_check(services(rec, std::make_shared<FakeWindow>(), c.state, c.identifier));
        std::vector<std::string> expected{"log startup-check main", "read"};
        if (c.shown) expected.emplace_back("show");
        expected.emplace_back("log startup-check-complete main");
        EXPECT_EQ(rec.calls, expected) << c.what;
        EXPECT_EQ(rec.delays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700)}) << c.what;
    }
}

TEST(StartupVisibilityCheck, EndsQuietlyWithoutAMainWindow) {
    StartupRecorder rec;
    app::run_startup_visibility_check(services(rec, nullptr, app::WindowVisibility{false, false}));
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(rec.delays.size(), 1u);
}

}  // namespace
