#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace {

using vantorel::platform::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Every way of letting go closes the descriptor exactly once, and only the one it owns.
TEST(UniqueFd, ClosesWhatItOwnsOnce) {
    const int first = open_null();
    const int second = open_null();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    {
        UniqueFd a(first);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), first);
        b = UniqueFd(second);  // the first goes, the second is kept
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(is_open(second));
        UniqueFd& same = b;
        b = std::move(same);
        EXPECT_TRUE(is_open(second));
    }
    EXPECT_FALSE(is_open(second));

    const int kept = open_null();
    UniqueFd released(kept);
    EXPECT_EQ(released.release(), kept);
    released.reset();
    EXPECT_TRUE(is_open(kept));
    UniqueFd reset(kept);
    reset.reset();
    EXPECT_FALSE(reset.valid());
    EXPECT_FALSE(is_open(kept));
}

TEST(UniqueFd, CloseReportsItsError) {
    const int fd = open_null();
    UniqueFd owner(fd);
    EXPECT_TRUE(owner.close().has_value());
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(owner.close().has_value());  // nothing left to close

    UniqueFd stale(fd);  // already closed above
    const auto closed = stale.close();
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().value(), EBADF);
    EXPECT_FALSE(stale.valid());
}

}  // namespace
