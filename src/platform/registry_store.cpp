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

// The root's document with its keys in file order, or a null value when it does not read.
nlohmann::ordered_json read_registry_document(RegistryRoot root) {
    const auto file = registry_file(root);
    if (!file) return nullptr;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!doc.is_object()) return nullptr;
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
    if (!doc.is_object()) return std::nullopt;
    const auto key = doc.find(std::string(key_path));
    if (key == doc.end() || !key->is_object()) return std::nullopt;
    const auto value = key->find(std::string(value_name));
    if (value == key->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::vector<std::string> list_registry_subkeys(RegistryRoot root, std::string_view key_path) {
    std::vector<std::string> names;
    const auto doc = read_registry_document(root);
    if (!doc.is_object()) return names;
    const std::string prefix = std::string(key_path) + "\\";
    for (const auto& [path, value] : doc.items()) {
        if (!path.starts_with(prefix)) continue;
        std::string name = path.substr(prefix.size());
        if (name.empty() || name.find('\\') != std::string::npos) continue;
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace vantorel::platform
