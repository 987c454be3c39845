#include "base/preview_cache_profile.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PreviewCacheProfile, OnlyTheExactWordIsHighPerformance) {
    using vantorel::base::normalize_preview_cache_profile;
    EXPECT_EQ(normalize_preview_cache_profile("highPerformance"), "highPerformance");
    EXPECT_EQ(normalize_preview_cache_profile(" highPerformance\u3000"), "highPerformance");
    for (const char* other : {"HighPerformance", "high performance", "standard", "", "fast"})
        EXPECT_EQ(normalize_preview_cache_profile(other), "standard") << other;
}

}  // namespace
