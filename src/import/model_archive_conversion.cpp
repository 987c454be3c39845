/*
 * Replaces a model archive of another format with a ZIP in the same folder and repoints its
 * library record. Each conversion extracts into a temporary work folder, packs the files into a
 * staging ZIP, reads that back against the list made while packing, renames it to its final name,
 * commits the record and deletes the old archive last. That order matters: until the commit has
 * succeeded the original is untouched, so a failed step still leaves it to the record. Only the
 * commit takes the library lock, and the batch function runs the same conversion record by record,
 * collecting failures instead of stopping.
 */
#include "import/model_archive_conversion.hpp"

#include <fcntl.h>
#include <zip.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "import/archives/archive_extractors.hpp"
#include "import/archives/extracted_files.hpp"
#include "library/store/import_acceptance.hpp"
#include "library/store/library_lock.hpp"
#include "library/store/record_store.hpp"
#include "library/store/resource_records.hpp"
#include "library/store/resource_rows.hpp"
#include "library/store/text_forms.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::library {

namespace {

namespace fs = std::filesystem;

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& commit_hook() {
    static std::function<void()> hook;
    return hook;
}

// Copies the hook under the mutex and calls the copy after releasing it, so a hook that itself
// creates or destroys a ScopedConversionCommitHook does not deadlock on the mutex.
void run_commit_hook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = commit_hook();
    }
    if (hook) hook();
}

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// The first 20 hexadecimal digits of SHA-256 over the archive's canonical path and the current
// time in nanoseconds (16 bytes, little-endian; nothing before 1970).
std::string work_key(const fs::path& archive) {
    // The path separates archives and the time separates successive runs on one archive, so each
    // run gets its own work folder. A time value of 258, for example, appends the bytes 02 01
    // followed by fourteen zero bytes.
    std::string bytes = base::canonical_slash_path(archive);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    if (nanos >= 0) {
        auto value = static_cast<unsigned __int128>(nanos);
        for (int i = 0; i < 16; ++i) {
            bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(value & 0xff)));
            value >>= 8;
        }
    }
    return base::bytes_sha256_hex(bytes).substr(0, 20);
}

// Failures are logged and not returned because the caller is a destructor, which has no way to
// report them.
void remove_logged(const fs::path& path) {
    platform::log_failure(base::remove_path_if_exists(path), "[archive-zip] removing {}", path.string());
}

// Removes the staging file and the work folder whatever the conversion's outcome.
class ConversionLeftovers {
public:
    ConversionLeftovers(fs::path staging, fs::path work) : staging_(std::move(staging)), work_(std::move(work)) {}
    // Runs on every return after construction. After a successful rename the staging name no
    // longer exists, so only the work folder is left to remove; after an earlier failure a
    // half-written staging file goes too.
    ~ConversionLeftovers() {
        remove_logged(staging_);
        remove_logged(work_);
    }
    ConversionLeftovers(const ConversionLeftovers&) = delete;
    ConversionLeftovers& operator=(const ConversionLeftovers&) = delete;

private:
    fs::path staging_;
    fs::path work_;
};

// zip_discard drops pending changes without writing them, so an early return while packing never
// finishes a partial archive. A successful zip_close must therefore be followed by release(), or
// the handle would be freed twice.
struct ZipCloser {
    void operator()(zip_t* archive) const {
        if (archive != nullptr) zip_discard(archive);
    }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// The entry name exactly as stored and the uncompressed size in bytes, noted while packing so that
// check_staging_zip has something independent of the ZIP to compare with.
struct PackedEntry {
    std::string name;
    std::uint64_t size = 0;
};

// The failure argument is the message prefix that tells the user which stage could not open the
// file. The text is copied out before zip_error_fini releases the error's storage.
std::expected<ZipHandle, std::string> open_zip(const fs::path& file, int flags, std::string_view failure) {
    int code = 0;
    zip_t* archive = zip_open(file.c_str(), flags, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = std::string(failure) + zip_error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(text));
    }
    return ZipHandle(archive);
}

// Packs the files (sorted) into the staging ZIP, streaming each from its file.
std::expected<std::vector<PackedEntry>, std::string> write_staging_zip(const fs::path& staging,
                                                                       const fs::path& extraction,
                                                                       const std::vector<fs::path>& files) {
    {
        // O_EXCL makes an existing file of this name an error instead of overwriting it. The file
        // is then there for libzip to open, with mode 0644 subject to the umask.
        auto created = base::open_file(staging, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (!created) return std::unexpected(base::error_text(created.error()));
    }
    auto opened = open_zip(staging, ZIP_TRUNCATE, "写入 ZIP 文件失败：");
    if (!opened) return std::unexpected(opened.error());
    ZipHandle archive = std::move(*opened);
    std::vector<PackedEntry> entries;
    for (const auto& file : files) {
        const fs::path relative = file.lexically_relative(extraction);
        if (relative.empty() || *relative.begin() == "..") return std::unexpected(std::string("解压文件路径无效。"));
        std::string name = relative.generic_string();
        // Backslashes are turned into slashes before the checks below, so a name such as
        // "..\x.obj" becomes "../x.obj" and is refused. The search for "../" also refuses a folder
        // whose name merely ends in two dots, such as "parts../x.obj".
        std::ranges::replace(name, '\\', '/');
        if (platform::trim_unicode(name).empty() || name.starts_with('/') || name.find("../") != std::string::npos)
            return std::unexpected(std::string("压缩包包含不安全路径，已取消转换。"));
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) return std::unexpected(base::error_text(ec));
        // Length -1 means up to the end of the file. libzip reads the data only in zip_close, so
        // the extracted files must stay in place until then.
        zip_source_t* source = zip_source_file(archive.get(), file.c_str(), 0, -1);
        if (source == nullptr) return std::unexpected("写入 ZIP 文件失败：" + archive_error_text(archive.get()));
        const zip_flags_t encoding = base::is_valid_utf8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
        // Without an overwrite flag a second entry of the same name fails here, which can happen
        // when two files differ only in a backslash against a slash.
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, encoding);
        if (index < 0) {
            // zip_file_add takes ownership of the source only on success, so it has to be freed by
            // hand on this path alone.
            zip_source_free(source);
            return std::unexpected("写入 ZIP 文件失败：" + archive_error_text(archive.get()));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // 1980-01-01 00:00:00 in DOS form: time 0, date (0 << 9) | (1 << 5) | 1.
        if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive.get(), at, 0, 0x21, 0) != 0)
            return std::unexpected("写入 ZIP 文件失败：" + archive_error_text(archive.get()));
        entries.push_back({std::move(name), size});
    }
    // Compression and writing happen here, so a full disk or an unreadable input shows up at this
    // call. On failure the handle stays valid, which lets its error text be read before ZipHandle
    // discards it.
    if (zip_close(archive.get()) != 0) return std::unexpected("完成 ZIP 文件失败：" + archive_error_text(archive.get()));
    (void)archive.release();  // closed: zip_close frees the handle on success
    return entries;
}

// Reads the staging ZIP back in full (each entry's CRC checked) and compares its entries with
// what was packed.
std::expected<void, std::string> check_staging_zip(const fs::path& staging, const std::vector<PackedEntry>& packed) {
    if (auto readable = base::open_file(staging, O_RDONLY | O_CLOEXEC); !readable)
        return std::unexpected(base::error_text(readable.error()));
    // ZIP_CHECKCONS adds libzip's stricter consistency checks on the archive's structure when
    // opening.
    auto opened = open_zip(staging, ZIP_RDONLY | ZIP_CHECKCONS, "生成的 ZIP 文件无法读取：");
    if (!opened) return std::unexpected(opened.error());
    ZipHandle archive = std::move(*opened);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count <= 0) return std::unexpected(std::string("生成的 ZIP 文件为空。"));
    const auto unreadable = [](std::string_view what) { return std::unexpected("生成的 ZIP 文件无法读取：" + std::string(what)); };
    // Equal counts are also what makes packed[index] below valid for each index.
    if (static_cast<std::size_t>(count) != packed.size())
        return unreadable("条目数 " + std::to_string(count) + "，应为 " + std::to_string(packed.size()));
    std::array<char, 64 * 1024> buffer{};
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        // Entries were appended in the order of the packed list, so the same index names the same
        // file in both.
        const auto& expected = packed[index];
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The raw form returns the stored name bytes without conversion, so they compare directly
        // with the packed name.
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0)
            return unreadable(archive_error_text(archive.get()));
        if (stat.name == nullptr || expected.name != stat.name) return unreadable("条目名称不符：" + expected.name);
        zip_file_t* entry = zip_fopen_index(archive.get(), index, 0);
        if (entry == nullptr) return unreadable(archive_error_text(archive.get()));
        std::uint64_t total = 0;
        zip_int64_t n = 0;
        while ((n = zip_fread(entry, buffer.data(), buffer.size())) > 0) total += static_cast<std::uint64_t>(n);
        // The error text belongs to the entry and must be copied before zip_fclose frees it.
        // libzip reports a CRC mismatch at the end of the data, hence the loop above reads until
        // zero or an error.
        std::string failure = n < 0 ? zip_error_strerror(zip_file_get_error(entry)) : std::string();
        zip_fclose(entry);
        if (n < 0) return unreadable(expected.name + "：" + failure);
        if (total != expected.size)
            return unreadable(expected.name + " 的大小为 " + std::to_string(total) + "，应为 " +
                              std::to_string(expected.size));
    }
    return {};
}

// The library folder that holds the record: the active workspace's when it has the id, else
// the shared one.
fs::path library_holding(const std::string& resource_id) {
    // Called with the library lock held, so the lookup and the commit that follows see the same
    // records. An id found in neither place also yields the shared folder.
    const auto workspace = base::active_workspace_dir();
    if (read_resource_record(workspace, resource_id)) return workspace;
    return base::shared_library_dir();
}

}  // namespace

ScopedConversionCommitHook::ScopedConversionCommitHook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex());
    commit_hook() = std::move(hook);
}

// Leaves no hook installed rather than restoring an earlier one, so instances are not meant to be
// nested.
ScopedConversionCommitHook::~ScopedConversionCommitHook() {
    std::lock_guard lock(hook_mutex());
    commit_hook() = nullptr;
}

bool is_non_zip_model_archive_record(const LocalResourceFile& record) {
    if (trimmed(record.category) != "模型") return false;
    const fs::path file = trimmed(record.file_path);
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) return false;
    const std::string extension = base::lowercase_extension(file);
    return extension != "zip" && is_archive_extension(extension);
}

std::optional<std::string> converted_zip_name(std::string_view archive_name) {
    // Compound suffixes stand before their short forms because the first match wins:
    // "Chair.TAR.GZ" loses seven characters and becomes "Chair.zip", whereas ".gz" first would
    // give "Chair.TAR.zip".
    static constexpr std::array<std::string_view, 9> suffixes{".tar.gz", ".tar.bz2", ".tar.xz", ".7z", ".rar",
                                                              ".tar",    ".gz",      ".bz2",    ".xz"};
    const std::string lower = base::ascii_lowercase(archive_name);
    for (const auto suffix : suffixes) {
        if (!lower.ends_with(suffix)) continue;
        const std::string_view stem = archive_name.substr(0, archive_name.size() - suffix.size());
        // A name that is only a suffix, such as ".7z", would leave nothing to call the ZIP.
        if (platform::trim_unicode(stem).empty()) return std::nullopt;
        return std::string(stem) + ".zip";
    }
    return std::nullopt;
}

std::expected<bool, std::string> convert_model_archive_to_zip(const LocalResourceFile& record) {
    if (!is_non_zip_model_archive_record(record))
        return std::unexpected(std::string("这不是可转换的非 ZIP 模型压缩包。"));
    const fs::path archive = trimmed(record.file_path);
    if (!archive.has_parent_path()) return std::unexpected(std::string("模型压缩包路径无效。"));
    const auto name = base::path_file_name(archive);
    if (!name || !base::is_valid_utf8(*name)) return std::unexpected(std::string("模型压缩包文件名无效。"));
    const auto zip_name = converted_zip_name(*name);
    if (!zip_name) return std::unexpected(std::string("模型压缩包扩展名无效。"));
    const fs::path folder = archive.parent_path();
    const fs::path target = folder / *zip_name;
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as occupying the name.
    // A status that cannot be determined is refused as well, since only not_found passes.
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
        return std::unexpected("目标 ZIP 已存在：" + target.string());

    const fs::path work = base::workspace_temp_dir() / "archive-zip-conversion" / work_key(archive);
    const fs::path extraction = work / "payload";
    const std::string staging_base = base::is_valid_utf8(*zip_name) ? *zip_name : std::string("model.zip");
    // Staging beside the target keeps the later rename within one folder. For "chair.7z" at second
    // 1700000000 the name is ".chair.zip.vantorel-converting-1700000000.part".
    const fs::path staging =
        folder / ("." + staging_base + ".vantorel-converting-" + std::to_string(base::unix_time_seconds()) + ".part");
    const ConversionLeftovers leftovers(staging, work);

    if (auto extracted = extract_archive_with_installed_tool(archive, extraction); !extracted)
        return std::unexpected(extracted.error());
    const auto files = collect_extracted_files(extraction);
    if (!files) return std::unexpected(files.error());
    const auto packed = write_staging_zip(staging, extraction, *files);
    if (!packed) return std::unexpected(packed.error());
    if (auto checked = check_staging_zip(staging, *packed); !checked) return std::unexpected(checked.error());

    // The earlier check may be outdated after a long extraction, so the rename itself refuses to
    // replace a file that has appeared since.
    if (auto moved = base::rename_no_replace(staging, target); !moved)
        return std::unexpected("写入 ZIP 文件失败：" + base::error_text(moved.error()));
    const auto size = fs::file_size(target, ec);
    if (ec) return std::unexpected(base::error_text(ec));

    // Taken while the old archive still exists, since it is deleted further down.
    const std::string old_key = base::canonical_slash_path(archive);
    run_commit_hook();
    {
        // Locked only now, so extraction and packing do not block other users of the library. The
        // block ends before the old archive is deleted.
        auto held = local_resource_cache_lock_error(resource_library_lock().lock());
        if (!held) return std::unexpected(held.error());
        const auto committed =
            commit_converted_model_archive(library_holding(record.resource_id), record.resource_id, old_key, target, size);
        if (!committed) return std::unexpected(committed.error());
    }

    // A linked record keeps its source file, and true tells the caller so.
    if (trimmed(record.import_mode) == "link") return true;
    // An archive that has already disappeared is no error here, because fs::remove then returns
    // false without setting ec.
    fs::remove(archive, ec);
    if (ec) return std::unexpected("ZIP 已生成，但无法删除原压缩包：" + base::error_text(ec));
    return false;
}

ModelArchiveConversionResult convert_all_non_zip_model_archives() {
    ModelArchiveConversionResult result;
    for (const auto& record : list_active_resource_records()) {
        // Filtering here keeps records that are not candidates out of the errors; the conversion
        // repeats the test for itself.
        if (!is_non_zip_model_archive_record(record)) continue;
        const auto converted = convert_model_archive_to_zip(record);
        if (!converted) {
            result.errors.push_back(record.title + "：" + converted.error());
            continue;
        }
        ++result.converted_count;
        // Linked records count in both totals. With five candidates, two failures and one linked
        // success, the result is three converted, one preserved and two skipped.
        if (*converted) ++result.linked_source_preserved_count;
    }
    result.skipped_count = result.errors.size();
    return result;
}

}  // namespace vantorel::library
