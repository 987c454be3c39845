/*
 * Pins the text for a status code: the number, a space and its standard phrase, or a fixed
 * placeholder for 599, which has none.
 */
#include "base/http_status_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HttpStatusText, CodeAndStandardPhrase) {
    const struct {
        long code;
        const char* text;
    } cases[] = {
        {200, "200 OK"},
        {404, "404 Not Found"},
        {418, "418 I'm a teapot"},
        {500, "500 Internal Server Error"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& c : cases) EXPECT_EQ(vantorel::base::http_status_text(c.code), c.text) << c.code;
}

}  // namespace
