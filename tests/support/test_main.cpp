#include <stdlib.h>

#include <gtest/gtest.h>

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
    return RUN_ALL_TESTS();
}
