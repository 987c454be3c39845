/*
 * Turns material records into the MAXScript text that one 3ds Max batch runs, and keeps the render
 * scripts that this text calls in the scene folder. build_max_preview_job_script puts the loader
 * template first, then an array with one entry per job, and last the fileIn of a resolution
 * script. The source in each entry comes from prepare_max_material_source, so building the text
 * can itself unpack a ZIP into the extraction cache. install_max_preview_scripts writes the files
 * that max_preview_scripts_ready looks for later, and both get their file names from script_name.
 */
#include "preview/max_material_job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/resource_kinds.hpp"
#include "dcc/cache_zip_unpack.hpp"
#include "dcc/dcc_states.hpp"
#include "dcc/extraction_cache.hpp"
#include "platform/errno_text.hpp"
#include "preview/files/render_sources.hpp"
#include "preview/max_preview_scene.hpp"

namespace vantorel::preview {

namespace {

namespace fs = std::filesystem;

constexpr const char* only_materials_message = "3ds Max 只支持为材质生成渲染预览。";
constexpr const char* folder_without_library_message = "材质目录中没有找到 asset.mat 或 .mat 材质库。";
constexpr const char* cache_busy_message = "材质解压缓存正在被其他任务使用，请稍后重试";
constexpr const char* damaged_zip_prefix = "材质 ZIP 文件损坏：";
// The size in this text is fixed; the number really tested is max_material_zip_limit, 8 * 1024^3 =
// 8,589,934,592 bytes. A change of one needs the other.
constexpr const char* zip_too_large_message = "材质 ZIP 解压后超过 8 GB，已取消渲染。";
constexpr const char* unsafe_path_message = "材质 ZIP 包含不安全路径。";
constexpr const char* zip_without_library_message = "材质 ZIP 中没有找到 asset.mat 或 .mat 材质库。";
constexpr const char* unsupported_format_message =
    "这个 Max 材质格式需要在对应插件的材质浏览器中加载，暂不支持自动渲染预览。";

std::atomic<std::size_t> archive_opens{0};

// The folder rule: `asset.mat` directly inside, else the first `.mat` below.
std::optional<fs::path> material_library_in(const fs::path& folder) {
    return base::find_first_file_with_extension(folder, "mat", "asset.mat");
}

// Unpacks the archive into the cache entry, entry by entry in archive order.
std::expected<void, std::string> unpack_material_zip(const fs::path& archive, const fs::path& entry_dir) {
    // Counted before the unpacking starts, so an archive that turns out damaged counts too, while
    // a reused cache entry never gets here.
    archive_opens.fetch_add(1);
    const dcc::CacheZipMessages messages{damaged_zip_prefix, zip_too_large_message, unsafe_path_message};
    return dcc::unpack_zip_into_cache_entry(archive, entry_dir, max_material_zip_limit, messages);
}

// The ZIP step of the source preparation, under the extraction cache lock.
std::expected<fs::path, std::string> prepare_material_zip(const fs::path& archive) {
    // Held until the return, so that the search for a reusable library, the unpacking, the
    // trimming and the removal of a failed entry form one step for other holders of this lock.
    auto lock = dcc::extraction_cache_lock().lock();
    if (!lock) return std::unexpected(cache_busy_message);

    const fs::path entry_dir = dcc::max_open_cache_dir(archive);
    // A placeholder: each of the four branches below assigns the final answer.
    std::expected<fs::path, std::string> answer = std::unexpected(std::string());
    if (auto reused = material_library_in(entry_dir)) {
        answer = *reused;
    } else if (auto unpacked = unpack_material_zip(archive, entry_dir); !unpacked) {
        answer = std::unexpected(unpacked.error());
    } else if (auto found = material_library_in(entry_dir)) {
        answer = *found;
    } else {
        answer = std::unexpected(zip_without_library_message);
    }

    // The entry is marked as used before the cache is trimmed. On failure the whole entry goes,
    // because a `.mat` left by a broken unpacking would pass for a reusable library on the next
    // call.
    if (answer) {
        dcc::write_last_used_marker(entry_dir);
        dcc::trim_extraction_cache(entry_dir.parent_path(), entry_dir);
    } else {
        (void)base::remove_path_if_exists(entry_dir);
    }
    return answer;
}

}  // namespace

// Compares whole extensions without the dot: "mat" matches, ".mat" and "MAT" do not. "zip" is not
// in the list, since prepare_max_material_source has a branch of its own for it.
bool is_max_material_file_extension(std::string_view lowercase_extension) {
    for (const std::string_view known : {"mat", "ass", "mdl", "mtlx", "vrmat", "vismat", "vrscan", "vrscene"})
        if (lowercase_extension == known) return true;
    return false;
}

std::expected<fs::path, std::string> prepare_max_material_source(const LocalResourceFile& record) {
    if (base::resource_record_kind(record) != "material") return std::unexpected(only_materials_message);
    const fs::path path = resource_blend_or_file_path(record);
    std::error_code ec;
    // The folder test comes before the extension, so a folder named `oak.zip` is searched for a
    // library and not unpacked. A path whose status cannot be read counts as no folder and goes on
    // to the extension rules.
    if (fs::is_directory(path, ec)) {
        if (auto found = material_library_in(path)) return *found;
        return std::unexpected(folder_without_library_message);
    }
    const std::string extension = base::lowercase_extension(path);
    if (is_max_material_file_extension(extension)) return path;
    if (extension == "zip") return prepare_material_zip(path);
    return std::unexpected(unsupported_format_message);
}

std::size_t max_material_archive_opens() { return archive_opens.load(); }

// ---- render scripts ---------------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 4> script_kinds = {"runner", "512", "1024", "2048"};

// Indexes the renderer table unchecked: callers take the index from a loop over the table or test
// it with max_preview_renderer first.
std::string script_name(std::size_t renderer, std::string_view kind, std::string_view extension) {
    return std::string(max_preview_renderers[renderer].id) + "-material-preview-" + std::string(kind) +
           std::string(extension);
}

std::array<std::string, 16> names_with(std::string_view extension) {
    std::array<std::string, 16> names;
    // Slots run renderer by renderer: renderer 2 with kind "512" (index 1) lands in slot 2 * 4 + 1
    // = 9. Sixteen slots fit four renderers of four kinds, so a longer table needs a larger array.
    for (std::size_t r = 0; r < max_preview_renderers.size(); ++r)
        for (std::size_t k = 0; k < script_kinds.size(); ++k)
            names[r * script_kinds.size() + k] = script_name(r, script_kinds[k], extension);
    return names;
}

}  // namespace

std::array<std::string, 16> max_preview_script_names() { return names_with(".mse"); }

std::expected<void, std::string> install_max_preview_scripts(const fs::path& scene_dir) {
    const fs::path scripts = scene_dir / "scripts";
    std::error_code ec;
    fs::create_directories(scripts, ec);
    if (ec) return std::unexpected(base::error_text(ec));

    for (const auto& legacy : names_with(".ms")) {
        const fs::path path = scripts / legacy;
        // lstat also sees a dangling link, and unlink removes the link and not its target. ENOENT
        // from unlink means that the name vanished in between, which is the wanted state.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected("无法移除旧材质预览脚本 " + path.string() + "：" + platform::errno_text(errno));
    }

    for (const auto& name : max_preview_script_names()) {
        const fs::path path = scripts / name;
        const std::string_view bytes = embedded_max_preview_script(name);
        // A script that already has the right bytes is left alone, so a repeated installation
        // writes nothing; one that differs or cannot be read is written anew.
        if (auto current = base::read_file_bytes(path); current && *current == bytes) continue;
        auto file = base::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!file) return std::unexpected(base::error_text(file.error()));
        if (auto written = base::write_all(file->get(), path, bytes); !written)
            return std::unexpected(base::error_text(written.error()));
        // Closing can report a write error that the writes did not, so it counts as part of the
        // write.
        if (auto closed = file->close(); !closed) return std::unexpected(base::error_text(closed.error()));
    }
    return {};
}

fs::path max_preview_resolution_script_path(const fs::path& scene_dir, std::size_t renderer, int resolution) {
    if (!max_preview_renderer(renderer)) return {};
    // Any other value selects 1024, so 4096 gives the "1024" script; max_preview_scripts_ready
    // rejects such values beforehand.
    const std::string_view kind = resolution == 512 ? "512" : resolution == 2048 ? "2048" : "1024";
    return scene_dir / "scripts" / script_name(renderer, kind, ".mse");
}

bool max_preview_scripts_ready(const fs::path& scene_dir, std::size_t renderer, int resolution) {
    if (resolution != 512 && resolution != 1024 && resolution != 2048) return false;
    if (!max_preview_renderer(renderer) || !max_preview_scene_ready(scene_dir, renderer)) return false;
    const fs::path scripts = scene_dir / "scripts";
    return is_plain_directory(scripts) && is_nonempty_plain_file(scripts / script_name(renderer, "runner", ".mse")) &&
           is_nonempty_plain_file(max_preview_resolution_script_path(scene_dir, renderer, resolution));
}

// ---- job script -------------------------------------------------------------------------------

std::vector<std::string> max_preview_job_entries(const std::vector<MaxPreviewJob>& jobs) {
    std::vector<std::string> entries;
    entries.reserve(jobs.size());
    for (const auto& job : jobs) {
        // A source that fails now still yields an entry, with an empty path, so entry i keeps
        // belonging to job i.
        const auto source = prepare_max_material_source(job.record);
        std::string_view name = base::trim_unicode_whitespace(job.record.datablock);
        if (name.empty()) name = base::trim_unicode_whitespace(job.record.title);
        entries.push_back("#(" + base::quote_script_string(source ? source->string() : std::string()) + ", " +
                          base::quote_script_string(name) + ", " +
                          base::quote_script_string(job.preview_path.string()) + ", " +
                          base::quote_script_string(job.result_path.string()) + ")");
    }
    return entries;
}

std::string build_max_preview_job_script(const std::vector<MaxPreviewJob>& jobs, const fs::path& resolution_script) {
    // The order matters: fileIn runs the resolution script at once, so the loader functions and
    // the job array have to be defined above it.
    std::string text(max_material_loader_template());
    text += "\n\nglobal VantorelPreviewJobs = #(\n    ";
    bool first = true;
    for (const auto& entry : max_preview_job_entries(jobs)) {
        if (!first) text += ",\n    ";
        text += entry;
        first = false;
    }
    text += "\n)\nfileIn " + base::quote_script_string(resolution_script.string()) + "\n";
    return text;
}

}  // namespace vantorel::preview
