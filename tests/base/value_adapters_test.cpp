/*
 * Pins small adapters that turn absent, blank or badly encoded text into an empty optional, and
 * error codes into message strings, while good values pass through unchanged.
 */
#include "base/value_adapters.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "records/library_records.hpp"

namespace {

using namespace vantorel;
using namespace vantorel::base;

TEST(SharedRules, OptionalValueAndFailureAdapters) {
    EXPECT_EQ(owned_text_or_none(std::string_view("a")), "a");
    EXPECT_EQ(owned_text_or_none(std::nullopt), std::nullopt);
    // The lossy form replaces the bad byte with U+FFFD and keeps the rest; utf8_text_or_none below
    // gives up the whole text instead.
    EXPECT_EQ(lossy_string_or_none(std::filesystem::path("/x/\xff.png")), "/x/\uFFFD.png");
    EXPECT_EQ(utf8_text_or_none(std::string("ok")), "ok");
    EXPECT_EQ(utf8_text_or_none(std::string("\xc3")), std::nullopt);
    // Blankness is only tested, not trimmed away: the outer spaces come back.
    EXPECT_EQ(non_blank_or_none(std::string(" a ")), " a ");
    EXPECT_EQ(non_blank_or_none(std::string(" \t")), std::nullopt);

    const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(io_error_to_message(std::unexpected(missing)).error(), missing.message());
    // Empty braces build a successful expected<void>, which has to stay a success.
    EXPECT_TRUE(io_error_to_message({}).has_value());
    EXPECT_EQ(io_value_error_to_message(std::expected<std::uint64_t, std::error_code>(7)).value(), 7u);
    EXPECT_EQ(metadata_error_to_message(std::expected<int, std::error_code>(std::unexpected(missing))).error(),
              missing.message());

    LocalResourceMoveUndoItem item;
    item.resource_id = "r";
    const auto value = to_json_value_or_error_text(std::optional(item));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)["resourceId"], "r");
    // An absent item is no error and does not become a JSON null: the result is nullopt.
    EXPECT_EQ(to_json_value_or_error_text(std::optional<LocalResourceMoveUndoItem>()), std::nullopt);
}

}  // namespace
