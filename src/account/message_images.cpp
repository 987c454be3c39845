/*
 * Stores, reads, deletes and locates message images as single files in one folder. A name from
 * outside is cut to its last part and filtered to a small ASCII set before it becomes a path, so
 * it cannot point out of that folder. Saving builds the stored name from the stem and the declared
 * type and returns it; the other operations take such a name through message_image_path. Reading
 * and deleting refuse links and other things that are not regular files.
 */
#include "account/message_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include "account/message_folders.hpp"
#include "base/base64_text.hpp"
#include "base/file_io.hpp"
#include "base/pending_temp_file.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::account {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t min_image_bytes = 8;
constexpr std::size_t max_name_chars = 96;
// Smaller than the limit for whole names so that a stored name comes back unchanged from
// message_image_path: 48 characters, a dot and "webp" make 53, below 96.
constexpr std::size_t max_stem_chars = 48;
constexpr const char* not_regular_file = "不是普通文件";

struct ImageType {
    std::string_view mime;
    std::string_view extension;
};
constexpr std::array<ImageType, 4> image_types{{
    {"image/png", "png"},
    {"image/jpeg", "jpg"},
    {"image/webp", "webp"},
    {"image/gif", "gif"},
}};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text after the last "/" or "\" (names may come with either separator).
std::string_view last_name_part(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// Other characters are dropped, not replaced: "my photo(1).png" becomes "myphoto1.png" with dots
// kept. The limit counts kept characters, so dropped ones use none of it.
std::string kept_characters(std::string_view text, bool keep_dots, std::size_t limit) {
    std::string kept;
    for (const char c : text) {
        if (kept.size() == limit) break;
        if (is_ascii_alnum(c) || c == '-' || c == '_' || (keep_dots && c == '.')) kept.push_back(c);
    }
    return kept;
}

// Case and outer blanks do not matter: " IMAGE/JPEG " gives "jpg". The answer points into the
// constant table and stays valid after the call.
std::optional<std::string_view> extension_of_type(std::string_view mime) {
    const std::string key = platform::ascii_lowercase(platform::trim_unicode(mime));
    for (const auto& type : image_types)
        if (type.mime == key) return type.extension;
    return std::nullopt;
}

std::string system_text(int error) { return base::error_text(std::error_code(error, std::generic_category())); }

}  // namespace

// "../../a.png" ends up as "a.png" in the folder. A name with nothing left, or with dots alone, is
// refused, since "." and ".." would mean the folder itself or its parent.
std::expected<fs::path, std::string> message_image_path(std::string_view name) {
    const std::string kept = kept_characters(last_name_part(name), true, max_name_chars);
    if (kept.find_first_not_of('.') == std::string::npos) return std::unexpected(std::string("图片名称无效"));
    return message_images_dir() / kept;
}

// Type, base64 and size are checked before the folder is created, so refused input leaves nothing
// on disk. The declared type alone picks the extension; the bytes are not compared with it.
std::expected<LocalMessageImage, std::string> save_message_image(std::string_view name, const std::string& mime,
                                                                 std::string_view base64_value) {
    const auto extension = extension_of_type(mime);
    if (!extension) return std::unexpected(std::string("仅支持 PNG、JPG、WebP 或 GIF 图片"));
    auto data = base::decode_base64_explained(platform::trim_unicode(base64_value));
    if (!data) return std::unexpected("图片数据无效：" + data.error());
    if (data->size() < min_image_bytes || data->size() > max_message_image_bytes)
        return std::unexpected(std::string("单张图片不能超过 10 MB"));

    const fs::path folder = message_images_dir();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(base::error_text(error));

    const std::string_view base = last_name_part(name);
    // The stem ends at the first dot: "cat.photo.png" sent as image/gif is stored as "cat.gif". A
    // name such as ".png", or one without ASCII letters or digits, "-" or "_" in its stem, becomes
    // "image". Equal stems of one type share a file, and the later save replaces the earlier.
    std::string stem = kept_characters(base.substr(0, base.find('.')), false, max_stem_chars);
    if (stem.empty()) stem = "image";
    std::string stored = stem + "." + std::string(*extension);

    // Written beside and renamed over the target: a reader never sees half an image, and a link
    // planted at the name is replaced, not followed.
    base::AtomicWriteOptions options;
    options.failure_text = [](base::AtomicWriteStep, const std::string& cause) { return "保存图片失败：" + cause; };
    if (auto written = base::write_file_atomically(folder / stored, *data, options); !written)
        return std::unexpected(written.error());
    return LocalMessageImage{std::move(stored), mime};
}

std::expected<std::string, std::string> read_message_image(std::string_view name) {
    auto path = message_image_path(name);
    if (!path) return std::unexpected(path.error());
    auto fail = [](const std::string& cause) { return std::unexpected("读取图片失败：" + cause); };
    // No link is followed and a pipe does not block the open; only a regular file is read.
    auto file = base::open_file(*path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NOFOLLOW makes the open of a link fail with this error, which is reported as not being a
    // regular file.
    if (!file) return fail(file.error() == std::errc::too_many_symbolic_link_levels ? std::string(not_regular_file)
                                                                                   : base::error_text(file.error()));
    struct stat info {};
    // Asked of the open descriptor, so type and size belong to the file being read even if the
    // name is replaced meanwhile.
    if (::fstat(file->get(), &info) != 0) return fail(system_text(errno));
    if (!S_ISREG(info.st_mode)) return fail(not_regular_file);
    // Checked before the buffer is allocated, as its size comes from the file.
    if (static_cast<std::uint64_t>(info.st_size) > max_message_image_bytes)
        return std::unexpected(std::string("图片超出大小限制"));
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    // One read may give fewer bytes than asked for, and a signal may interrupt it. A file that
    // shrank ends the loop early and the resize drops the unfilled zeros; bytes added after fstat
    // are not read.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file->get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(system_text(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return base::encode_base64(bytes);
}

std::expected<void, std::string> delete_message_image(std::string_view name) {
    auto path = message_image_path(name);
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    const auto status = fs::symlink_status(*path, error);
    // Tested before the error, because the call may set the error for a missing file too, and
    // deleting a missing image counts as success.
    if (status.type() == fs::file_type::not_found) return {};
    if (error) return std::unexpected("删除图片失败：" + base::error_text(error));
    // symlink_status looks at the link itself, so a link is refused here and its target left
    // alone.
    if (status.type() != fs::file_type::regular) return std::unexpected("删除图片失败：" + std::string(not_regular_file));
    // ENOENT means the file went away after the status call, which is the wanted result.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected("删除图片失败：" + system_text(errno));
    return {};
}

std::expected<std::string, std::string> message_image_absolute_path(std::string_view name) {
    auto path = message_image_path(name);
    if (!path) return std::unexpected(path.error());
    std::error_code error;
    // A failed lookup also answers false and is reported as a missing image. Links are followed
    // and a folder counts as existing, so this is a looser test than the one in
    // read_message_image.
    if (!fs::exists(*path, error)) return std::unexpected(std::string("图片不存在"));
    return path->string();
}

}  // namespace vantorel::account
