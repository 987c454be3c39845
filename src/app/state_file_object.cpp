#include "app/state_file_object.hpp"

namespace vantorel::app {

bool starts_json_object(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{';
}

}  // namespace vantorel::app
