#include "platform/registry_store.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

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
