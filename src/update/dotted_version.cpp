#include "update/dotted_version.hpp"

#include <charconv>

namespace vantorel::update {

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_dotted_version(std::string_view text, std::size_t count) {
    std::vector<std::uint32_t> numbers;
    while (true) {
        const auto dot = text.find('.');
        const auto number = parse_part(text.substr(0, dot));
        if (!number) return std::nullopt;
        numbers.push_back(*number);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (numbers.size() != count) return std::nullopt;
    return numbers;
}

}  // namespace vantorel::update
