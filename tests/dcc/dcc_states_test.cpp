#include "dcc/dcc_states.hpp"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/thread_race.hpp"

namespace {

using namespace vantorel::dcc;
using vantorel::test::expect_all_same;
using vantorel::test::race8;

TEST(ProcessState, TheBridgeSessionTokenIsSetOnce) {
    BridgeSessionToken token;
    EXPECT_FALSE(token.get());
    EXPECT_EQ(token.set_once("first"), "first");
    EXPECT_EQ(token.set_once("second"), "first");
    EXPECT_EQ(token.get(), "first");

    BridgeSessionToken raced;
    const auto answers = race8([&, n = std::make_shared<std::atomic<int>>(0)] {
        return raced.set_once("token-" + std::to_string((*n)++));
    });
    expect_all_same(answers);
    EXPECT_EQ(raced.get(), answers.front());
    EXPECT_EQ(&bridge_session_token(), &bridge_session_token());
}

}  // namespace
