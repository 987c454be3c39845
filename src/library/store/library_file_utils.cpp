/*
 * Measures, lists, opens and copies files for the library, and finds free names and texture
 * folders by probing the file system. The functions work alone except for the choice of a free
 * name, where unique_available_path reads and updates a map that belongs to the thread and exists
 * only while a FreeNameMemo scope is open. A copy runs in two steps: open_copy_source gives a
 * checked descriptor and its mode, then copy_descriptor_contents drains that descriptor into the
 * target. Results describe the disk at the moment of the call; nothing here reserves a name or
 * keeps a folder from changing afterwards.
 */
#include "library/store/library_file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/path_forms.hpp"
#include "library/store/material_files.hpp"
#include "library/store/max_texture_files.hpp"
#include "platform/errno_text.hpp"

namespace vantorel::library {

namespace {

// Whether anything at all is at the path; a link counts itself, wherever it leads.
bool something_is_at(const std::filesystem::path& path) {
    struct stat info {};
    // A failed lstat counts as nothing there, whatever its cause, so a path below an unreadable
    // folder looks free too.
    return ::lstat(path.c_str(), &info) == 0;
}

using base::is_file;

using base::is_folder;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // The test comes before the sum because unsigned addition would wrap: with a = UINT64_MAX - 3
    // and b = 5, a exceeds UINT64_MAX - 5, so the answer stays at UINT64_MAX instead of becoming
    // 1.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

std::uint64_t path_total_size(const std::filesystem::path& path) {
    std::set<std::pair<dev_t, ino_t>> entered;
    // An explicit stack takes the place of recursion, so a deep tree uses heap and not call stack.
    std::vector<std::filesystem::path> pending{path};
    std::uint64_t total = 0;
    while (!pending.empty()) {
        const auto current = std::move(pending.back());
        pending.pop_back();
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
            continue;
        }
        // The emplace runs for folders only, since the first test short-circuits. Files are not
        // remembered, so a file with two hard links in the tree counts twice, while a folder
        // reached by two links counts once.
        if (!S_ISDIR(info.st_mode) || !entered.emplace(info.st_dev, info.st_ino).second) continue;
        std::error_code error;
        std::filesystem::directory_iterator it(current, error);
        if (error) continue;
        for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
            if (error) break;
            pending.push_back(it->path());
        }
    }
    return total;
}

namespace {

// The memo of the FreeNameMemo scope open on this thread: (folder, stem, suffix) -> last number.
using FreeNameKey = std::tuple<std::string, std::string, std::string>;
// Null means that no scope is open on this thread. Being thread-local, the map needs no lock.
thread_local std::map<FreeNameKey, int>* free_names = nullptr;

}  // namespace

FreeNameMemo::FreeNameMemo() {
    // A nested scope leaves outer_ false, so its destructor keeps the map for the scope that made
    // it. A scope must end on the thread where it began, because the pointer is that thread's own.
    if (free_names) return;
    free_names = new std::map<FreeNameKey, int>();
    outer_ = true;
}

FreeNameMemo::~FreeNameMemo() {
    if (!outer_) return;
    delete free_names;
    free_names = nullptr;
}

std::expected<platform::ContainedFolder, std::error_code> open_library_folder(const std::filesystem::path& folder,
                                                                              bool create) {
    // Both paths are made absolute without resolving links, so a link on the way is still there
    // for open_contained_folder to meet.
    return platform::open_contained_folder(std::filesystem::absolute(base::manager_root_directory()),
                                           std::filesystem::absolute(folder), create);
}

std::string library_folder_failure_text(const std::filesystem::path& folder, const std::error_code& error) {
    if (platform::leads_outside(error)) return "目标文件夹不在资料库内：" + base::lossy_utf8(folder.native());
    return base::error_text(error);
}

namespace {

int first_free_number(const std::filesystem::path& folder, const std::string& stem, const std::string& suffix) {
    // Numbering starts at 2, the bare name standing for the first copy.
    if (!free_names) return 2;
    const auto found = free_names->find({base::lossy_utf8(folder.native()), stem, suffix});
    // The name given last is probed again: a caller may look before it places anything.
    return found == free_names->end() ? 2 : found->second;
}

void remember_free_number(const std::filesystem::path& folder, const std::string& stem, const std::string& suffix,
                          int n) {
    if (free_names) (*free_names)[{base::lossy_utf8(folder.native()), stem, suffix}] = n;
}

}  // namespace

std::expected<CopySource, std::string> open_copy_source(const std::filesystem::path& source) {
    auto input = base::open_file(source, O_RDONLY | O_CLOEXEC);
    if (!input) return std::unexpected(base::error_text(input.error()));
    struct stat info {};
    // The checks look at the open descriptor, not the path, so they hold for the very file that
    // will be read. The folder test is needed because a read-only open of a folder succeeds.
    if (::fstat(input->get(), &info) != 0) return std::unexpected(platform::errno_text(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(platform::errno_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(platform::errno_text(EINVAL));
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644.
    return CopySource{std::move(*input), static_cast<unsigned>(info.st_mode & 07777)};
}

std::expected<void, std::string> copy_descriptor_contents(int input, int output, const std::filesystem::path& target) {
    std::vector<char> buffer(65536);
    while (true) {
        const ssize_t n = ::read(input, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal arrived before any byte was read, so nothing is lost by reading again. On a
            // real failure the blocks already written stay in the target.
            if (errno == EINTR) continue;
            return std::unexpected(platform::errno_text(errno));
        }
        if (n == 0) return {};
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        if (auto written = base::write_all(output, target, bytes); !written)
            return std::unexpected(base::error_text(written.error()));
    }
}

std::filesystem::path unique_available_path(const std::filesystem::path& path) {
    // The bare name is tested on every call, before the memo is consulted, so it is offered again
    // once it is freed.
    if (!something_is_at(path)) return path;
    // A root or an empty path has no parent: its candidates go into the working folder.
    const std::filesystem::path folder = path.has_relative_path() ? path.parent_path() : std::filesystem::path(".");
    const auto raw_stem = base::path_file_stem(path);
    const std::string stem = raw_stem && base::is_valid_utf8(*raw_stem) ? *raw_stem : "resource";
    const auto raw_extension = base::path_extension(path);
    const std::string suffix =
        raw_extension && !raw_extension->empty() && base::is_valid_utf8(*raw_extension) ? "." + *raw_extension : "";
    // Inside a scope, a first call for a taken wood.png gives wood-2.png and remembers 2. Once
    // that file exists, the next call starts at 2, finds it taken and gives wood-3.png.
    for (int n = first_free_number(folder, stem, suffix); n <= 9999; ++n) {
        auto candidate = folder / fmt::format("{}-{}{}", stem, n, suffix);
        if (something_is_at(candidate)) continue;
        remember_free_number(folder, stem, suffix, n);
        return candidate;
    }
    // This path is taken, so a caller cannot treat the answer as proof that the name is free.
    return path;
}

std::vector<std::filesystem::path> material_texture_dirs(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    if (!is_material_file_extension(base::lowercase_extension(file))) return found;
    const auto raw_stem = base::path_file_stem(file);
    if (!file.has_parent_path() || !raw_stem) return found;
    const std::string stem = base::lossy_utf8(*raw_stem);
    const std::filesystem::path folder = file.parent_path();

    std::vector<std::filesystem::path> candidates;
    const auto add_candidates = [&](const std::filesystem::path& dir, bool with_maps) {
        if (with_maps) candidates.push_back(dir / "maps");
        candidates.push_back(dir / stem);
        candidates.push_back(dir / (stem + ".maps"));
    };
    // For stem oak in /lib/wood/source, with meta.json only in /lib/wood, the candidates are
    // source/oak and source/oak.maps, then maps, oak and oak.maps in /lib/wood.
    add_candidates(folder, is_file(folder / "meta.json"));
    const auto folder_name = base::path_file_name(folder);
    if (folder_name && base::ascii_lowercase(base::lossy_utf8(*folder_name)) == "source" && folder.has_parent_path()) {
        const auto parent = folder.parent_path();
        if (is_file(parent / "meta.json")) add_candidates(parent, true);
    }

    std::set<std::string> seen;
    for (auto& candidate : candidates) {
        if (!is_folder(candidate)) continue;
        // A material whose stem is "maps" yields the same folder twice; the set keeps the first.
        if (seen.insert(base::canonical_slash_path(candidate)).second) found.push_back(std::move(candidate));
    }
    return found;
}

std::optional<std::string> path_root_key(const std::filesystem::path& path) {
    if (path.has_root_directory()) return std::string("/");
    return std::nullopt;
}

LibraryWorkspace current_library_workspace() {
    return {base::lossy_utf8(base::manager_root_directory().native()), base::active_workspace()};
}

std::expected<std::vector<std::filesystem::path>, std::string> check_max_texture_files(
    const std::vector<std::string>& texts) {
    std::vector<std::filesystem::path> files;
    files.reserve(texts.size());
    for (const auto& text : texts) {
        const std::filesystem::path path{std::string(base::trim_unicode_whitespace(text))};
        // One bad text rejects the whole list, while an empty list succeeds with no files.
        if (path.empty() || !is_file(path) || !is_max_texture_file(path))
            return std::unexpected(std::string("请选择 3ds Max 支持的贴图文件。"));
        files.push_back(path);
    }
    return files;
}

std::expected<std::vector<FolderEntry>, std::string> sorted_folder_entries(const std::filesystem::path& folder) {
    std::vector<FolderEntry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::unexpected(base::error_text(error));
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::unexpected(base::error_text(error));
        const auto type = it->symlink_status(error);
        if (error) return std::unexpected(base::error_text(error));
        entries.push_back({it->path(), type.type() == std::filesystem::file_type::directory});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check. Without this test a partial listing would pass for a complete one.
    if (error) return std::unexpected(base::error_text(error));
    // Names compare byte by byte, so "tex10" sorts before "tex2" and "B" before "a".
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.path.filename() < b.path.filename(); });
    return entries;
}

}  // namespace vantorel::library
