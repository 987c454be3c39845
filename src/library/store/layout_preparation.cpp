#include "library/store/layout_preparation.hpp"

#include <mutex>
#include <utility>

namespace vantorel::library {

namespace {

std::mutex layout_preparation_mutex;

LibraryLayoutPreparation& installed_preparation() {
    static LibraryLayoutPreparation prepare;
    return prepare;
}

}  // namespace

void set_library_layout_preparation(LibraryLayoutPreparation prepare) {
    const std::lock_guard lock(layout_preparation_mutex);
    installed_preparation() = std::move(prepare);
}

std::expected<void, std::string> prepare_library_layout(const std::filesystem::path& root) {
    LibraryLayoutPreparation prepare;
    {
        // A copy, so a preparation that takes long holds no one else up.
        const std::lock_guard lock(layout_preparation_mutex);
        prepare = installed_preparation();
    }
    if (!prepare) return {};
    return prepare(root);
}

}  // namespace vantorel::library
