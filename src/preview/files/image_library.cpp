#include "preview/files/image_library.hpp"

#include <mutex>

#include "preview/files/program_module.hpp"

namespace vantorel::preview {

namespace {

using Entry = ImageLibrary& (*)();

std::expected<ImageLibrary*, std::string> load_image_library() {
    auto entry = load_program_module(image_library_module_name, image_library_entry_name);
    if (!entry) {
        if (entry.error().missing_entry) return std::unexpected(entry.error().text);
        return std::unexpected("无法加载图片库：" + entry.error().text);
    }
    return &reinterpret_cast<Entry>(*entry)();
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
    return OpenedImage{*images, std::move(*input)};
}

}  // namespace vantorel::preview
