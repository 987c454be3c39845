#include "preview/scene_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/zip_entries.hpp"
#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"
#include "preview/max_preview_scene.hpp"

namespace vantorel::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view prefix = "3ds Max 高质量材质预览场景";

struct ArchiveClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

bool is_template_name(std::string_view name) {
    for (const auto& r : max_preview_renderers)
        if (r.template_name == name) return true;
    return false;
}

std::string errno_message(std::string_view what) { return std::string(what) + platform::errno_text(errno); }

}  // namespace

std::expected<void, std::string> unpack_scene_archive(const fs::path& archive, const fs::path& temp_dir) {
    std::error_code ec;
    if (fs::symlink_status(temp_dir, ec).type() != fs::file_type::not_found)
        return std::unexpected(std::string(prefix) + "临时目录已存在，已停止安装。");
    fs::create_directories(temp_dir, ec);
    if (ec) return std::unexpected("创建 3ds Max 高质量材质预览场景临时目录失败：" + ec.message());
    if (!is_plain_directory(temp_dir)) return std::unexpected(std::string(prefix) + "临时目录不是安全的本地目录。");

    int code = 0;
    std::unique_ptr<zip_t, ArchiveClose> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
    if (!zip) {
        const bool unreadable = code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT ||
                                code == ZIP_ER_MEMORY || code == ZIP_ER_SEEK;
        return std::unexpected(std::string(unreadable ? "打开 3ds Max 高质量材质预览场景压缩包失败："
                                                      : "3ds Max 高质量材质预览场景 ZIP 已损坏：") +
                               base::zip_error_code_text(code));
    }
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count != 3 && count != 5)
        return std::unexpected(std::string(prefix) +
                               " ZIP 必须包含两个（Corona/V-Ray）或四个（Corona/V-Ray/FStorm/D5）模板加一个共享 HDR。");

    const std::vector<std::string> hdr_path = {std::string(scene_assets_folder), std::string(scene_hdr_name)};
    std::set<std::string> templates;
    std::set<std::vector<std::string>> seen;
    std::uint64_t declared_total = 0;
    std::uint64_t written_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(zip.get(), index, ZIP_FL_ENC_GUESS);
        zip_stat_t st;
        zip_stat_init(&st);
        std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(zip.get(), index, 0));
        if (!raw_name || !entry || zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return std::unexpected("读取 3ds Max 高质量材质预览场景 ZIP 失败：" +
                                   std::string(zip_strerror(zip.get())));
        const std::string_view name = raw_name;

        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        std::optional<std::uint32_t> mode;
        if (zip_file_get_external_attributes(zip.get(), index, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX)
            mode = attributes >> 16;
        if (mode && (*mode & 0xA000) == 0xA000)
            return std::unexpected(std::string(prefix) + " ZIP 包含符号链接，已停止安装。");

        const auto parts = base::enclosed_zip_components(name);
        if (!parts) return std::unexpected(std::string(prefix) + " ZIP 包含路径穿越条目。");

        if (name.back() == '/' || name.back() == '\\') {
            if (*parts != std::vector<std::string>{std::string(scene_assets_folder)})
                return std::unexpected(std::string(prefix) + " ZIP 包含未授权目录。");
            fs::create_directories(temp_dir / scene_assets_folder, ec);
            if (ec) return std::unexpected("创建 3ds Max 高质量材质预览场景资源目录失败：" + ec.message());
            continue;
        }

        const bool is_template = parts->size() == 1 && is_template_name(parts->front());
        if ((mode && (*mode & 0x7000) != 0) || (!is_template && *parts != hdr_path))
            return std::unexpected(std::string(prefix) + " ZIP 包含未授权文件。");
        if (is_template) templates.insert(parts->front());
        if (!seen.insert(*parts).second) return std::unexpected(std::string(prefix) + " ZIP 包含重复文件。");

        const std::uint64_t declared = st.size;
        if (declared > std::numeric_limits<std::uint64_t>::max() - declared_total)
            return std::unexpected(std::string(prefix) + " ZIP 解压大小溢出。");
        declared_total += declared;
        if (declared_total > scene_archive_unpacked_limit)
            return std::unexpected(std::string(prefix) + " ZIP 解压后超过安全大小限制。");

        fs::path target = temp_dir;
        for (const auto& part : *parts) target /= part;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected("创建 3ds Max 高质量材质预览场景资源目录失败：" + ec.message());
        platform::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out.valid()) return std::unexpected(errno_message("创建 3ds Max 高质量材质预览场景文件失败："));

        // Both limits are checked after each block: headers that understate an entry stop the copy
        // one block past its declared size at most.
        const auto copied = base::copy_zip_entry(entry.get(), out.get(), declared, written_total,
                                                 scene_archive_unpacked_limit);
        if (!copied) {
            using Kind = base::ZipCopyFailure::Kind;
            switch (copied.error().kind) {
            case Kind::Read:
            case Kind::Write: return std::unexpected("解压 3ds Max 高质量材质预览场景文件失败：" + copied.error().text);
            case Kind::OverDeclared: return std::unexpected(std::string(prefix) + " ZIP 文件大小不一致。");
            case Kind::OverTotal: return std::unexpected(std::string(prefix) + " ZIP 解压后超过安全大小限制。");
            }
        }
        const std::uint64_t written = *copied;
        if (written != declared) return std::unexpected(std::string(prefix) + " ZIP 文件大小不一致。");
        if (::fsync(out.get()) != 0) return std::unexpected(errno_message("写入 3ds Max 高质量材质预览场景文件失败："));
    }

    const std::set<std::string> base_set = {std::string(max_preview_renderers[0].template_name),
                                            std::string(max_preview_renderers[1].template_name)};
    std::set<std::string> full_set;
    for (const auto& r : max_preview_renderers) full_set.emplace(r.template_name);
    if (templates != base_set && templates != full_set)
        return std::unexpected(std::string(prefix) +
                               " ZIP 模板组合无效：需要 Corona/V-Ray，或 Corona/V-Ray/FStorm/D5。");
    if (!max_preview_scene_has_base_templates(temp_dir))
        return std::unexpected(std::string(prefix) + " ZIP 缺少 Corona/V-Ray 模板或共享 HDR。");
    return {};
}

}  // namespace vantorel::preview
