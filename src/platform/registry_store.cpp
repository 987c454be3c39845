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

}  // namespace

std::optional<std::filesystem::path> registry_file(RegistryRoot root) {
    if (root == RegistryRoot::LocalMachine) return machine_registry_file();
    return roaming_app_data_dir() / "Vantorel" / "plugin-manager" / "registry.json";
}

std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view key_path,
                                                std::string_view value_name) {
    const auto file = registry_file(root);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto key = doc.find(std::string(key_path));
    if (key == doc.end() || !key->is_object()) return std::nullopt;
    const auto value = key->find(std::string(value_name));
    if (value == key->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace vantorel::platform
