/*
 * Finds the image module with dlopen, keeps its one library object for the whole process and opens
 * image files through it. The search runs on the first request, and its outcome, good or bad, is
 * repeated to later callers.
 */
#include "preview/image_library.hpp"

#include <dlfcn.h>

#include <mutex>

#include "platform/process_info.hpp"

namespace vantorel::preview {

namespace {

using Entry = ImageLibrary& (*)();

std::expected<ImageLibrary*, std::string> load_image_library() {
    std::string failures;
    std::vector<std::string> candidates;
    if (const auto exe = platform::own_executable_path())
        candidates.push_back((exe->parent_path() / image_library_module_name).string());
    // Without a folder in front, the name is left to the loader's own search path. It is the only
    // candidate when the program's path is unknown.
    candidates.emplace_back(image_library_module_name);
    for (const auto& candidate : candidates) {
        // Never unloaded: its readers and the library's threads live until the process ends.
        void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // dlerror clears its message when read, so it is called once per failure and the text
            // kept.
            const char* why = ::dlerror();
            if (!failures.empty()) failures += "; ";
            failures += why != nullptr ? why : candidate;
            continue;
        }
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, std::string(image_library_entry_name).c_str()));
        // A module that loads but lacks the entry ends the search; the next candidate is not
        // tried.
        if (entry == nullptr) return std::unexpected(candidate + " has no " + std::string(image_library_entry_name));
        return &entry();
    }
    return std::unexpected("无法加载图片库：" + failures);
}

}  // namespace

std::expected<ImageLibrary*, std::string> image_library() {
    static std::once_flag once;
    static std::expected<ImageLibrary*, std::string> loaded = std::unexpected(std::string());
    std::call_once(once, [] { loaded = load_image_library(); });
    return loaded;
}

std::expected<OpenedImage, std::string> open_image_file(const std::filesystem::path& path) {
    auto images = image_library();
    if (!images) return std::unexpected(images.error());
    auto input = (*images)->open_file(path);
    if (!input) return std::unexpected(input.error());
    const ImageFormat& format = (*input)->format();
    if (format.width <= 0 || format.height <= 0 || format.channels <= 0)
        return std::unexpected(std::string("图片尺寸无效"));
    // Library and input travel together, so the caller needs no second lookup to work with the
    // opened file.
    return OpenedImage{*images, std::move(*input)};
}

}  // namespace vantorel::preview
