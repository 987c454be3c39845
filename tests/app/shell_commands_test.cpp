#include "app/shell_commands.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_registry.hpp"
#include "commands/dispatcher.hpp"
#include "platform/desktop_launcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/invoke_program.hpp"
#include "support/eventually.hpp"
#include "support/private_dbus.hpp"


namespace {

using nlohmann::json;
using vantorel::platform::Answer;
using vantorel::platform::DesktopLauncher;
using vantorel::platform::DesktopPrograms;
using vantorel::platform::FileManagerBus;
using vantorel::test::FakeFileManager;
using vantorel::test::PrivateBus;
using vantorel::platform::headless::HeadlessShell;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stand-in for xdg-open: each run appends its arguments, one per line after a line with their
// count, to a log, and exits with the code it was made with. The file manager is asked on a
// private bus (none: an address where no bus listens).
class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("shell-commands-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (shell_) shell_->shutdown();
        // The openers are started and never waited for: the folder goes once none of this test's
        // stand-ins runs any more, or one still writing its record would find it half removed.
        vantorel::test::eventually([&] { return !a_stand_in_runs(); });
        std::filesystem::remove_all(dir_);
    }

    // Whether a process runs a program of this test's folder (its command line names the folder).
    bool a_stand_in_runs() const {
        const std::string folder = dir_.string() + "/";
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string pid = it->path().filename().string();
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string cmdline = read_file(it->path() / "cmdline");
            if (cmdline.find(folder) != std::string::npos) return true;
        }
        return false;
    }

    std::filesystem::path stand_in(const std::string& name, int exit_code) {
        const auto path = dir_ / name;
        // The record reaches the log in one write, so that a reader never sees half of it. Each
        // run's scratch file carries its own process id (outside the quotes, where the shell expands
        // it): one shared name let a finishing run remove the next run's record before it was added.
        const std::string log = (dir_ / (name + ".log")).string();
        std::ofstream(path) << "#!/bin/sh\n"
                            << "{ echo $#; printf '%s\\n' \"$@\"; } > '" << log << "'.$$\n"
                            << "cat '" << log << "'.$$ >> '" << log << "'; rm -f '" << log << "'.$$\n"
                            << "exit " << exit_code << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Each recorded run as its argument list.
    std::vector<std::vector<std::string>> runs(const std::string& name) const {
        std::istringstream log(read_file(dir_ / (name + ".log")));
        std::vector<std::vector<std::string>> out;
        std::string line;
        while (std::getline(log, line)) {
            std::vector<std::string> args(static_cast<std::size_t>(std::stoi(line)));
            for (auto& a : args) std::getline(log, a);
            out.push_back(std::move(args));
        }
        return out;
    }

    // The fallback opener is not waited for by the command: wait here until it has run.
    std::vector<std::vector<std::string>> runs_eventually(const std::string& name) const {
        vantorel::test::eventually([&] { return !runs(name).empty(); });
        return runs(name);
    }

    // The commands registered on the desktop table with this launcher, called as the page does.
    Answer call(const DesktopPrograms& programs, const std::string& command, json args) {
        if (shell_) shell_->shutdown();
        vantorel::commands::CommandRegistry registry;
        vantorel::app::register_shell_commands(registry, std::make_shared<const DesktopLauncher>(programs));
        auto dispatcher = vantorel::commands::Dispatcher::build(std::move(registry));
        EXPECT_TRUE(dispatcher) << dispatcher.error();
        shell_ = HeadlessShell::create(2);
        shell_->set_invoke_handler(vantorel::commands::make_invoke_handler(*dispatcher));
        return shell_->invoke("main", command, std::move(args)).wait().answer;
    }

    DesktopPrograms programs(int opener_code = 0, const PrivateBus* bus = nullptr) {
        return DesktopPrograms{stand_in("opener", opener_code), file_manager_bus(bus)};
    }
    FileManagerBus file_manager_bus(const PrivateBus* bus) const {
        return FileManagerBus{bus ? bus->address() : "unix:path=" + (dir_ / "no-bus").string(),
                              std::chrono::milliseconds(10000)};
    }

    std::filesystem::path dir_;
    std::shared_ptr<HeadlessShell> shell_;
};

const Answer ok = Answer::success("null");
Answer shell_failure(const std::string& message) { return Answer::failure(message); }

TEST_F(ShellCommands, OpenExternalOpensOnlyTheNormalisedWebAddress) {
    struct Case {
        std::string url;
        Answer answer;
        std::string opened;  // empty: nothing is opened
    };
    const std::vector<Case> cases{
        {"example.com", shell_failure("浏览器链接无效"), ""},
        {"", shell_failure("浏览器链接无效"), ""},
        {"mailto:a@b", shell_failure("只能打开 HTTP 或 HTTPS 地址"), ""},
        {"file:///x", shell_failure("只能打开 HTTP 或 HTTPS 地址"), ""},
        {"javascript:alert(1)", shell_failure("只能打开 HTTP 或 HTTPS 地址"), ""},
        {" HTTPS://Example.COM ", ok, "https://example.com/"},
        {"http://a.b/c d", ok, "http://a.b/c%20d"},
        {"http://2130706433/x", ok, "http://127.0.0.1/x"},
        {"\u3000https://a.b/x?q=1#f\t", ok, "https://a.b/x?q=1#f"},
    };
    const auto launcher = programs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::filesystem::remove(dir_ / "opener.log");
        EXPECT_EQ(call(launcher, "open_external", json{{"url", c.url}}), c.answer);
        if (c.opened.empty()) EXPECT_TRUE(runs("opener").empty());
        else EXPECT_EQ(runs_eventually("opener"), (std::vector<std::vector<std::string>>{{c.opened}}));
    }
}

TEST_F(ShellCommands, OpenExternalReportsAnOpenerThatCannotStart) {
    // The opener's own end is not waited for: a failing one still answers success.
    EXPECT_EQ(call(programs(4), "open_external", json{{"url", "https://a.b"}}), ok);
    const DesktopPrograms missing{dir_ / "no-opener", file_manager_bus(nullptr)};
    EXPECT_EQ(call(missing, "open_external", json{{"url", "https://a.b"}}), shell_failure("打开默认浏览器失败，错误码：2"));
}

TEST_F(ShellCommands, ArgumentsMustBeTextsAndTheBodyDoesNotRunOtherwise) {
    PrivateBus bus;
    FakeFileManager files(bus.address());
    const auto launcher = programs(0, &bus);
    EXPECT_EQ(call(launcher, "open_external", json::object()),
              shell_failure("invalid args `url` for command `open_external`: command open_external missing required key url"));
    const auto wrong = call(launcher, "open_file_path", json{{"path", 5}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_TRUE(wrong.text.starts_with("invalid args `path` for command `open_file_path`: ")) << wrong.text;
    EXPECT_FALSE(call(launcher, "reveal_file_path", json{{"url", dir_.string()}}).ok);
    EXPECT_TRUE(runs("opener").empty());
    EXPECT_TRUE(files.calls().empty());
}

TEST_F(ShellCommands, OpenFilePathTrimsAndPassesThePathAsOneArgument) {
    const auto file = dir_ / "my file; $(x).txt";
    std::ofstream(file) << "x";
    EXPECT_EQ(call(programs(), "open_file_path", json{{"path", "  " + file.string() + "\t\n"}}), ok);
    EXPECT_EQ(runs_eventually("opener"), (std::vector<std::vector<std::string>>{{file.string()}}));
}

TEST_F(ShellCommands, OpenFilePathFailures) {
    EXPECT_EQ(call(programs(), "open_file_path", json{{"path", (dir_ / "gone").string()}}),
              shell_failure("文件不存在或已被移动"));
    EXPECT_EQ(call(programs(), "open_file_path", json{{"path", "   "}}), shell_failure("文件不存在或已被移动"));
    EXPECT_TRUE(runs("opener").empty());

    // A link is followed: one that points nowhere names nothing.
    std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    EXPECT_EQ(call(programs(), "open_file_path", json{{"path", (dir_ / "dangling").string()}}),
              shell_failure("文件不存在或已被移动"));

    // A failing opener is not waited for: the answer comes once it has started.
    EXPECT_EQ(call(programs(3), "open_file_path", json{{"path", dir_.string()}}), ok);
    // An opener that cannot be started: the code is the system's error number.
    const DesktopPrograms missing{dir_ / "no-opener", file_manager_bus(nullptr)};
    EXPECT_EQ(vantorel::app::open_file_path(dir_.string(), DesktopLauncher(missing)),
              std::unexpected(std::string("打开文件失败，错误码：2")));
}

TEST_F(ShellCommands, RevealOfAMissingPathOrAFolder) {
    PrivateBus bus;
    FakeFileManager files(bus.address());
    const auto file = dir_ / "deleted.txt";
    std::ofstream(file) << "x";
    std::filesystem::remove(file);
    EXPECT_EQ(call(programs(0, &bus), "reveal_file_path", json{{"path", file.string()}}),
              shell_failure("文件不存在或已被移动"));
    // The worker itself asks nobody about a missing path.
    EXPECT_FALSE(vantorel::app::reveal_in_explorer_worker(file, DesktopLauncher(programs(0, &bus))));

    const auto folder = dir_ / "a folder";
    std::filesystem::create_directory(folder);
    EXPECT_EQ(call(programs(0, &bus), "reveal_file_path", json{{"path", " " + folder.string() + " "}}), ok);
    EXPECT_EQ(runs_eventually("opener"), (std::vector<std::vector<std::string>>{{folder.string()}}));
    EXPECT_TRUE(files.calls().empty());

    const DesktopPrograms missing{dir_ / "no-opener", file_manager_bus(&bus)};
    EXPECT_EQ(call(missing, "reveal_file_path", json{{"path", folder.string()}}),
              shell_failure("打开文件失败，错误码：2"));
}

TEST_F(ShellCommands, RevealAsksTheFileManagerToSelectTheFile) {
    PrivateBus bus;
    FakeFileManager files(bus.address());
    const auto file = dir_ / "my file #1 文件,.txt";
    std::ofstream(file) << "x";
    EXPECT_EQ(call(programs(0, &bus), "reveal_file_path", json{{"path", file.string() + " "}}), ok);
    const std::string uri = "file://" + dir_.string() + "/my%20file%20%231%20%E6%96%87%E4%BB%B6%2C.txt";
    EXPECT_EQ(files.calls(), (std::vector<FakeFileManager::Call>{{{uri}, ""}}));
    EXPECT_TRUE(runs("opener").empty());
}

TEST_F(ShellCommands, RevealFallsBackToOpeningTheFilesFolder) {
    // A folder name that a shell command line would misread.
    const auto file = dir_ / "sub \"$(x)\" 'y'" / "f.txt";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    struct Case {
        const char* name;
        std::optional<FakeFileManager::Reply> service;  // none: nobody owns the name
        std::chrono::milliseconds timeout;
        std::size_t calls;
    };
    const std::vector<Case> cases{
        {"the file manager answers an error", FakeFileManager::Reply::Error, std::chrono::milliseconds(10000), 1},
        {"no file manager on the bus", std::nullopt, std::chrono::milliseconds(10000), 0},
        {"the file manager never answers", FakeFileManager::Reply::Never, std::chrono::milliseconds(200), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_ / "opener.log");
        PrivateBus bus;
        std::optional<FakeFileManager> files;
        if (c.service) files.emplace(bus.address(), *c.service);
        auto launcher = programs(0, &bus);
        launcher.file_manager.timeout = c.timeout;
        EXPECT_FALSE(vantorel::app::reveal_in_explorer_worker(file, DesktopLauncher(launcher)));
        EXPECT_EQ(call(launcher, "reveal_file_path", json{{"path", file.string()}}), ok);
        EXPECT_EQ(runs_eventually("opener"), (std::vector<std::vector<std::string>>{{file.parent_path().string()}}));
        if (files) {
            EXPECT_EQ(files->calls().size(), 2 * c.calls);
        }
    }

    // No bus, and the fallback cannot be started either.
    const DesktopPrograms no_opener{dir_ / "no-opener", file_manager_bus(nullptr)};
    EXPECT_EQ(call(no_opener, "reveal_file_path", json{{"path", file.string()}}),
              shell_failure("无法在资源管理器中定位文件：No such file or directory"));
}

// An opener that runs the opened program in the foreground (as xdg-open does on a desktop it does not
// know) holds neither the command nor the window's later commands, and is reaped once it ends.
TEST_F(ShellCommands, OpenersAreNotWaitedForAndAreReapedWhenTheyEnd) {
    const auto opener = dir_ / "xdg-open";
    const auto pids = dir_ / "pids";
    std::filesystem::create_directory(pids);
    std::ofstream(opener) << "#!/bin/sh\ntouch '" << pids.string() << "'/$$\nexec sleep 30\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

    vantorel::commands::CommandRegistry registry;
    vantorel::app::register_shell_commands(
        registry, std::make_shared<const DesktopLauncher>(DesktopPrograms{opener, file_manager_bus(nullptr)}));
    auto dispatcher = vantorel::commands::Dispatcher::build(std::move(registry));
    ASSERT_TRUE(dispatcher) << dispatcher.error();
    shell_ = HeadlessShell::create(2);
    shell_->set_invoke_handler(vantorel::commands::make_invoke_handler(*dispatcher));

    // Both answers come while the first opener still sleeps: well before its 30 s.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shell_->invoke("main", "open_file_path", json{{"path", dir_.string()}}).wait().answer, ok);
    EXPECT_EQ(shell_->invoke("main", "open_external", json{{"url", "https://example.com"}}).wait().answer, ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // Both openers run; once they are ended from outside they are reaped (no zombie stays).
    const auto listed = [&] {
        std::vector<pid_t> out;
        for (const auto& entry : std::filesystem::directory_iterator(pids))
            out.push_back(std::stoi(entry.path().filename().string()));
        return out;
    };
    for (int i = 0; i < 2000 && listed().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto running = listed();
    ASSERT_EQ(running.size(), 2u);
    for (const pid_t pid : running) {
        EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
        ::kill(pid, SIGKILL);
    }
    for (const pid_t pid : running) {
        const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
        for (int i = 0; i < 2000 && std::filesystem::exists(proc); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(std::filesystem::exists(proc)) << "the ended opener " << pid << " was not reaped";
    }
}

// Through the runner program, as a user would call the commands by hand.
std::string invoke_runner(const std::vector<std::string>& args) { return vantorel::test::run_invoke_program(args).out; }

TEST(ShellCommandsRunner, AnswersThroughTheDesktopDispatcher) {
    EXPECT_EQ(invoke_runner({"open_file_path", R"({"path":"/no/such"})"}), "\"文件不存在或已被移动\"\n");
    EXPECT_EQ(invoke_runner({"reveal_file_path", R"({"path":"  /no/such  "})"}), "\"文件不存在或已被移动\"\n");
    EXPECT_EQ(invoke_runner({"open_external", "{}"}),
              "\"invalid args `url` for command `open_external`: command open_external missing required key url\"\n");
    EXPECT_EQ(invoke_runner({"open_external", R"({"url":"mailto:a@b"})"}), "\"只能打开 HTTP 或 HTTPS 地址\"\n");
}

}  // namespace
