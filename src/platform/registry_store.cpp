#include "platform/registry_store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/errno_text.hpp"
#include "platform/known_folders.hpp"

namespace vantorel::platform {
namespace {

std::optional<std::filesystem::path> machine_registry_file() {
    const char* raw = std::getenv("XDG_CONFIG_DIRS");
    const std::string dirs = (raw != nullptr && *raw != '\0') ? raw : "/etc/xdg";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && dir.front() == '/') {
            const auto candidate = std::filesystem::path(dir) / "vantorel" / "registry.json";
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The root's document, in file order; none when it is missing or not a JSON object.
std::optional<nlohmann::ordered_json> read_registry_document(RegistryRoot root) {
    const auto file = registry_file(root);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    return doc;
}

// Writes the text to a flushed temporary sibling and renames it over the file.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, const std::string& text) {
    std::string temp = (file.parent_path() / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(error));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return fail(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    if (::close(fd) != 0) return fail(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

std::optional<std::filesystem::path> registry_file(RegistryRoot root) {
    if (root == RegistryRoot::LocalMachine) return machine_registry_file();
    return roaming_app_data_dir() / "Vantorel" / "plugin-manager" / "registry.json";
}

std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key_path,
                                                std::string_view value_name) {
    const auto doc = read_registry_document(root);
    if (!doc) return std::nullopt;
    const auto key = doc->find(std::string(key_path));
    if (key == doc->end() || !key->is_object()) return std::nullopt;
    const auto value = key->find(std::string(value_name));
    if (value == key->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

namespace {

// The per-user root's document: an empty object when the file does not exist.
std::expected<nlohmann::ordered_json, std::string> read_user_document(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        if (ec) return std::unexpected(ec.message());
        return nlohmann::ordered_json::object();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno != 0 ? errno : EIO));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(errno_text(EIO));
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::unexpected(file.string() + " is not a JSON object");
    return doc;
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, RegistryReadError> read_user_registry_binary(
    std::string_view key_path, std::string_view value_name) {
    const auto doc = read_user_document(*registry_file(RegistryRoot::CurrentUser));
    if (!doc) return std::unexpected(RegistryReadError{RegistryReadError::Kind::Open, doc.error()});
    const auto key = doc->find(std::string(key_path));
    if (key == doc->end() || !key->is_object()) return std::nullopt;
    const auto value = key->find(std::string(value_name));
    if (value == key->end()) return std::nullopt;
    const RegistryReadError not_binary{RegistryReadError::Kind::Value, "the value is not binary data"};
    if (!value->is_array()) return std::unexpected(not_binary);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value->size());
    for (const auto& item : *value) {
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) return std::unexpected(not_binary);
        bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return bytes;
}

std::expected<void, std::string> write_user_registry_binary(std::string_view key_path, std::string_view value_name,
                                                            const std::vector<std::uint8_t>& bytes) {
    const auto file = *registry_file(RegistryRoot::CurrentUser);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // A file that does not read as an object is never overwritten.
    auto doc = read_user_document(file);
    if (!doc) return std::unexpected(doc.error());
    auto& key = (*doc)[std::string(key_path)];
    if (!key.is_object()) key = nlohmann::ordered_json::object();
    key[std::string(value_name)] = bytes;
    return replace_file(file, doc->dump(2));
}

std::string registry_32bit_view_key(std::string_view key_path) {
    const auto separator = key_path.find('\\');
    if (separator == std::string_view::npos) return std::string(key_path) + "\\WOW6432Node";
    return std::string(key_path.substr(0, separator)) + "\\WOW6432Node" + std::string(key_path.substr(separator));
}

std::vector<RegistrySubkey> list_registry_subkeys(RegistryRoot root, std::string_view key_path) {
    std::vector<RegistrySubkey> subkeys;
    const auto doc = read_registry_document(root);
    if (!doc) return subkeys;
    const std::string prefix = std::string(key_path) + "\\";
    for (const auto& [stored, values] : doc->items()) {
        if (!values.is_object() || !stored.starts_with(prefix)) continue;
        const std::string_view name = std::string_view(stored).substr(prefix.size());
        if (name.empty() || name.find('\\') != std::string_view::npos) continue;
        RegistrySubkey subkey{std::string(name), {}};
        for (const auto& [value_name, value] : values.items()) {
            if (value.is_string()) subkey.values.emplace(value_name, value.get<std::string>());
        }
        subkeys.push_back(std::move(subkey));
    }
    return subkeys;
}

}  // namespace vantorel::platform
