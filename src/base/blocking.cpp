#include "base/blocking.hpp"

#include <fmt/format.h>

namespace vantorel::base {

std::string exception_cause(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "未知异常";
}

std::string thread_failure_message(std::string_view name, std::string_view cause) {
    return fmt::format("{}线程异常：{}", name, cause);
}

}  // namespace vantorel::base
