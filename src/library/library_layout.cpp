#include "library/library_layout.hpp"

#include <system_error>
#include <vector>

#include "app/file_io.hpp"
#include "app/folder_layout.hpp"
#include "app/path_forms.hpp"
#include "app/process_state.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

std::expected<void, std::string> create_folders(const std::filesystem::path& root) {
    const auto data = root / "vantorel";
    std::vector<std::filesystem::path> folders{root, data / "updates"};
    for (const char* workspace : {"blender", "max"}) {
        const auto dir = app::workspace_dir(root, workspace);
        for (const char* sub : {"temp", "Library", "records", "profiles", "Library/材质", "Library/模型",
                                "Library/.Trash", "plugins", "resources"})
            folders.push_back(dir / sub);
        // The 3ds Max workspace keeps no geometry-node folder.
        if (!platform::equals_ignore_ascii_case(dir.filename().string(), "max")) folders.push_back(dir / "Library/几何节点");
    }
    const auto shared = app::shared_library_dir_under(root);
    for (const char* sub : {"profiles", "Library/贴图", "Library/HDR", "temp"}) folders.push_back(shared / sub);
    for (const auto& folder : folders) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(app::error_text(error));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> ensure_library_layout_cached(const std::filesystem::path& root) {
    const std::string key = app::canonical_slash_path(root);
    auto state = app::library_layout_root_cache().lock();
    if (!state) return std::unexpected(std::string("管理器目录状态不可用"));
    if (!key.empty() && **state == key) return {};
    if (auto created = create_folders(root); !created) return created;
    **state = key;
    return {};
}

}  // namespace vantorel::library
