// Preview cache profiles.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::base {

inline constexpr std::string_view standard_preview_cache_profile = "standard";
inline constexpr std::string_view high_performance_preview_cache_profile = "highPerformance";

// "highPerformance" when the trimmed text is exactly that word (case included), else "standard".
std::string normalize_preview_cache_profile(std::string_view profile);

}  // namespace vantorel::base
