/*
 * Builds the run of numbered names for a batch rename in two passes. The first pass goes over the
 * existing titles and keeps the largest number and the longest digit run found behind the prefix.
 * The second counts up from there, pads with zeros and validates each name. One refused name
 * discards the whole list.
 */
#include "library/store/batch_names.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

std::size_t decimal_digits(std::uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// The number after the prefix, when the rest of the title is ASCII digits fitting 64 bits.
std::optional<std::uint64_t> number_after_prefix(std::string_view title, std::string_view prefix) {
    if (title.size() <= prefix.size()) return std::nullopt;
    if (!platform::equals_ignore_ascii_case(title.substr(0, prefix.size()), prefix)) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : title.substr(prefix.size())) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the 64-bit maximum and passes, while 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::expected<std::vector<ResourceName>, std::string> numbered_batch_names(std::string_view prefix,
                                                                           const std::vector<std::string>& titles,
                                                                           std::uint64_t count) {
    const std::string_view trimmed_prefix = platform::trim_unicode(prefix);
    bool counted = false;
    std::uint64_t largest = 0;
    std::size_t widest = 0;
    for (const auto& title : titles) {
        const std::string_view trimmed = platform::trim_unicode(title);
        const auto number = number_after_prefix(trimmed, trimmed_prefix);
        if (!number) continue;
        counted = true;
        largest = std::max(largest, *number);
        // Leading zeros count, so "Tex007" keeps width 3 and leads on to "Tex008".
        widest = std::max(widest, trimmed.size() - trimmed_prefix.size());
    }

    constexpr std::uint64_t max_number = std::numeric_limits<std::uint64_t>::max();
    // Refusing the maximum itself keeps largest + 1 below from wrapping to 0, even when count is
    // 0.
    if (largest == max_number || count > max_number - largest)
        return std::unexpected(std::string("同前缀资源序号已达到上限。"));
    const std::uint64_t last = largest + count;
    const std::size_t width =
        counted ? std::max(widest, decimal_digits(last)) : std::max<std::size_t>(decimal_digits(count), 2);

    std::vector<ResourceName> names;
    // The cap keeps a huge count from claiming its memory up front; the vector still grows past
    // 4096.
    names.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 4096)));
    for (std::uint64_t number = largest + 1; number <= last; ++number) {
        std::string digits = std::to_string(number);
        std::string name(trimmed_prefix);
        name.append(width > digits.size() ? width - digits.size() : 0, '0');
        name += digits;
        auto valid = library::validate_resource_name(name);
        if (!valid) return std::unexpected(valid.error());
        names.push_back(std::move(*valid));
        // Leaves before the increment: when last is the 64-bit maximum, the counter would wrap to
        // 0 and the loop condition would hold forever.
        if (number == last) break;
    }
    return names;
}

}  // namespace vantorel::library
