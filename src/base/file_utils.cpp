#include "base/file_utils.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <libxml/xmlreader.h>
#include <openssl/evp.h>

#include "base/file_io.hpp"
#include "base/path_forms.hpp"
#include "platform/errno_text.hpp"
#include "platform/path_components.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

namespace {

// Decodes one code point at `pos`; none (advancing one byte) for an invalid sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos) {
    char32_t cp = 0;
    const std::size_t len = platform::decode_utf8_at(text, pos, cp);
    if (len == 0) {
        ++pos;
        return std::nullopt;
    }
    pos += len;
    return cp;
}

using platform::is_unicode_white_space;

bool is_forbidden_in_file_name(char32_t c) {
    switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

}  // namespace

// ---- text ----------------------------------------------------------------------------------


std::string invalid_utf8_error_text() { return platform::errno_text(EILSEQ); }

// ---- hashing -------------------------------------------------------------------------------

std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path) {
    auto file = open_file(path, O_RDONLY);
    if (!file) return std::unexpected(error_text(file.error()));
    auto digest = fd_sha256_hex(file->get());
    if (!digest) return std::unexpected(error_text(digest.error()));
    return *digest;
}

struct Sha256Stream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha256Stream::finish_hex() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length);
    return bytes32_to_hex(digest);
}

std::expected<std::string, std::error_code> fd_sha256_hex(int fd) {
    Sha256Stream hash;
    std::vector<char> block(65536);
    while (true) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return hash.finish_hex();
}

std::string bytes_sha256_hex(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return bytes32_to_hex(digest);
}

std::string bytes32_to_hex(const std::array<std::uint8_t, 32>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// ---- names ---------------------------------------------------------------------------------

std::vector<std::string> path_component_texts(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : platform::path_components(path.native())) out.emplace_back(part.text);
    return out;
}

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
    const auto parts = platform::path_components(path.native());
    if (parts.empty() || parts.back().kind != platform::PathComponent::Kind::Normal) return std::nullopt;
    return std::string(parts.back().text);
}

std::optional<std::string> path_file_stem(const std::filesystem::path& path) {
    auto name = path_file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

std::optional<std::string> path_extension(const std::filesystem::path& path) {
    auto name = path_file_name(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

bool is_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool is_executable_file(const std::filesystem::path& path) { return is_file(path) && ::access(path.c_str(), X_OK) == 0; }

std::string lowercase_extension(const std::filesystem::path& path) {
    const auto extension = path_extension(path);
    if (!extension || !is_valid_utf8(*extension)) return {};
    return ascii_lowercase(trim_unicode_whitespace(*extension));
}

bool is_image_file_extension(const std::filesystem::path& path) {
    static constexpr std::string_view image_extensions[] = {"png", "jpg", "jpe",  "jpeg", "tif", "tiff", "bmp",
                                                            "tga", "dds", "ktx",  "ktx2", "gif", "exr",  "webp"};
    const auto extension = lowercase_extension(path);
    for (const auto known : image_extensions) {
        if (extension == known) return true;
    }
    return false;
}

std::string sanitize_file_name(std::string_view title, std::string_view fallback) {
    // 1. forbidden characters become underscores
    std::string replaced;
    replaced.reserve(title.size());
    std::size_t pos = 0;
    while (pos < title.size()) {
        const std::size_t start = pos;
        auto cp = decode_utf8(title, pos);
        if (!cp) replaced.append("\xEF\xBF\xBD");
        else if (is_forbidden_in_file_name(*cp)) replaced.push_back('_');
        else replaced.append(title.substr(start, pos - start));
    }
    // 2. white space around it, 3. dots at both ends, 4. a default for nothing
    std::string_view name = trim_unicode_whitespace(replaced);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty()) return std::string(fallback);
    return std::string(name);
}

std::string fit_file_name(std::string_view stem, std::string_view suffix, std::size_t reserved) {
    const std::size_t taken = suffix.size() + reserved;
    const std::size_t room = taken < max_file_name_bytes ? max_file_name_bytes - taken : 0;
    std::size_t end = 0;
    // Whole characters only; a byte that is no UTF-8 counts as one.
    while (end < stem.size()) {
        std::size_t next = end;
        if (!decode_utf8(stem, next) || next <= end) next = end + 1;
        if (next > room) break;
        end = next;
    }
    std::string name(stem.substr(0, end));
    name.append(suffix);
    return name;
}

std::string display_name_from_path(const std::filesystem::path& path) {
    const auto stem = path_file_stem(path);
    if (!stem) return "本地文件";
    const std::string text = lossy_utf8(*stem);
    const auto trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return "本地文件";
    return std::string(trimmed);
}

// ---- generated scripts and XML -------------------------------------------------------------

std::string quote_script_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': break;
        default: out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> xml_attribute_value(std::string_view start_tag, std::string_view name) {
    // The tag is read as a document of one element; an open tag is closed at once so that the
    // reader sees a whole document.
    std::string document(start_tag);
    while (!document.empty() && (document.back() == ' ' || document.back() == '\t' || document.back() == '\n' ||
                                 document.back() == '\r'))
        document.pop_back();
    if (document.size() >= 2 && document.back() == '>' && document[document.size() - 2] != '/') {
        document.pop_back();
        document += "/>";
    }

    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
        xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr, "UTF-8", options),
        xmlFreeTextReader);
    if (!reader) return std::nullopt;
    if (xmlTextReaderRead(reader.get()) != 1) return std::nullopt;
    if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) return std::nullopt;

    std::optional<std::string> found;
    while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
        const xmlChar* attribute = xmlTextReaderConstName(reader.get());
        if (!attribute || std::string_view(reinterpret_cast<const char*>(attribute)) != name) continue;
        const xmlChar* value = xmlTextReaderConstValue(reader.get());
        found = value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        break;
    }
    if (!found) return std::nullopt;
    // The rest of the document must read too; a fault after the attribute means the tag is broken.
    xmlTextReaderMoveToElement(reader.get());
    int status;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
    }
    if (status != 0) return std::nullopt;
    return found;
}

// ---- time ----------------------------------------------------------------------------------

std::uint64_t unix_time_seconds(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_millis(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_time_seconds() { return unix_time_seconds(std::chrono::system_clock::now()); }

std::uint64_t unix_time_millis() { return unix_time_millis(std::chrono::system_clock::now()); }

std::optional<std::filesystem::path> find_first_file_with_extension(const std::filesystem::path& root, std::string_view extension,
                                                       std::string_view preferred) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::is_regular_file(root / fs::path(std::string(preferred)), error)) return root / fs::path(std::string(preferred));
    const std::string wanted = platform::ascii_lowercase(extension);
    std::vector<fs::path> found;
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = folders.back();
        folders.pop_back();
        std::vector<fs::directory_entry> entries;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            entries.push_back(*it);
        if (error) {
            error.clear();
            continue;  // a folder that cannot be read is skipped
        }
        std::vector<std::pair<std::string, fs::directory_entry>> keyed;
        for (auto& entry : entries) keyed.emplace_back(canonical_slash_path(entry.path()), entry);
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<fs::path> subfolders;
        for (const auto& [key, entry] : keyed) {
            if (entry.is_directory(error) && !entry.is_symlink(error)) subfolders.push_back(entry.path());
            else if (entry.is_regular_file(error) && lowercase_extension(entry.path()) == wanted)
                found.push_back(entry.path());
        }
        // Depth first, in ascending order: the stack takes the last folder first.
        folders.insert(folders.end(), subfolders.rbegin(), subfolders.rend());
    }
    if (found.empty()) return std::nullopt;
    auto rank = [&](const std::filesystem::path& path) {
        const auto name = path_file_name(path);
        const bool is_preferred = name && platform::equals_ignore_ascii_case(*name, preferred);
        return std::make_tuple(!is_preferred, std::distance(path.begin(), path.end()), canonical_slash_path(path));
    };
    return *std::min_element(found.begin(), found.end(),
                             [&](const std::filesystem::path& a, const std::filesystem::path& b) { return rank(a) < rank(b); });
}

}  // namespace vantorel::base
