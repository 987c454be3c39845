#include "platform/errno_text.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantorel::platform::errno_text;

// Stored and shown failure texts quote these words, so they are pinned here.
TEST(ErrnoText, WordsOfTheCLibrary) {
    struct Case {
        int number;
        std::string text;
    };
    const std::vector<Case> cases{
        {0, "Success"},
        {ENOENT, "No such file or directory"},
        {EISDIR, "Is a directory"},
        {ENOSPC, "No space left on device"},
        {EILSEQ, "Invalid or incomplete multibyte or wide character"},
        {9999, "Unknown error 9999"},
        {-1, "Unknown error -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(errno_text(c.number), c.text);
    }
}

// The texts the code used to build itself (strerror, and either error category's message) are
// the same for every number, so callers that switched to this function report what they did.
TEST(ErrnoText, SameAsStrerrorAndBothErrorCategories) {
    for (int number = -2; number < 140; ++number) {
        SCOPED_TRACE(number);
        const std::string text = errno_text(number);
        EXPECT_EQ(text, std::strerror(number));
        EXPECT_EQ(text, std::generic_category().message(number));
        EXPECT_EQ(text, std::error_code(number, std::system_category()).message());
    }
}

}  // namespace
