#include "base/base64_text.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(Base64Text, EncodesAndDecodesStrictly) {
    for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
        EXPECT_EQ(base::decode_base64_strict(base::encode_base64(bytes)), bytes) << bytes;
    }
    EXPECT_EQ(base::encode_base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base::encode_base64("fo"), "Zm8=");

    const std::vector<std::string> refused{
        "Zm8",        // padding missing
        "Zg",         // padding missing
        "Zm9=",       // unused bits not zero (canonical is Zm8=)
        "Zh==",       // unused bits not zero (canonical is Zg==)
        "Zm 8=",      // a space inside
        "Zm8= ",      // trailing space
        "Z===",       // too much padding
        "Zm=8",       // padding inside
        "Zm9v\n",     // line break
        "Zm9-",       // URL alphabet
    };
    for (const auto& text : refused) EXPECT_EQ(base::decode_base64_strict(text), std::nullopt) << text;
}

TEST(Base64Text, RefusalsNameTheirReason) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Zm8", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"====", "Invalid padding"},
        {"Z===", "Invalid input length."},
        {"Zm9vY", "Invalid input length."},
        {"Zm=8", "Invalid symbol 61, offset 2."},
        {"data:image/png;base64,Zm8=", "Invalid symbol 58, offset 4."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zh==", "Invalid last symbol 104, offset 1."},
    };
    for (const auto& [text, reason] : cases) {
        const auto decoded = base::decode_base64_explained(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error(), reason) << text;
    }
    EXPECT_EQ(base::decode_base64_explained("Zm9vYmFy"), std::string("foobar"));
    EXPECT_EQ(base::decode_base64_explained(""), std::string());
}

}  // namespace
}  // namespace vantorel
