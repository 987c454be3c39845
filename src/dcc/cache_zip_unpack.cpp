#include "dcc/cache_zip_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <limits>
#include <memory>
#include <string_view>
#include <system_error>

#include "base/file_io.hpp"
#include "base/zip_entries.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;

struct ArchiveClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<void, std::string> unpack_zip_into_cache_entry(const fs::path& archive, const fs::path& entry_dir,
                                                             std::uint64_t limit, const CacheZipMessages& messages,
                                                             const CacheZipEntryCheck& before_entry) {
    const auto failed = [&messages](const std::error_code& error) {
        if (error == std::errc::too_many_symbolic_link_levels) return messages.unsafe_path;
        return messages.unpack_failure_prefix + base::error_text(error);
    };
    std::error_code ec;
    fs::create_directories(entry_dir, ec);
    if (ec) return std::unexpected(failed(ec));

    auto fd = base::open_file(archive, O_RDONLY | O_CLOEXEC);
    if (!fd) return std::unexpected(failed(fd.error()));
    struct stat info {};
    const std::uint64_t packed = ::fstat(fd->get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    int code = 0;
    std::unique_ptr<zip_t, ArchiveClose> zip(zip_fdopen(fd->get(), ZIP_RDONLY, &code));
    if (!zip) return std::unexpected(messages.damaged_prefix + base::zip_error_code_text(code));
    (void)fd->release();  // libzip owns the descriptor now

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) return std::unexpected(messages.damaged_prefix + zip_strerror(zip.get()));
    if (!messages.too_many_entries.empty() && static_cast<std::uint64_t>(count) > base::zip_entry_limit)
        return std::unexpected(messages.too_many_entries);
    const std::uint64_t written_limit =
        messages.out_of_proportion.empty() ? limit : base::unpacked_size_limit(packed, limit);
    const std::string& over_written = written_limit < limit ? messages.out_of_proportion : messages.too_large;
    std::uint64_t declared_total = 0;
    std::uint64_t written_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        if (before_entry) {
            if (auto go_on = before_entry(index); !go_on) return std::unexpected(go_on.error());
        }
        zip_stat_t st;
        zip_stat_init(&st);
        std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(zip.get(), index, 0));
        if (!entry || zip_stat_index(zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            return std::unexpected(messages.damaged_prefix + zip_strerror(zip.get()));

        const std::uint64_t declared = st.size;
        declared_total = saturating_add(declared_total, declared);
        if (declared_total > limit) return std::unexpected(messages.too_large);

        const std::string_view name = st.name;
        const auto parts = base::enclosed_zip_components(name);
        if (!parts) return std::unexpected(messages.unsafe_path);

        if (name.back() == '/' || name.back() == '\\') {
            if (auto made = base::create_entry_folder(entry_dir, *parts); !made)
                return std::unexpected(failed(made.error()));
            continue;
        }
        if (parts->empty()) return std::unexpected(messages.unsafe_path);
        // Only regular files are made from entries, and never through a link on the way.
        auto out = base::create_entry_file(entry_dir, *parts);
        if (!out) return std::unexpected(failed(out.error()));
        const auto copied = base::copy_zip_entry(entry.get(), out->get(), declared, written_total, written_limit);
        if (!copied) {
            using Kind = base::ZipCopyFailure::Kind;
            const auto& failure = copied.error();
            if (failure.kind == Kind::OverTotal) return std::unexpected(over_written);
            if (failure.kind == Kind::OverDeclared) return std::unexpected(messages.too_large);
            if (failure.kind == Kind::Read) return std::unexpected(messages.damaged_prefix + failure.text);
            return std::unexpected(messages.unpack_failure_prefix + failure.text);
        }
        if (auto closed = out->close(); !closed) return std::unexpected(failed(closed.error()));
    }
    return {};
}

}  // namespace vantorel::dcc
