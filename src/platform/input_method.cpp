#include "platform/input_method.hpp"

#include <mutex>
#include <utility>

namespace vantorel::platform {
namespace {

std::mutex& backend_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<InputMethodPlatform>& backend() {
    static std::shared_ptr<InputMethodPlatform> value;
    return value;
}

}  // namespace

void install_input_method_platform(std::shared_ptr<InputMethodPlatform> platform) {
    const std::scoped_lock lock(backend_mutex());
    backend() = std::move(platform);
}

std::shared_ptr<InputMethodPlatform> input_method_platform() {
    const std::scoped_lock lock(backend_mutex());
    return backend();
}

}  // namespace vantorel::platform
