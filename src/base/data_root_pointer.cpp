#include "base/data_root_pointer.hpp"

#include "base/file_io.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"

namespace vantorel::base {

std::expected<void, std::string> record_data_root_pointer(const std::filesystem::path& root) {
    // The start-up passes the cleaned root and a save the stored text; both must name one folder.
    const std::string cleaned = clean_root_text(root.native());
    const std::filesystem::path data_dir = (cleaned.empty() ? manager_config_dir() : std::filesystem::path(cleaned)) / "vantorel";
    const std::filesystem::path pointer = manager_config_dir() / "data-root.txt";
    if (auto current = read_file_bytes(pointer); current && *current == data_dir.native()) return {};
    return write_file_atomically(pointer, data_dir.native());
}

}  // namespace vantorel::base
