#include "app/native_dialogs.hpp"

#include <filesystem>

#include "platform/utf16_text.hpp"

namespace vantorel::app {

std::vector<std::string> split_multiselect_file_names(std::u16string_view buffer, std::size_t length) {
    const std::u16string_view filled = buffer.substr(0, length);
    std::vector<std::u16string_view> strings;
    for (std::size_t start = 0; start < filled.size();) {
        const std::size_t end = std::min(filled.find(u'\0', start), filled.size());
        if (end == start) break;  // the empty string that ends the list
        strings.push_back(filled.substr(start, end - start));
        start = end + 1;
    }

    std::vector<std::string> paths;
    if (strings.size() == 1) {
        paths.push_back(platform::utf16_to_utf8_lossy(strings.front()));
    } else if (strings.size() > 1) {
        const std::filesystem::path folder = platform::utf16_to_utf8_lossy(strings.front());
        for (std::size_t i = 1; i < strings.size(); ++i)
            paths.push_back((folder / platform::utf16_to_utf8_lossy(strings[i])).string());
    }
    return paths;
}

}  // namespace vantorel::app
