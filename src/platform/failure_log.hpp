// Failures a caller goes on past, written as single diagnostic lines on stderr.
//
// For steps whose failure leaves the caller nothing better to do (putting a file back during a
// rollback, a window nicety, a best-effort cleanup) but which must not fail unseen.
#pragma once

#include <cstdio>
#include <expected>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace vantorel::platform {

// "<what>: <error>" on stderr when `result` failed, `what` formatted from the arguments (start
// it with the bracketed tag and name the path). True when the step succeeded.
template <class T, class E, class... Args>
bool log_failure(const std::expected<T, E>& result, fmt::format_string<Args...> what, Args&&... args) {
    if (result) return true;
    const auto& error = result.error();
    std::string text;
    if constexpr (std::is_same_v<E, std::error_code>)
        text = error.message();
    else
        text = error;
    fmt::print(stderr, "{}: {}\n", fmt::format(what, std::forward<Args>(args)...), text);
    return false;
}

}  // namespace vantorel::platform
