/*
 * Reduces any profile text to one of two names, so blank, unknown or differently cased input falls
 * back to standard.
 */
#include "base/preview_cache_profile.hpp"

#include "platform/unicode_text.hpp"

namespace vantorel::base {

std::string normalize_preview_cache_profile(std::string_view profile) {
    if (platform::trim_unicode(profile) == high_performance_preview_cache_profile)
        return std::string(high_performance_preview_cache_profile);
    return std::string(standard_preview_cache_profile);
}

}  // namespace vantorel::base
