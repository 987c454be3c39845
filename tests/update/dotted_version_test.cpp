#include "update/dotted_version.hpp"

#include <gtest/gtest.h>

namespace vantorel::update {
namespace {

TEST(DottedVersion, ParsesExactlyTheAskedCountOfNumbers) {
    using Numbers = std::optional<std::vector<std::uint32_t>>;
    const std::vector<std::pair<std::string, Numbers>> cases{
        {"0.2.13", std::vector<std::uint32_t>{0, 2, 13}},
        {"1.+2.3", std::vector<std::uint32_t>{1, 2, 3}},
        {"4294967295.0.0", std::vector<std::uint32_t>{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"0.2", std::nullopt},
        {"0.2.13.1", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.-3", std::nullopt},
        {"1.2. 3", std::nullopt},
        {"1.2.+", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_dotted_version(text, 3), expected) << text;
    EXPECT_EQ(parse_dotted_version("4.2", 2), (std::vector<std::uint32_t>{4, 2}));
}

}  // namespace
}  // namespace vantorel::update
