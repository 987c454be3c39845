// The preview cache status as a user reads it through the runner program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/invoke_program.hpp"
#include "support/library_sandbox.hpp"

namespace {

TEST(PreviewCacheRunner, TheStatusHasItsEightKeysInOrder) {
    vantorel::test::LibrarySandbox sandbox;
    const auto run = vantorel::test::run_invoke_program({"get_preview_cache_status", "{}"});
    ASSERT_EQ(run.status, 0) << run.out;
    const auto status = nlohmann::ordered_json::parse(run.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "usedBytes", "usedPairs", "configuredMaxBytes",
                                              "effectiveMaxBytes", "maxPairs", "availableDiskBytes",
                                              "safetyReserveBytes"}));
    EXPECT_EQ(status["profile"], "standard");
    EXPECT_EQ(status["usedPairs"], 0);
    EXPECT_EQ(status["safetyReserveBytes"], 5'368'709'120);
}

}  // namespace
