// The single-instance guard: its private folder, its wire form, and two real processes meeting
// through it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/single_instance.hpp"
#include "support/config_sandbox.hpp"
#include "support/scratch_dir.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view identifier = "app.vantorel.instance-test";

// A child process that is killed and reaped if the test leaves before it ended.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int ignored = 0;
            ::waitpid(pid_, &ignored, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    bool running() {
        poll();
        return pid_ > 0 && !status_;
    }
    // The exit code once the child ended within `patience`; none otherwise (or killed by a signal).
    std::optional<int> wait(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
        return WEXITSTATUS(*status_);
    }

private:
    void poll() {
        if (pid_ <= 0 || status_) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string peer_program() { return std::string(VANTOREL_BIN_DIR) + "/single_instance_peer"; }

// Waits for `file` while `owner` runs.
bool wait_for_file(const fs::path& file, Child& owner, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(file)) return true;
        if (!owner.running()) return fs::exists(file);
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A socket file that nobody listens on, as a crashed instance leaves it.
void leave_stale_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_TRUE(fs::is_socket(path));
}

// The messages a serving guard hands over, as they arrive.
class Arrivals {
public:
    void serve(SingleInstance& guard) {
        guard.serve([this](InstanceMessage m) {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(m));
            arrived_.notify_all();
        });
    }
    // What arrived once anything has, within the tests' patience.
    std::vector<InstanceMessage> wait() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, test::patience, [&] { return !received_.empty(); });
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<InstanceMessage> received_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(runtime_dir());
        fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
    }
    fs::path runtime_dir() const { return dir_ / "run"; }

    // A later start in this process hands its arguments to `guard`, which serves them and is
    // released afterwards.
    static void expect_a_later_start_reaches(SingleInstance& guard) {
        Arrivals arrivals;
        arrivals.serve(guard);
        const InstanceMessage later{{"/opt/vantorel/vantorel_desktop", "--autostart"}, "/home/user"};
        auto forwarded = SingleInstance::acquire(identifier, later);
        ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
        EXPECT_FALSE(*forwarded);
        EXPECT_EQ(arrivals.wait(), std::vector<InstanceMessage>{later});
        guard.release();
    }
    fs::path guard_folder() const { return runtime_dir() / std::string(identifier); }

    test::ScratchDir dir_;
    test::ScopedEnv env_;
};

TEST_F(SingleInstanceTest, ASecondProcessHandsItsArgumentsAndFolderToTheFirstAndEndsWithZero) {
    // A crashed instance left its socket behind: the first start replaces it.
    ASSERT_TRUE(single_instance_folder(identifier).has_value());
    leave_stale_socket(guard_folder() / "instance.sock");

    Child first({peer_program(), std::string(identifier), (dir_ / "first.json").string()}, dir_.root());
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(wait_for_file(dir_ / "first.json.ready", first, test::patience)) << "the first start did not become the instance";

    const fs::path work = dir_ / "work folder";
    fs::create_directory(work);
    const std::vector<std::string> second_args = {peer_program(), std::string(identifier),
                                                  (dir_ / "second.json").string(), "alpha", "β gamma",
                                                  "vantorel://comfyui/download?slug=a&resourceId=b", ""};
    Child second(second_args, work);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait(test::patience), 0);
    EXPECT_EQ(first.wait(test::patience), 0);
    EXPECT_FALSE(fs::exists(dir_ / "second.json.ready"));

    const auto report = nlohmann::json::parse(test::ScratchDir::read(dir_ / "first.json"), nullptr, false);
    ASSERT_TRUE(report.is_object()) << test::ScratchDir::read(dir_ / "first.json");
    EXPECT_EQ(report["args"].get<std::vector<std::string>>(), second_args);
    EXPECT_EQ(report["cwd"].get<std::string>(), work.string());
    // The first instance took its socket away when it ended.
    EXPECT_FALSE(fs::exists(guard_folder() / "instance.sock"));
}

TEST_F(SingleInstanceTest, AStartInThisProcessReachesTheRunningGuardAndAReleaseLetsANewOneRun) {
    const InstanceMessage first{{"/opt/vantorel/vantorel_desktop"}, "/"};
    auto guard = SingleInstance::acquire(identifier, first);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_TRUE(*guard);

    expect_a_later_start_reaches(**guard);

    EXPECT_FALSE(fs::exists((*guard)->socket_path()));
    auto next = SingleInstance::acquire(identifier, first);
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_TRUE(*next);
}

TEST_F(SingleInstanceTest, AStartThatReachesAnEndingInstanceTakesItsPlace) {
    // An instance on its way out: it still listens and takes the connection, then its process
    // closes everything without answering (as a program being killed does while it exits).
    ASSERT_TRUE(single_instance_folder(identifier).has_value());
    const fs::path socket_path = guard_folder() / "instance.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::thread ending([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        while (peer >= 0 && ::read(peer, buffer, sizeof buffer) > 0) {
        }
        ::close(listener);
        if (peer >= 0) ::close(peer);
    });

    const InstanceMessage start{{"/opt/vantorel/vantorel_desktop"}, "/"};
    auto guard = SingleInstance::acquire(identifier, start);
    ending.join();
    ASSERT_TRUE(guard.has_value()) << guard.error();
    ASSERT_TRUE(*guard) << "the start counted as handed over to an instance that never took it";

    // It is the instance now: the next start reaches it.
    expect_a_later_start_reaches(**guard);
}

TEST_F(SingleInstanceTest, ThePrivateFolderIsCreatedClosedAndRefusedWhenItIsNotThisUsersOwn) {
    const auto folder = single_instance_folder(identifier);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, guard_folder());
    EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // An existing folder of our own is taken as it is.
    EXPECT_EQ(single_instance_folder(identifier), guard_folder());

    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory_symlink(dir_ / "elsewhere", runtime_dir() / "app.linked");
    const auto linked = single_instance_folder("app.linked");
    ASSERT_FALSE(linked.has_value());
    EXPECT_NE(linked.error().find("is a link"), std::string::npos) << linked.error();

    dir_.write("run/app.file", "x");
    const auto file = single_instance_folder("app.file");
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().find("is not a folder"), std::string::npos) << file.error();

    for (const std::string bad : {"", "a/b", ".", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(single_instance_folder(bad).has_value());
    }

    if (::geteuid() == 0) {
        fs::create_directory(runtime_dir() / "app.foreign");
        ASSERT_EQ(::chown((runtime_dir() / "app.foreign").c_str(), 65534, 65534), 0);
        const auto foreign = single_instance_folder("app.foreign");
        ASSERT_FALSE(foreign.has_value());
        EXPECT_NE(foreign.error().find("belongs to user 65534"), std::string::npos) << foreign.error();
    }

    // Without an absolute XDG_RUNTIME_DIR: a folder of this user under the temporary folder.
    fs::create_directory(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    const fs::path per_user = dir_ / "tmp" / (std::string(identifier) + "-" + std::to_string(::geteuid()));
    for (const bool set_relative : {false, true}) {
        if (set_relative) env_.set("XDG_RUNTIME_DIR", "run");
        else env_.unset("XDG_RUNTIME_DIR");
        EXPECT_EQ(single_instance_folder(identifier), per_user);
    }
    EXPECT_EQ(fs::status(per_user).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SingleInstanceTest, DropsASecondStartOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    auto guard = SingleInstance::acquire(identifier, InstanceMessage{{"first"}, "/"});
    ASSERT_TRUE(guard.has_value() && *guard);
    Arrivals arrivals;
    arrivals.serve(**guard);
    // Open the way to the socket for user 65534, so that only the peer check stands in between.
    for (const fs::path& p : {dir_.root(), runtime_dir(), guard_folder()}) ASSERT_EQ(::chmod(p.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((*guard)->socket_path().c_str(), 0666), 0);

    const std::string stranger = encode_instance_message(InstanceMessage{{"stranger", "--autostart"}, "/"});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (*guard)->socket_path().c_str(), sizeof address.sun_path - 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // The instance may already have hung up: a failed send is part of being dropped.
        (void)::send(fd, stranger.data(), stranger.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char receipt = 0;
        // The instance closes the connection without a receipt.
        ::_exit(::read(fd, &receipt, 1) <= 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connection, 13: a receipt came";

    const InstanceMessage own{{"own", "vantorel://comfyui/download?slug=a&resourceId=b"}, "/srv"};
    auto forwarded = SingleInstance::acquire(identifier, own);
    ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
    EXPECT_EQ(arrivals.wait(), std::vector<InstanceMessage>{own});
}

TEST(InstanceMessage, CarriesAnyBytesAndRefusesBrokenForms) {
    const InstanceMessage message{{"/usr/bin/prog", "", "two words", std::string("nul\0byte", 8), "\xff\xfe", "a\nb"},
                                  "/home/ü"};
    const std::string bytes = encode_instance_message(message);
    EXPECT_EQ(decode_instance_message(bytes), message);
    EXPECT_EQ(decode_instance_message(encode_instance_message(InstanceMessage{})), InstanceMessage{});

    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(decode_instance_message(bytes.substr(0, cut)).has_value());
    }
    EXPECT_FALSE(decode_instance_message(bytes + "x").has_value());
    // An argument count beyond reason.
    EXPECT_FALSE(decode_instance_message(std::string("\xff\xff\xff\x7f", 4)).has_value());
}

}  // namespace
}  // namespace vantorel::platform
