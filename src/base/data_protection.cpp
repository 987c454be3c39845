/*
 * Encrypts and decrypts short secrets with AES-256-GCM under a key kept in a file. protect obtains
 * the key through load_or_create_key, which makes the file on first use, and writes format byte,
 * nonce, ciphertext and tag into one string. unprotect takes the same layout apart, reads the key
 * without creating it and releases the plaintext after the tag has been verified. The key file is
 * the one state the two directions share, so losing or replacing it makes earlier results
 * undecryptable.
 */
#include "base/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/folder_layout.hpp"
#include "platform/errno_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::base {

namespace {

using Key = std::array<unsigned char, data_protection_key_size>;
using platform::UniqueFd;

// Frees the cipher context on each return path, including the early failures in protect and
// unprotect.
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const std::string invalid_key_file_text = "the data protection key file is not a 32-byte regular file";

// Reads the key file; the error number of a failed open, or a text.
std::expected<Key, std::string> read_key(const std::filesystem::path& path, int& open_error) {
    // Stays 0 when the failure comes after the open, so a file of the wrong size or type is not
    // mistaken for a missing one.
    open_error = 0;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        open_error = errno;
        return std::unexpected(platform::errno_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(platform::errno_text(errno));
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(data_protection_key_size))
        return std::unexpected(invalid_key_file_text);
    Key key{};
    std::size_t got = 0;
    // read may deliver fewer bytes than asked, so the loop continues at the offset reached; an end
    // of file here means the file shrank after fstat.
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(platform::errno_text(errno));
        if (n == 0) return std::unexpected(invalid_key_file_text);
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Writes the whole buffer: after a short write, say 20 of 32 bytes, data moves on by 20 and the
// remaining 12 are tried again. An interrupted call is repeated.
std::expected<void, std::string> write_all(int fd, const unsigned char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(platform::errno_text(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// The key, made when there is none yet. A new key is written to a temporary sibling and
// published with link(), which never replaces: when two callers race, the second one's link
// fails and it reads the winner's key, so every caller ends up with the same key.
std::expected<Key, std::string> load_or_create_key(const std::filesystem::path& path) {
    int open_error = 0;
    auto existing = read_key(path, open_error);
    // A new key is made solely when the file does not exist. An unreadable or malformed key file
    // is reported instead, because a replacement key could not decrypt what was protected before.
    if (existing || open_error != ENOENT) return existing;

    const auto folder = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    // Set explicitly, because the folder may already exist with wider permissions and
    // create_directories does not ask for 0700.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(platform::errno_text(errno));

    Key key{};
    // Eight random bytes become 16 hex digits in the temporary name, which keeps racing callers
    // off each other's files.
    std::array<unsigned char, 8> tag{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
        RAND_bytes(tag.data(), static_cast<int>(tag.size())) != 1)
        return std::unexpected("the system random generator failed");
    std::string suffix;
    for (unsigned char b : tag) suffix += fmt::format("{:02x}", b);
    const auto temp = folder / (".data-protection.key." + suffix + ".tmp");

    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) return std::unexpected(platform::errno_text(errno));
        auto written = write_all(fd.get(), key.data(), key.size());
        // fchmod undoes what the umask may have taken from the creation mode. The fsync comes
        // before the link, so that the final name is not published ahead of the key bytes.
        if (written && (::fchmod(fd.get(), 0600) != 0 || ::fsync(fd.get()) != 0))
            written = std::unexpected(platform::errno_text(errno));
        if (!written) {
            ::unlink(temp.c_str());
            return std::unexpected(written.error());
        }
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved at once, since the unlink below may overwrite errno.
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (link_error != EEXIST) return std::unexpected(platform::errno_text(link_error));
        return read_key(path, open_error);  // another caller published its key first
    }
    // Flushing the folder helps the new directory entry itself survive a crash.
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) ::fsync(dir.get());
    return key;
}

// EVP takes int lengths: long inputs go through in pieces.
constexpr std::size_t piece = std::size_t{1} << 30;

}  // namespace

std::filesystem::path data_protection_key_path() {
    return manager_config_dir() / "credentials" / "data-protection.key";
}

// Lengths from 1 to 4,294,967,295 pass. protect calls this before touching the key, so a refused
// input does not create a key file.
std::optional<std::string> protect_input_error(std::uint64_t length) {
    if (length == 0) return "本地安全令牌不能为空";
    if (length > 0xFFFF'FFFFull) return "本地安全令牌长度无效";
    return std::nullopt;
}

std::expected<std::string, std::string> DataProtector::protect(std::string_view bytes) const {
    if (auto refused = protect_input_error(bytes.size())) return std::unexpected(*refused);
    auto failed = [](std::string cause) { return std::unexpected("Windows 无法加密本地安全令牌：" + cause); };

    auto key = load_or_create_key(key_file_);
    if (!key) return failed(key.error());

    // Sized up front so the parts are written in place: an input of 5 bytes gives 1 + 12 + 5 + 16
    // = 34.
    std::string out(1 + protected_data_nonce_size + bytes.size() + protected_data_tag_size, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = protected_data_format;
    unsigned char* nonce = o + 1;
    // GCM breaks down when a nonce repeats under one key, so a new one is drawn on each call.
    if (RAND_bytes(nonce, static_cast<int>(protected_data_nonce_size)) != 1)
        return failed("the system random generator failed");

    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The update with a null output feeds the format byte in as authenticated data: it is covered
    // by the tag but adds no ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, o, 1) != 1)
        return failed("the encryption could not be started");
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char* cipher = nonce + protected_data_nonce_size;
    // An input at the upper limit takes four rounds, three of 2^30 bytes and one of 2^30 - 1. GCM
    // output is as long as its input, so one offset serves both buffers.
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t n = std::min(piece, bytes.size() - done);
        if (EVP_EncryptUpdate(ctx.get(), cipher + done, &len, in + done, static_cast<int>(n)) != 1)
            return failed("the encryption failed");
        done += n;
    }
    unsigned char* tag = cipher + bytes.size();
    // Finishing writes no further bytes in GCM but completes the tag, so the tag can be fetched
    // only afterwards.
    if (EVP_EncryptFinal_ex(ctx.get(), tag, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(protected_data_tag_size), tag) != 1)
        return failed("the encryption failed");
    return out;
}

std::expected<std::string, std::string> DataProtector::unprotect(std::string_view protected_bytes) const {
    const std::string bad = platform::errno_text(EBADMSG);
    // The shortest accepted form is 29 bytes, an empty ciphertext. This check also keeps the
    // subtraction for size below from wrapping around.
    if (protected_bytes.size() < 1 + protected_data_nonce_size + protected_data_tag_size ||
        static_cast<unsigned char>(protected_bytes[0]) != protected_data_format)
        return std::unexpected(bad);
    int open_error = 0;
    // Uses read_key directly: a freshly made key could not decrypt existing data, so a missing
    // file is an error here.
    auto key = read_key(key_file_, open_error);
    if (!key) return std::unexpected(key.error());

    const auto* p = reinterpret_cast<const unsigned char*>(protected_bytes.data());
    const unsigned char* nonce = p + 1;
    const unsigned char* cipher = nonce + protected_data_nonce_size;
    const std::size_t size = protected_bytes.size() - 1 - protected_data_nonce_size - protected_data_tag_size;
    std::array<unsigned char, protected_data_tag_size> tag{};
    // Copied out because the control call takes a non-const pointer, while the input is read-only.
    std::copy_n(cipher + size, tag.size(), tag.begin());

    std::string out(size, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, 1) != 1)
        return std::unexpected(bad);
    for (std::size_t done = 0; done < size;) {
        const std::size_t n = std::min(piece, size - done);
        if (EVP_DecryptUpdate(ctx.get(), o + done, &len, cipher + done, static_cast<int>(n)) != 1)
            return std::unexpected(bad);
        done += n;
    }
    // The expected tag must be set before the final call, which compares it. Until that succeeds,
    // out holds unverified plaintext, so the failure paths do not return it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + size, &len) != 1)
        return std::unexpected(bad);
    return out;
}

// Resolves the key path on each call, the same way as unprotect_with_dpapi, so the pair agree on
// one key file.
std::expected<std::string, std::string> protect_with_dpapi(std::string_view bytes) {
    return DataProtector(data_protection_key_path()).protect(bytes);
}

std::expected<std::string, std::string> unprotect_with_dpapi(std::string_view protected_bytes) {
    return DataProtector(data_protection_key_path()).unprotect(protected_bytes);
}

}  // namespace vantorel::base
