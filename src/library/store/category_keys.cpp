/*
 * Cuts a combined key at its first "::", so "a::b::c" gives "a".
 */
#include "library/store/category_keys.hpp"

namespace vantorel::library {

std::string category_part_of_key(std::string_view key) {
    const auto separator = key.find("::");
    return std::string(separator == std::string_view::npos ? key : key.substr(0, separator));
}

}  // namespace vantorel::library
