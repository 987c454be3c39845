/*
 * Tests only the first non-blank character; empty or blank text gives false.
 */
#include "base/state_file_object.hpp"

namespace vantorel::base {

bool starts_json_object(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
}

}  // namespace vantorel::base
