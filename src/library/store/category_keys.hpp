// Keys that name a category together with something inside it ("<category>::<rest>").
#pragma once

#include <string>
#include <string_view>

namespace vantorel::library {

// The part of the key before the first "::"; the whole key when it holds none.
std::string category_part_of_key(std::string_view key);

}  // namespace vantorel::library
