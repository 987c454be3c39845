/*
 * Turns a 3ds Max material file or material ZIP into a path that can be dragged into 3ds Max. The
 * extension picks the route: some files are handed over as they are, the others are wrapped in an
 * .mzp package holding a run file, a drop script, the asset and its textures. The package name
 * carries a digest of the source's path, size and time, so an unchanged source finds its earlier
 * package again and a changed one gets a new name. Packages are written through libzip, which does
 * the real work only when the archive is finished, so every buffer, file and source archive must
 * last until then. The installed services are the only shared state; they are copied out under a
 * lock before use.
 */
#include "dcc/max_material_drag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/path_forms.hpp"
#include "base/zip_entries.hpp"
#include "dcc/drag_session.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "import/archives/extracted_files.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view mzp_run_name = "mzp.run";
constexpr std::string_view script_entry = "vantorel-material.ds";
// The ZIP route matches the asset by this name without ASCII case and writes it under exactly this
// spelling.
constexpr std::string_view zip_asset_entry = "asset.mat";
// Counted in Unicode characters, not bytes, so a cut never splits a multi-byte character.
constexpr std::size_t title_limit = 48;
// The package layout's own version, hashed after the bridge version.
constexpr std::string_view package_layout_version = "4";

// Guards the object behind services(). That function hands out a bare reference, so call it only
// with this lock held.
std::mutex services_lock;
MaxMaterialDragServices& services() {
    static MaxMaterialDragServices installed;
    return installed;
}
// Answers a copy, so the callbacks in it run without the lock and a replacement made meanwhile
// does not touch a preparation already under way.
MaxMaterialDragServices current_services() {
    const std::lock_guard lock(services_lock);
    return services();
}

// Files 3ds Max takes as they are: no package, no markers.
bool dragged_as_is(std::string_view extension) {
    // The comparison is exact: the extension must come in lower case and without its dot, as
    // base::lowercase_extension supplies it to both callers.
    return extension == "osl" || extension == "oso" || extension == "adsklib" || extension == "sbsar";
}

std::string errno_text(int error) { return base::error_text(std::error_code(error, std::generic_category())); }

// ---- digest ----------------------------------------------------------------------------------

struct FileStamp {
    std::uint64_t size = 0;
    // The wide type leaves room for the seconds multiplied by a thousand million; for that reason
    // the seconds are widened before the multiplication, not after it.
    unsigned __int128 modified = 0;  // nanoseconds since 1970, 0 before
};

std::expected<FileStamp, std::string> file_stamp(const fs::path& path) {
    struct stat info {};
    // stat follows links, so the size and time are those of the file a link points to, and editing
    // that file changes the digest.
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(info.st_size);
    // A time before 1970 has negative seconds, which the unsigned cast would turn into a huge
    // number; such files keep 0 instead.
    if (info.st_mtim.tv_sec >= 0)
        stamp.modified = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                         static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
    return stamp;
}

// Feeds the low `width` bytes, least significant first, whatever the byte order of the machine.
// The value 0x0102 with width 4 goes in as 02 01 00 00.
void feed_little_endian(base::Sha256Stream& digest, unsigned __int128 value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
    digest.update(bytes);
}

// A stamp takes exactly 24 bytes, 8 for the size and 16 for the time. The fixed widths keep one
// size and time pair from reading like another.
void feed_stamp(base::Sha256Stream& digest, const FileStamp& stamp) {
    feed_little_endian(digest, stamp.size, 8);
    feed_little_endian(digest, stamp.modified, 16);
}

// Ends the stream, so feed everything else first. Both versions go in last, which gives every
// package a new name when either changes, so packages of an older layout are not reused. The first
// 16 hex digits, 64 bits of the hash, are kept for the file name.
std::string finish_digest(base::Sha256Stream& digest) {
    digest.update(max_bridge_version);
    digest.update(package_layout_version);
    return digest.finish_hex().substr(0, 16);
}

// ---- names -----------------------------------------------------------------------------------

std::string package_title(std::string_view title, const fs::path& material) {
    // A blank title falls back to the material's file name, and that to a fixed word. Cleaning
    // comes after the choice because either source may hold characters a file name cannot; the cut
    // to the limit comes last, so it applies to the cleaned text.
    std::string name(base::trim_unicode_whitespace(title));
    if (name.empty()) {
        if (const auto file_name = base::path_file_name(material)) name = base::lossy_utf8(*file_name);
    }
    if (name.empty()) name = "max-material";
    return platform::first_unicode_chars(base::sanitize_file_name(name), title_limit);
}

// The test for "../" is a plain text search, so a folder whose name merely ends in two dots, as in
// "a../b", is refused too.
bool unsafe_entry_name(std::string_view name) {
    return name.empty() || name.front() == '/' || name.find("../") != std::string_view::npos;
}

// Entry names taken so far, compared without ASCII case.
class TakenNames {
public:
    // The names given here count as taken from the start, which keeps material content from
    // replacing the package's own entries.
    explicit TakenNames(std::initializer_list<std::string_view> names) {
        for (const auto name : names) taken_.insert(base::ascii_lowercase(name));
    }
    // False when the name was taken already.
    bool take(std::string_view name) { return taken_.insert(base::ascii_lowercase(name)).second; }

private:
    // Holds the lowercased form only. Names that differ just in case, such as "Wood.png" and
    // "wood.png", would meet in one file on a file system that ignores case.
    std::set<std::string> taken_;
};

// The texture entries of a material: every file below each folder, as "maps/<relative path>".
std::expected<std::vector<MaterialTextureEntry>, std::string> texture_entries(
    const std::vector<fs::path>& folders, std::string_view asset_name) {
    std::vector<MaterialTextureEntry> entries;
    // One set serves all folders. If two folders each hold wood.png, both become "maps/wood.png"
    // and the second one fails the whole list instead of hiding the first.
    TakenNames taken{mzp_run_name, script_entry, asset_name};
    for (const auto& folder : folders) {
        auto tree = library::walk_extracted_tree(folder);
        if (!tree) return std::unexpected(tree.error());
        // The caller feeds the digest in this order, so without the sort the same textures could
        // give different package names whenever the directory listing order changed.
        std::ranges::sort(tree->files);  // component by component, as the unpacking walks
        for (auto& file : tree->files) {
            // Purely lexical: the file /m/tex/a/b.png below /m/tex gives a/b.png. An empty result
            // or a leading ".." means the file is not below the folder, and its name would leave
            // "maps/".
            const fs::path relative = file.lexically_relative(folder);
            if (relative.empty() || *relative.begin() == "..")
                return std::unexpected(std::string("材质贴图目录无效。"));
            std::string name = "maps/" + base::to_forward_slash_path(relative);
            if (unsafe_entry_name(name) || !taken.take(name))
                return std::unexpected(std::string("材质贴图目录包含无效或重复文件名。"));
            entries.push_back({std::move(name), std::move(file)});
        }
    }
    return entries;
}

// ---- ZIP writing -----------------------------------------------------------------------------

struct ZipDiscard {
    void operator()(zip_t* archive) const {
        // Discarding drops the pending changes without writing them, so any early return during a
        // build abandons the archive instead of saving half of it.
        if (archive != nullptr) zip_discard(archive);
    }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// libzip refuses a name flagged as UTF-8 that is not valid UTF-8, so such a name is stored byte
// for byte instead.
zip_flags_t name_encoding(std::string_view name) {
    return base::is_valid_utf8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
}

// Opens a file and reads it as ZIP: the open's own error text, or `unreadable` with libzip's.
std::expected<ZipHandle, std::string> open_zip_for_reading(const fs::path& path, std::string_view unreadable) {
    // Opened by hand rather than through zip_open, so that a missing or forbidden file is reported
    // with the system's own text and only a damaged archive gets the `unreadable` prefix.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    int code = 0;
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (archive == nullptr) {
        ::close(fd);  // zip_fdopen keeps the descriptor only when it succeeds
        return std::unexpected(std::string(unreadable) + base::zip_error_code_text(code));
    }
    // From here the archive owns the descriptor, and releasing the handle closes both.
    return ZipHandle(archive);
}

// The first of the three named entries the package lacks.
std::optional<std::string> first_missing_entry(zip_t* archive, std::string_view asset_name) {
    // The lookup is exact, including case, and reports the first gap in this fixed order. Textures
    // are not among the names checked.
    for (const std::string_view name : {mzp_run_name, script_entry, asset_name}) {
        if (zip_name_locate(archive, std::string(name).c_str(), 0) < 0) return std::string(name);
    }
    return std::nullopt;
}

// A package that cannot be opened counts as incomplete and is therefore rebuilt. The error text is
// dropped, hence the empty prefix.
bool package_complete(const fs::path& package, std::string_view asset_name) {
    const auto archive = open_zip_for_reading(package, "");
    return archive && !first_missing_entry(archive->get(), asset_name);
}

std::expected<fs::path, std::string> canonical_package(const fs::path& package) {
    std::error_code ec;
    auto canonical = fs::canonical(package, ec);
    if (ec) return std::unexpected("无法读取 Max 材质拖拽包路径：" + base::error_text(ec));
    return canonical;
}

// A package being written: entries the writer creates get the fixed time and no permissions.
class PackageWriter {
public:
    static std::expected<PackageWriter, std::string> create(const fs::path& package) {
        int code = 0;
        // Existing content is ignored because of the truncate flag. Nothing reaches the disk
        // before finish(), so a success here does not yet mean that the package can be written.
        zip_t* archive = zip_open(package.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        if (archive == nullptr) return std::unexpected(base::zip_error_code_text(code));
        return PackageWriter(ZipHandle(archive));
    }

    // A text entry, compressed with Deflate.
    std::expected<void, std::string> add_text(std::string_view name, std::string text) {
        // Each text sits in its own heap object because libzip keeps a bare pointer to the
        // characters. A short std::string stores them inside itself, so keeping strings directly
        // in the vector would move them when it grows.
        texts_.push_back(std::make_unique<std::string>(std::move(text)));
        const std::string& kept = *texts_.back();
        // The final 0 tells libzip not to free the buffer; it stays with texts_, which must
        // outlive finish().
        zip_source_t* source = zip_source_buffer(archive_.get(), kept.data(), kept.size(), 0);
        if (source == nullptr) return std::unexpected(writer_failure());
        return add_created(name, source, ZIP_CM_DEFLATE, "无法写入 Max 材质拖拽包：");
    }

    // A file's bytes (read when the archive is finished), Deflate or Stored.
    std::expected<void, std::string> add_file(std::string_view name, const fs::path& file, zip_int32_t method,
                                              std::string_view copy_failure) {
        // The file must open now: its own error text names what is wrong with it.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(errno_text(errno));
        ::close(fd);
        // Start 0 and length -1 take the whole file. Since it is opened again by path later, a
        // file removed in between makes finish() fail rather than this call.
        zip_source_t* source = zip_source_file(archive_.get(), file.c_str(), 0, -1);
        if (source == nullptr) return std::unexpected(std::string(copy_failure) + archive_error(archive_.get()));
        return add_created(name, source, method, copy_failure);
    }

    // An entry of another archive, its compressed data copied as it is, under a new name.
    std::expected<void, std::string> add_raw_copy(std::string_view name, zip_t* from, zip_uint64_t index) {
        // The compressed flag passes the data through without unpacking it. The new source reads
        // from `from` later, so that archive must stay open until finish().
        zip_source_t* source = zip_source_zip(archive_.get(), from, index, ZIP_FL_COMPRESSED, 0, -1);
        if (source == nullptr) return std::unexpected(writer_failure());
        const zip_int64_t added = zip_file_add(archive_.get(), std::string(name).c_str(), source, name_encoding(name));
        if (added < 0) {
            // zip_file_add takes the source over only when it succeeds; after a failure it is
            // still ours to free.
            zip_source_free(source);
            return std::unexpected(writer_failure());
        }
        // Stored data comes out of the source as it is and would be compressed again by default.
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(from, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
            stat.comp_method == ZIP_CM_STORE &&
            zip_set_file_compression(archive_.get(), static_cast<zip_uint64_t>(added), ZIP_CM_STORE, 0) != 0)
            return std::unexpected(writer_failure());
        // The attributes can only be read together with the system that wrote them, so both values
        // are carried over as a pair. Copied entries thus keep the permissions of the source ZIP,
        // unlike entries made by add_created.
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(from, index, 0, &opsys, &attributes) != 0 ||
            zip_file_set_external_attributes(archive_.get(), static_cast<zip_uint64_t>(added), 0, opsys, attributes) != 0)
            return std::unexpected(writer_failure());
        return {};
    }

    std::expected<void, std::string> finish() {
        // All reading, compressing and writing happens in this call. When it fails the archive
        // stays open and owned by the handle, so its error can still be read before the destructor
        // discards it.
        if (zip_close(archive_.get()) != 0)
            return std::unexpected("无法完成 Max 材质拖拽包：" + archive_error(archive_.get()));
        (void)archive_.release();  // zip_close freed the handle
        return {};
    }

private:
    explicit PackageWriter(ZipHandle archive) : archive_(std::move(archive)) {}

    std::string writer_failure() const { return "无法写入 Max 材质拖拽包：" + archive_error(archive_.get()); }

    std::expected<void, std::string> add_created(std::string_view name, zip_source_t* source, zip_int32_t method,
                                                 std::string_view failure) {
        const zip_int64_t added = zip_file_add(archive_.get(), std::string(name).c_str(), source, name_encoding(name));
        if (added < 0) {
            zip_source_free(source);
            return std::unexpected(std::string(failure) + archive_error(archive_.get()));
        }
        const auto index = static_cast<zip_uint64_t>(added);
        // Time 0 with date 0x21 is midnight on 1 January 1980 in DOS form: year offset 0, month 1
        // (1 << 5 = 32) plus day 1 gives 33. With it the entry times do not depend on when the
        // package is built.
        if (zip_set_file_compression(archive_.get(), index, method, 0) != 0 ||
            zip_file_set_dostime(archive_.get(), index, 0, 0x21, 0) != 0 ||
            zip_file_set_external_attributes(archive_.get(), index, 0, ZIP_OPSYS_DEFAULT, 0) != 0)
            return std::unexpected(std::string(failure) + archive_error(archive_.get()));
        return {};
    }

    ZipHandle archive_;
    std::vector<std::unique_ptr<std::string>> texts_;  // buffers libzip reads when it finishes
};

// Reads the finished package back and answers its canonical path.
std::expected<fs::path, std::string> check_written_package(const fs::path& package, std::string_view asset_name) {
    auto archive = open_zip_for_reading(package, "生成的 Max 材质拖拽包无法读取：");
    if (!archive) return std::unexpected(archive.error());
    if (const auto missing = first_missing_entry(archive->get(), asset_name))
        return std::unexpected("生成的 Max 材质拖拽包缺少 " + *missing + "。");
    archive->reset();
    return canonical_package(package);
}

// The file name of an entry name (its last component).
std::string_view entry_file_name(std::string_view name) {
    // "maps/a.png" gives "a.png", a name without a slash comes back whole, and one ending in a
    // slash gives an empty text.
    const auto slash = name.find_last_of('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// With the components pack, maps, a.png and from = 1 the result is "maps/a.png". When `from`
// equals the number of components the result is empty, which callers have to expect.
std::string join_components(const std::vector<std::string>& components, std::size_t from) {
    std::string joined;
    for (std::size_t i = from; i < components.size(); ++i) {
        if (!joined.empty()) joined.push_back('/');
        joined += components[i];
    }
    return joined;
}

// A trailing backslash counts as well, for archives whose writer used it as the separator.
bool is_directory_entry(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// The script text of a path: "/" for every "\", written as a script literal.
std::string script_path(const fs::path& path) { return base::quote_script_string(base::to_forward_slash_path(path)); }

// Works in one pass from left to right and never looks at inserted values again, so an "@" or even
// a whole token inside a file name or the loader text stays as it is. Where several tokens match
// at one place, the first in the list wins.
std::string fill_template(std::string_view templ, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    out.reserve(templ.size() + 4096);
    std::size_t at = 0;
    while (at < templ.size()) {
        const auto open = templ.find('@', at);
        if (open == std::string_view::npos) break;
        bool replaced = false;
        for (const auto& [token, value] : values) {
            if (templ.substr(open, token.size()) == token) {
                out.append(templ.substr(at, open - at));
                out += value;
                at = open + token.size();
                replaced = true;
                break;
            }
        }
        // An "@" that starts no token is copied and the search goes on just behind it. In
        // "a@b@DONE_MARKER@" the first "@" is kept and the token after it is still found.
        if (!replaced) {
            out.append(templ.substr(at, open + 1 - at));
            at = open + 1;
        }
    }
    // Copies what follows the last "@" handled; without any "@" that is the whole template.
    out.append(templ.substr(std::min(at, templ.size())));
    return out;
}

// Deletes whatever is at the package path; a failure leaves the next build to report.
void remove_package(const fs::path& package) {
    platform::log_failure(base::remove_path_if_exists(package), "[drag] removing {}", package.string());
}

struct PackagePlan {
    fs::path package;
    fs::path start_marker;
    fs::path done_marker;
};

// The file name is title, dash and digest, for example "Oak-0123456789abcdef.mzp". The two markers
// are obtained from that full path, so the script written into a package and the drag that uses it
// have to start from the same plan.
std::expected<PackagePlan, std::string> plan_package(const fs::path& folder, std::string_view title,
                                                     const std::string& digest) {
    PackagePlan plan;
    plan.package = folder / (std::string(title) + "-" + digest + ".mzp");
    const auto markers = drop_marker_paths(plan.package.string());
    if (!markers) return std::unexpected(markers.error());
    plan.start_marker = markers->first;
    plan.done_marker = markers->second;
    return plan;
}

std::expected<fs::path, std::string> create_drag_folder() {
    const fs::path folder = outbound_drag_dir("max");
    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("无法创建 Max 材质拖拽缓存：" + base::error_text(ec));
    return folder;
}

// Steps 5 and 6: reuse a complete package, else build it afresh and remove it on failure.
template <class Build>
std::expected<fs::path, std::string> reuse_or_build(const PackagePlan& plan, std::string_view asset_name, Build build) {
    std::error_code ec;
    // The link itself is examined, not its target. A dangling link passes this test, then fails
    // package_complete and is removed below like any damaged package.
    if (fs::exists(fs::symlink_status(plan.package, ec)) && package_complete(plan.package, asset_name))
        return canonical_package(plan.package);
    remove_package(plan.package);
    auto built = build();
    // The read-back check can fail after the file was written, so this removal keeps a rejected
    // package from lying under a name that the next call will look up.
    if (!built) remove_package(plan.package);
    return built;
}

}  // namespace

// Replaces the whole set at once. Preparations that have already taken their copy finish with the
// old services.
void set_max_material_drag_services(MaxMaterialDragServices next) {
    const std::lock_guard lock(services_lock);
    services() = std::move(next);
}

std::string material_drop_script(std::string_view asset_name, const std::vector<fs::path>& store_folders,
                                 const fs::path& start_marker, const fs::path& done_marker) {
    std::string folders;
    for (const auto& folder : store_folders) {
        if (!folders.empty()) folders += ", ";
        folders += script_path(folder);
    }
    // Without a loader service the loader token is replaced by nothing, so the script is still
    // produced but lacks that part.
    const auto loader = current_services().loader_template;
    const std::string text = fill_template(material_drop_template_bytes(),
                                           {{"@SOURCE_NAME@", base::quote_script_string(asset_name)},
                                            {"@STORE_FOLDERS@", folders},
                                            {"@START_MARKER@", script_path(start_marker)},
                                            {"@DONE_MARKER@", script_path(done_marker)},
                                            {"@MATERIAL_LOADER@", loader ? std::string(loader()) : std::string()}});
    return std::string(base::trim_unicode_whitespace(text));
}

// The folders in `texture_folders` are only named in the script; the files packed are those in
// `textures`. The two lists have to describe the same material, which holds when the second was
// built from the first by texture_entries. On failure a file may be left behind, and
// reuse_or_build removes it.
std::expected<fs::path, std::string> build_material_drop_package(const fs::path& package, std::string_view asset_name,
                                                                 const std::vector<fs::path>& texture_folders,
                                                                 const fs::path& start_marker,
                                                                 const fs::path& done_marker, const fs::path& material,
                                                                 const std::vector<MaterialTextureEntry>& textures) {
    auto writer = PackageWriter::create(package);
    if (!writer) return std::unexpected(writer.error());
    if (auto added = writer->add_text(mzp_run_name, std::string(mzp_run_text)); !added)
        return std::unexpected(added.error());
    if (auto added = writer->add_text(script_entry,
                                      material_drop_script(asset_name, texture_folders, start_marker, done_marker));
        !added)
        return std::unexpected(added.error());
    if (auto added = writer->add_file(asset_name, material, ZIP_CM_DEFLATE, "无法写入 Max 材质文件："); !added)
        return std::unexpected(added.error());
    for (const auto& texture : textures) {
        if (auto added = writer->add_file(texture.name, texture.file, ZIP_CM_STORE, "无法写入 Max 材质贴图："); !added)
            return std::unexpected(added.error());
    }
    if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
    return check_written_package(package, asset_name);
}

// Rebuilds a material ZIP as a package whose root is the folder of its asset: pack/asset.mat and
// pack/maps/wood.png become asset.mat and maps/wood.png. The first pass finds that folder, the
// second checks every file entry and queues its copy. One bad entry fails the whole package.
std::expected<fs::path, std::string> build_material_drop_package_from_zip(const fs::path& zip_pack,
                                                                          const fs::path& package,
                                                                          const fs::path& start_marker,
                                                                          const fs::path& done_marker) {
    auto source = open_zip_for_reading(zip_pack, "材质 ZIP 文件损坏：");
    if (!source) return std::unexpected(source.error());
    zip_t* from = source->get();
    const zip_int64_t count = zip_get_num_entries(from, 0);

    // The asset: the first file entry with an enclosed name whose file name is asset.mat.
    std::optional<zip_uint64_t> asset_index;
    std::vector<std::string> asset_folder;
    // Archive order decides. If pack/old/asset.mat comes before pack/asset.mat, pack/old becomes
    // the root and the second pass refuses the entries outside it.
    for (zip_int64_t i = 0; i < count && !asset_index; ++i) {
        const char* raw = zip_get_name(from, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (raw == nullptr || is_directory_entry(raw)) continue;
        const auto components = base::enclosed_zip_components(raw);
        if (!components || components->empty()) continue;
        if (!platform::equals_ignore_ascii_case(components->back(), zip_asset_entry)) continue;
        asset_index = static_cast<zip_uint64_t>(i);
        // Everything but the file name. For an asset at the top of the ZIP this is empty, and then
        // every entry passes the prefix test below.
        asset_folder.assign(components->begin(), components->end() - 1);
    }
    if (!asset_index) return std::unexpected(std::string("材质 ZIP 中没有找到 asset.mat。"));

    auto writer = PackageWriter::create(package);
    if (!writer) return std::unexpected(writer.error());
    if (auto added = writer->add_text(mzp_run_name, std::string(mzp_run_text)); !added)
        return std::unexpected(added.error());
    if (auto added = writer->add_text(script_entry, material_drop_script(zip_asset_entry, {}, start_marker, done_marker));
        !added)
        return std::unexpected(added.error());

    // asset.mat is left out on purpose: the chosen asset claims that name itself in the loop, and
    // a second entry that maps to it is then refused as a duplicate.
    TakenNames taken{mzp_run_name, script_entry};
    std::uint64_t declared_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(from, index, ZIP_FL_ENC_GUESS, &stat) != 0) return std::unexpected(archive_error(from));
        const std::string_view raw = (stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr ? stat.name : "";
        if (is_directory_entry(raw)) continue;
        const std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) != 0 ? stat.size : 0;
        // The sum stops at the largest value instead of wrapping. With 5 so far and a declared
        // size of 2^64 - 1 a plain addition would give 4 and pass the limit.
        declared_total = declared > std::numeric_limits<std::uint64_t>::max() - declared_total
                             ? std::numeric_limits<std::uint64_t>::max()
                             : declared_total + declared;
        // The check uses the sizes the archive declares, since nothing is unpacked here. It
        // precedes the manifest skip, so manifests count too, while an entry without a stated size
        // counts as 0.
        if (declared_total > material_zip_declared_limit)
            return std::unexpected(std::string("材质 ZIP 解压后超过 8 GB，已取消拖拽。"));
        const auto components = base::enclosed_zip_components(raw);
        if (!components) return std::unexpected(std::string("材质 ZIP 包含不安全路径。"));
        // Components are compared exactly, including case. With the asset in "pack", a readme.txt
        // at the top of the ZIP is enough to refuse it.
        if (components->size() < asset_folder.size() ||
            !std::equal(asset_folder.begin(), asset_folder.end(), components->begin()))
            return std::unexpected(std::string("材质 ZIP 目录结构无效。"));
        const std::string relative = join_components(*components, asset_folder.size());
        // Left out at any depth and in any ASCII case, and before the name is claimed, so several
        // manifests do not collide.
        if (platform::equals_ignore_ascii_case(entry_file_name(relative), "manifest.json")) continue;
        // The source may spell it "Asset.MAT", but the later completeness check looks for the
        // exact lowercase name, so the asset is always renamed.
        const std::string name = index == *asset_index ? std::string(zip_asset_entry) : relative;
        // A file that bears the asset folder's own path has no components left after the prefix;
        // its empty name is caught here.
        if (unsafe_entry_name(name)) return std::unexpected(std::string("材质 ZIP 包含不安全路径。"));
        if (!taken.take(name)) return std::unexpected(std::string("材质 ZIP 包含重复文件名。"));
        if (auto copied = writer->add_raw_copy(name, from, index); !copied) return std::unexpected(copied.error());
    }
    // The source must stay open until the copies are written.
    if (auto finished = writer->finish(); !finished) return std::unexpected(finished.error());
    source->reset();
    return check_written_package(package, zip_asset_entry);
}

// Checks the input, then tries the routes in turn: as it is, packed material, ZIP. Both package
// routes follow the same order of folder, title, digest, plan, then reuse or build. Blank, missing
// and unreadable paths share the first message.
std::expected<fs::path, std::string> prepare_max_material_drag(std::string_view resource_path, std::string_view title) {
    const fs::path path{std::string(base::trim_unicode_whitespace(resource_path))};
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec))
        return std::unexpected(std::string("请选择受支持的 Max 材质文件或 ZIP 材质包。"));

    const std::string extension = base::lowercase_extension(path);
    const auto installed = current_services();
    const bool packed = installed.is_material_extension && installed.is_material_extension(extension);

    // Tested before the other routes, so these extensions are never packaged, even if the
    // installed services also claim them as materials.
    if (dragged_as_is(extension)) {
        auto canonical = fs::canonical(path, ec);
        if (ec) return std::unexpected("无法读取 Max 材质文件路径：" + base::error_text(ec));
        return canonical;
    }

    if (packed) {
        // The asset gets a fixed stem, so the source's file name does not reach the entry:
        // Wood.MAT is packed as asset.mat.
        const std::string asset_name = "asset." + extension;
        auto folder = create_drag_folder();
        if (!folder) return std::unexpected(folder.error());
        const std::string name = package_title(title, path);
        const auto folders = installed.texture_dirs ? installed.texture_dirs(path) : std::vector<fs::path>{};
        auto textures = texture_entries(folders, asset_name);
        if (!textures) return std::unexpected(textures.error());
        const auto stamp = file_stamp(path);
        if (!stamp) return std::unexpected("无法读取 Max 材质文件信息：" + stamp.error());

        base::Sha256Stream digest;
        digest.update(base::canonical_path_key(path));
        feed_stamp(digest, *stamp);
        // The script names these folders, so the same textures at another place need a new package
        // even when their names, sizes and times agree.
        for (const auto& texture_folder : folders) digest.update(base::canonical_path_key(texture_folder));
        for (const auto& texture : *textures) {
            digest.update(texture.name);
            // A texture whose stamp cannot be read adds only its name. That is no failure yet: a
            // build opens the file in add_file and reports the system's error there.
            if (const auto texture_stamp = file_stamp(texture.file)) feed_stamp(digest, *texture_stamp);
        }
        auto plan = plan_package(*folder, name, finish_digest(digest));
        if (!plan) return std::unexpected(plan.error());
        return reuse_or_build(*plan, asset_name, [&] {
            return build_material_drop_package(plan->package, asset_name, folders, plan->start_marker,
                                               plan->done_marker, path, *textures);
        });
    }

    if (extension == "zip") {
        auto folder = create_drag_folder();
        if (!folder) return std::unexpected(folder.error());
        const std::string name = package_title(title, path);
        const auto stamp = file_stamp(path);
        if (!stamp) return std::unexpected("无法读取 Max 材质 ZIP 信息：" + stamp.error());
        // The ZIP's entries are not read for the digest; a new size or modification time is what
        // marks it as changed.
        base::Sha256Stream digest;
        digest.update(base::canonical_path_key(path));
        feed_stamp(digest, *stamp);
        auto plan = plan_package(*folder, name, finish_digest(digest));
        if (!plan) return std::unexpected(plan.error());
        return reuse_or_build(*plan, zip_asset_entry, [&] {
            return build_material_drop_package_from_zip(path, plan->package, plan->start_marker, plan->done_marker);
        });
    }

    return std::unexpected(std::string("这个文件不是受支持的 Max 材质格式。"));
}

std::expected<void, std::string> start_max_material_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                         const std::string& resource_path, const std::string& title,
                                                         const OutboundDragArgs& args) {
    OutboundDragCommand command;
    command.name = "start_max_material_drag";
    command.context = "Max 材质拖拽";
    command.invoke_keys = {{"resourcePath", resource_path}};
    command.single_drag_path = true;
    // Captures this function's arguments by reference, so the callback must not be kept and run
    // after the function has returned.
    command.prepare = [&]() -> std::expected<PreparedOutboundDrag, std::string> {
        auto prepared = prepare_max_material_drag(resource_path, title);
        if (!prepared) return std::unexpected(prepared.error());
        PreparedOutboundDrag drag{{*prepared}, std::nullopt};
        const fs::path given{std::string(base::trim_unicode_whitespace(resource_path))};
        // Repeats the trimming and extension test of prepare_max_material_drag, so both take the
        // same decision. For a file dragged as it is the path is the user's own file, so `package`
        // stays empty and only built packages are named there.
        if (!dragged_as_is(base::lowercase_extension(given))) drag.package = prepared->string();
        return drag;
    };
    return run_outbound_drag(app, window, args, std::move(command));
}

}  // namespace vantorel::dcc
