// A value made once, by whichever thread asks first; threads that ask while it is being made
// wait for it. Once made it is never replaced.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace vantorel::base {

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // The value, made by `make` (a callable answering T) on the first call.
    template <class Make>
    const T& get_or_init(Make&& make) {
        std::call_once(flag_, [&] { value_.emplace(std::forward<Make>(make)()); });
        return *value_;
    }

private:
    std::once_flag flag_;
    std::optional<T> value_;
};

}  // namespace vantorel::base
