/*
 * Two linear membership tests over a list of texts; an empty list contains nothing, so the first
 * gives true and the second false.
 */
#include "base/text_lists.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/path_forms.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

bool is_not_listed(const std::vector<std::string>& list, std::string_view text) {
    return std::ranges::none_of(list, [&](const std::string& item) { return item == text; });
}

bool is_listed_ignoring_case(const std::vector<std::string>& list, std::string_view name) {
    // Only the items are trimmed, so a name with outer white space matches nothing.
    return std::ranges::any_of(
        list, [&](const std::string& item) { return platform::equals_ignore_ascii_case(platform::trim_unicode(item), name); });
}

}  // namespace vantorel::base
