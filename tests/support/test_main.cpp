#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

namespace {

// Tests of the suites named Fake3dsMax* start the fake 3ds Max or ask whether a 3ds Max runs. The
// fake is found by its image name, machine-wide, and the close of 3ds Max signals every process of
// that name of this user: another test's fake, in this tree or in another checkout whose suite
// runs beside this one, would be seen or closed. CTest's resource lock keeps one tree's tests
// apart; this lock, an flock on one file in /tmp held for each such test, keeps them apart
// across every run on the machine. (Its own file: a whole run started under
// "flock /tmp/vantorel-fake3dsmax.lock ctest ..." holds that one, and its tests would wait for
// their own parent.)
class FakeMaxMachineLock : public ::testing::EmptyTestEventListener {
public:
    static constexpr const char* path = "/tmp/vantorel-fake3dsmax-test.lock";

    void OnTestStart(const ::testing::TestInfo& test) override {
        if (!std::string_view(test.test_suite_name()).starts_with("Fake3dsMax")) return;
        fd_ = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ADD_FAILURE() << "cannot lock " << path << ": " << std::strerror(errno);
                break;
            }
        }
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        if (fd_ < 0) return;
        ::close(fd_);  // releases the lock
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    // Marks this process and every program it starts as a test run: the real system shutdown
    // refuses to run under it (CTest sets it too, for programs that do not come through here).
    ::setenv("VANTOREL_TEST_RUN", "1", 1);
    // No test reaches the session bus of the user who runs it (their keyring, their file manager,
    // their tray): a test that needs a bus starts its own and names it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vantorel-tests-have-no-session-bus", 1);
    // Death tests re-execute the program instead of forking it: libraries loaded by the tests start
    // threads (OpenImageIO's logging back end among them) whose exit handlers wait for threads that
    // a forked child does not have, so a forked child calling exit() can hang.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FakeMaxMachineLock);
    return RUN_ALL_TESTS();
}
