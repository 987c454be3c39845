#include "platform/autostart_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/errno_text.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry_store.hpp"

namespace vantorel::platform {

namespace {

std::string trim_spaces(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

class XdgRunKey final : public RunKey {
public:
    explicit XdgRunKey(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::optional<std::string> read_text(std::string_view name) override {
        std::ifstream in(folder_ / autostart_entry_file_name(name), std::ios::binary);
        if (!in) return std::nullopt;
        std::string line;
        bool in_entry = false;
        std::optional<std::string> exec;
        bool hidden = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string trimmed = trim_spaces(line);
            if (trimmed.empty() || trimmed.front() == '#') continue;
            if (trimmed.front() == '[') {
                in_entry = trimmed == "[Desktop Entry]";
                continue;
            }
            const auto eq = line.find('=');
            if (eq == std::string::npos) return std::nullopt;  // not a desktop entry
            if (!in_entry) continue;
            const std::string key = trim_spaces(std::string_view(line).substr(0, eq));
            std::string_view value = std::string_view(line).substr(eq + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            if (key == "Exec" && !exec) exec = unescape_desktop_entry_string(value);
            else if (key == "Hidden") hidden = value == "true";
        }
        if (in.bad() || hidden) return std::nullopt;
        return exec;
    }

    std::expected<void, std::string> write_text(std::string_view name, std::string_view data) override {
        const std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_desktop_entry_string(name) +
                                 "\nExec=" + escape_desktop_entry_string(data) + "\n";
        const auto target = folder_ / autostart_entry_file_name(name);
        auto stage = target;
        stage += ".tmp-" + std::to_string(::getpid());
        const int fd = ::open(stage.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(errno_text(errno));
        std::size_t done = 0;
        while (done < text.size()) {
            const auto n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                ::unlink(stage.c_str());
                return std::unexpected(errno_text(error));
            }
            done += static_cast<std::size_t>(n);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) {
            const int error = errno;
            ::unlink(stage.c_str());
            return std::unexpected(errno_text(error));
        }
        if (::rename(stage.c_str(), target.c_str()) != 0) {
            const int error = errno;
            ::unlink(stage.c_str());
            return std::unexpected(errno_text(error));
        }
        return {};
    }

    std::expected<void, RegistryError> delete_value(std::string_view name) override {
        const auto target = folder_ / autostart_entry_file_name(name);
        if (::unlink(target.c_str()) == 0) return {};
        const int error = errno;
        return std::unexpected(RegistryError{error == ENOENT, errno_text(error)});
    }

private:
    std::filesystem::path folder_;
};

std::optional<nlohmann::json> machine_key(std::string_view key_path) {
    const auto file = registry_file(RegistryRoot::LocalMachine);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    const auto key = doc.find(std::string(key_path));
    if (key == doc.end() || !key->is_object()) return std::nullopt;
    return std::move(*key);
}

}  // namespace

std::string autostart_entry_file_name(std::string_view value_name) {
    std::string name;
    for (const char c : value_name) {
        if (c == ' ') name += '-';
        else if (c >= 'A' && c <= 'Z') name += static_cast<char>(c - 'A' + 'a');
        else name += c;
    }
    return name + ".desktop";
}

std::string escape_desktop_entry_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == ' ' && i == 0) out += "\\s";
        else out += c;
    }
    return out;
}

std::string unescape_desktop_entry_string(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        switch (text[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += text[i];
        }
    }
    return out;
}

std::expected<std::unique_ptr<RunKey>, std::string> XdgAutostartRunKeys::open(RunKeyAccess access) {
    const auto folder = folder_ ? *folder_ : roaming_app_data_dir() / "autostart";
    if (access == RunKeyAccess::Full) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(ec.message());
    }
    int mode = X_OK;
    if (access != RunKeyAccess::Write) mode |= R_OK;
    if (access != RunKeyAccess::Read) mode |= W_OK;
    if (::access(folder.c_str(), mode) != 0) return std::unexpected(errno_text(errno));
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(errno_text(ENOTDIR));
    return std::make_unique<XdgRunKey>(folder);
}

bool RegistryFileInstallerOptions::key_opens(std::string_view key_path) { return machine_key(key_path).has_value(); }

std::optional<std::string> RegistryFileInstallerOptions::read_text(std::string_view key_path, std::string_view name) {
    const auto key = machine_key(key_path);
    if (!key) return std::nullopt;
    const auto value = key->find(std::string(name));
    if (value == key->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace vantorel::platform
