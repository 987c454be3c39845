#include "library/workspace_consolidation.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/category_names.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/manager_settings.hpp"
#include "library/legacy_records.hpp"
#include "library/library_database.hpp"
#include "library/resource_rows.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

std::expected<void, std::string> consolidate_shared_library(const fs::path& root) {
    const auto waiting = [](const fs::path& path) {
        return std::unexpected("共享资源库尚未整理，请手动处理：" + base::lossy_utf8(path.native()));
    };
    for (const auto workspace : {base::workspace_blender, base::workspace_max}) {
        const fs::path dir = base::workspace_dir(root, workspace);
        for (const auto folder : {base::category_texture, base::category_hdr, base::category_inspiration}) {
            const fs::path source = dir / "Library" / folder;
            struct stat info {};
            if (::lstat(source.c_str(), &info) == 0) return waiting(source);
        }
        std::vector<LocalResourceFile> records;
        const fs::path database = resource_database_path(dir);
        std::error_code ignored;
        if (fs::is_regular_file(database, ignored)) {
            auto loaded = load_library_records(dir);
            if (!loaded) return std::unexpected(loaded.error());
            records = std::move(*loaded);
        } else {
            records = library::load_legacy_resource_files(dir);
        }
        if (std::any_of(records.begin(), records.end(), is_shared_library_resource)) {
            return waiting(fs::is_regular_file(database, ignored) ? database : base::legacy_resource_files_path(dir));
        }
    }
    return {};
}

}  // namespace vantorel::library
