// The display text of a system error number, as the C library words it ("No such file or
// directory"; "Unknown error 9999" for a number it does not know).
#pragma once

#include <string>

namespace vantorel::platform {

std::string errno_text(int error_number);

}  // namespace vantorel::platform
