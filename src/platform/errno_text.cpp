#include "platform/errno_text.hpp"

#include <system_error>

namespace vantorel::platform {

std::string errno_text(int error_number) { return std::system_category().message(error_number); }

}  // namespace vantorel::platform
