#include "app/program_entry.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/config_sandbox.hpp"
#include "system/webview_runtime.hpp"

extern char** environ;

namespace {

namespace app = vantorel::app;
namespace fs = std::filesystem;
using vantorel::test::ConfigSandbox;
using namespace std::chrono_literals;

// ---- the switches -------------------------------------------------------------------------

TEST(ProgramVersion, IsComparedByteForByte) {
    EXPECT_TRUE(app::is_program_version("0.2.13"));
    for (const char* other : {"0.2.13 ", " 0.2.13", "v0.2.13", "0.2.13.0", "0.2.1", "", "0.2.13\n"})
        EXPECT_FALSE(app::is_program_version(other)) << "[" << other << "]";
    EXPECT_FALSE(app::is_program_version(std::string_view("0.2.13\0", 7)));
}

std::optional<std::string> fixed_version() { return "2.44.1"; }
std::optional<std::string> no_version() { return std::nullopt; }

class SwitchPasses : public ::testing::Test {
protected:
    void TearDown() override { vantorel::system::install_webview_runtime_probe(nullptr); }
    static std::optional<int> run(std::vector<std::string_view> args) { return app::verification_exit_code(args); }
};

TEST_F(SwitchPasses, EachSwitchIsSoughtInItsOwnPass) {
    vantorel::system::install_webview_runtime_probe(&fixed_version);
    struct Case {
        std::vector<std::string_view> args;
        std::optional<int> expected;
    };
    const std::vector<Case> cases{
        {{"prog"}, std::nullopt},
        {{"prog", "--autostart"}, std::nullopt},
        {{"prog", "--verify-installed-version=0.2.13"}, std::nullopt},
        {{"prog", "--VERIFY-WEBVIEW2"}, std::nullopt},
        {{"prog", "--verify-installed-version", "0.2.13"}, 0},
        {{"prog", "--verify-installed-version", "0.2.12"}, 1},
        {{"prog", "--verify-installed-version"}, 1},
        {{"prog", "--verify-installed-version", "0.2.13\xff"}, 1},
        {{"prog", "--verify-webview2"}, 0},
        {{"prog", "--verify-installed-version=0.2.13", "--verify-webview2"}, 0},
        // The version test decides, whatever the order.
        {{"prog", "--verify-webview2", "--verify-installed-version", "0.0.1"}, 1},
        {{"prog", "--verify-installed-version", "0.0.1", "--verify-webview2"}, 1},
        // The first occurrence counts; the program path takes part.
        {{"prog", "--verify-installed-version", "x", "--verify-installed-version", "0.2.13"}, 1},
        {{"--verify-installed-version", "0.2.13"}, 0},
        {{"--verify-webview2"}, 0},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(run(c.args), c.expected) << shown;
    }
}

TEST_F(SwitchPasses, WebviewSwitchFollowsTheProbe) {
    vantorel::system::install_webview_runtime_probe(&no_version);
    EXPECT_EQ(run({"prog", "--verify-webview2"}), 1);
    vantorel::system::install_webview_runtime_probe(nullptr);
    EXPECT_EQ(run({"prog", "--verify-webview2"}), 1);
    vantorel::system::install_webview_runtime_probe(&fixed_version);
    EXPECT_EQ(run({"prog", "--verify-webview2"}), 0);
}

// ---- the real program ---------------------------------------------------------------------

int run_desktop_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const std::string program = std::string(VANTOREL_BIN_DIR) + "/vantorel_desktop";
    std::vector<char*> argv;
    std::vector<std::string> arg_copy = args;
    for (auto& a : arg_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

// What the real program's probe should find: whether the WebKitGTK library loads here.
int expected_webview_exit_code() {
    void* library = ::dlopen("libwebkit2gtk-4.1.so.0", RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return 1;
    // Left loaded: unloading WebKitGTK while its threads run crashes the process.
    return ::dlsym(library, "webkit_get_major_version") != nullptr ? 0 : 1;
}

TEST(DesktopProgram, AnswersTheVerificationSwitchesWithoutTouchingConfiguration) {
    ConfigSandbox sandbox;
    const std::string home = (sandbox.root() / "home").string();
    const std::string config = (sandbox.root() / "config").string();
    const std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + config,
                                       "XDG_CONFIG_DIRS=" + (sandbox.root() / "xdg").string(), "PATH=/usr/bin:/bin"};
    const int webview = expected_webview_exit_code();
    struct Case {
        std::vector<std::string> args;
        int expected;
    };
    const std::vector<Case> cases{
        {{"vantorel_desktop", "--verify-installed-version", "0.2.13"}, 0},
        {{"vantorel_desktop", "--verify-installed-version", "0.2.13 "}, 1},
        {{"vantorel_desktop", "--verify-installed-version", "v0.2.13"}, 1},
        {{"vantorel_desktop", "--verify-installed-version", "0.2.13.0"}, 1},
        {{"vantorel_desktop", "--verify-installed-version", "\xff\xfe"}, 1},
        {{"vantorel_desktop", "--verify-installed-version"}, 1},
        {{"vantorel_desktop", "--verify-installed-version=0.2.13", "--verify-webview2"}, webview},
        {{"vantorel_desktop", "--verify-webview2", "--verify-installed-version", "0.2.13"}, 0},
        {{"vantorel_desktop", "--verify-webview2", "--verify-installed-version", "0.2.1"}, 1},
        {{"vantorel_desktop", "--verify-installed-version", "0.2.1", "--verify-webview2"}, 1},
        {{"vantorel_desktop", "--verify-webview2"}, webview},
        {{"--verify-installed-version", "0.2.13"}, 0},  // the program path is searched too
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(run_desktop_program(c.args, env), c.expected) << shown;
    }
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(config));
}

// ---- the restart after an update ----------------------------------------------------------

constexpr auto written_at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

class RestartAfterUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        updates_ = sandbox_.root() / "lib" / "vantorel" / "updates";
        fs::create_directories(updates_);
        write_result(R"({"status":"success","exitCode":0,"message":"","expectedVersion":"0.2.13"})");
    }

    void write_result(const std::string& text) {
        ConfigSandbox::write(result_file(), text);
        const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, result_file().c_str(), times, 0), 0);
    }

    app::RestartContext context(std::chrono::nanoseconds age) {
        app::RestartContext c;
        c.argument_count = arguments_;
        c.is_elevated = [this] { return elevated_; };
        c.updates_dir = [this] { return updates_; };
        c.now = [age] { return written_at + std::chrono::duration_cast<std::chrono::system_clock::duration>(age); };
        c.own_executable = [] { return fs::path("/opt/vantorel/vantorel_desktop"); };
        c.launch = [this](const fs::path& program) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            launched_.push_back(program);
            if (launch_error_) return std::unexpected(*launch_error_);
            return {};
        };
        c.write_diagnostic = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            diagnostics_.emplace_back(line);
        };
        return c;
    }

    fs::path result_file() const { return updates_ / "install-update-result.json"; }
    fs::path marker() const { return updates_ / "install-update-unelevation-attempted-0.2.13.marker"; }
    bool marker_exists() const {
        std::error_code ec;
        return fs::symlink_status(marker(), ec).type() != fs::file_type::not_found;
    }

    ConfigSandbox sandbox_;
    fs::path updates_;
    std::size_t arguments_ = 0;
    bool elevated_ = true;
    std::optional<std::string> launch_error_;
    std::mutex mutex_;
    std::vector<fs::path> launched_;
    std::vector<std::string> diagnostics_;
};

TEST_F(RestartAfterUpdate, RequestsOneRestartRightAfterASuccessfulUpdate) {
    EXPECT_TRUE(app::restart_unelevated_after_update(context(600s)));
    ASSERT_TRUE(fs::is_regular_file(marker()));
    EXPECT_EQ(fs::file_size(marker()), 0u);
    EXPECT_EQ(launched_, std::vector<fs::path>{"/opt/vantorel/vantorel_desktop"});
    EXPECT_TRUE(diagnostics_.empty());

    // The marker allows one attempt per version.
    EXPECT_FALSE(app::restart_unelevated_after_update(context(600s)));
    EXPECT_EQ(launched_.size(), 1u);
}

TEST_F(RestartAfterUpdate, ReadsTheResultAsTheFrontEndDoes) {
    // The same reading as take_update_install_result: a byte order mark and white space around
    // the record do not hide a successful update.
    write_result("\xEF\xBB\xBF {\"status\":\"success\"}\r\n");
    EXPECT_TRUE(app::restart_unelevated_after_update(context(600s)));
    EXPECT_TRUE(marker_exists());
}

TEST_F(RestartAfterUpdate, ExactlyNineHundredSecondsStillCounts) {
    EXPECT_TRUE(app::restart_unelevated_after_update(context(900s)));
    EXPECT_TRUE(marker_exists());
}

TEST_F(RestartAfterUpdate, AnyUnmetConditionLeavesEverythingAlone) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::chrono::nanoseconds age = 600s;
    };
    const std::vector<Case> cases{
        {"900.5 s old", [] {}, 900s + 500ms},
        {"900 s and a nanosecond", [] {}, 900s + 1ns},
        {"written in the future", [] {}, -1s},
        {"status restartRequired",
         [this] { write_result(R"({"status":"restartRequired","exitCode":0})"); }},
        {"exit code 1603", [this] { write_result(R"({"status":"success","exitCode":1603})"); }},
        {"an extra --autostart", [this] { arguments_ = 1; }},
        {"not elevated", [this] { elevated_ = false; }},
        {"marker present", [this] { ConfigSandbox::write(marker(), ""); }},
        {"marker a dangling link", [this] { fs::create_symlink(updates_ / "gone", marker()); }},
        {"undecodable result", [this] { write_result(R"({"status":"success","status":"success"})"); }},
        {"result not UTF-8", [this] { write_result("{\"status\":\"success\xff\"}"); }},
        {"no result file", [this] { fs::remove(result_file()); }},
    };
    for (const auto& c : cases) {
        SetUp();
        arguments_ = 0;
        elevated_ = true;
        c.arrange();
        const bool marker_before = marker_exists();
        EXPECT_FALSE(app::restart_unelevated_after_update(context(c.age))) << c.what;
        EXPECT_EQ(marker_exists(), marker_before) << c.what;
        EXPECT_TRUE(launched_.empty()) << c.what;
        EXPECT_TRUE(diagnostics_.empty()) << c.what;
        std::error_code ignored;
        fs::remove(marker(), ignored);
    }
}

TEST_F(RestartAfterUpdate, FailedLaunchRemovesTheMarkerAndLogsOneLine) {
    launch_error_ = "no unprivileged user is known to restart as";
    EXPECT_FALSE(app::restart_unelevated_after_update(context(600s)));
    EXPECT_FALSE(marker_exists());
    EXPECT_EQ(launched_.size(), 1u);
    EXPECT_EQ(diagnostics_, std::vector<std::string>{
                                "[Vantorel startup] failed to request a standard-user restart through "
                                "/opt/vantorel/vantorel_desktop: no unprivileged user is known to restart as"});

    // The next start may try again.
    launch_error_.reset();
    EXPECT_TRUE(app::restart_unelevated_after_update(context(600s)));
}

TEST_F(RestartAfterUpdate, MissingExecutablePathIsNoRestart) {
    auto c = context(600s);
    c.own_executable = [] { return std::expected<fs::path, std::string>(std::unexpected("gone")); };
    EXPECT_FALSE(app::restart_unelevated_after_update(c));
    EXPECT_FALSE(marker_exists());
    EXPECT_TRUE(launched_.empty());
}

TEST_F(RestartAfterUpdate, TwoConcurrentStartsLaunchOnce) {
    const auto c = context(600s);
    std::latch start(2);
    std::atomic<int> answered_true{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
        starts.emplace_back([&] {
            start.arrive_and_wait();
            if (app::restart_unelevated_after_update(c)) ++answered_true;
        });
    }
    for (auto& t : starts) t.join();
    EXPECT_EQ(answered_true.load(), 1);
    EXPECT_EQ(launched_.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(marker()));
}

TEST_F(RestartAfterUpdate, SystemContextUsesTheUpdatesFolderOfTheLibraryRoot) {
    ConfigSandbox::write(sandbox_.config_dir() / "settings.json",
                         R"({"rootDirectory":")" + (sandbox_.root() / "lib").string() + R"("})");
    const auto c = app::system_restart_context(0);
    EXPECT_EQ(c.updates_dir(), updates_);
}

}  // namespace
