// Stand-ins for the registry keys of starting with the session.
//
// The per-user Run key is the user's XDG autostart folder ($XDG_CONFIG_HOME/autostart, by default
// ~/.config/autostart). Each value is one desktop entry named after the value: lower-cased (ASCII
// letters only) with spaces as "-", plus ".desktop" ("Vantorel Manager" is
// vantorel-manager.desktop). It holds Type=Application, Name=<value name> and Exec=<data>. A value
// reads as text when its file parses, has an Exec key in its [Desktop Entry] group and is not
// Hidden=true; the data is the Exec value with the desktop-entry string escapes undone.
//
// The machine-wide installer options are keys of the machine-wide registry file
// (platform/registry_store.hpp); a key opens when the file holds an object under its path.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::platform {

// How the Run key is opened: reading needs the folder readable, writing writable; full access
// creates the folder first and needs both.
enum class RunKeyAccess { Read, Write, Full };

struct RegistryError {
    bool not_found = false;  // the value did not exist
    std::string text;        // the system's error text
};

// An opened Run key.
class RunKey {
public:
    virtual ~RunKey() = default;
    // The value's text; none when it is absent or does not read as text.
    virtual std::optional<std::string> read_text(std::string_view name) = 0;
    // Writes (or replaces) the value as text; the system's error text on failure.
    virtual std::expected<void, std::string> write_text(std::string_view name, std::string_view data) = 0;
    virtual std::expected<void, RegistryError> delete_value(std::string_view name) = 0;
};

class RunKeyStore {
public:
    virtual ~RunKeyStore() = default;
    // The key, or the system's error text when it cannot be opened with this access.
    virtual std::expected<std::unique_ptr<RunKey>, std::string> open(RunKeyAccess access) = 0;
};

// The autostart folder as the Run key.
class XdgAutostartRunKeys final : public RunKeyStore {
public:
    // The folder defaults to roaming_app_data_dir()/autostart, read when opened.
    explicit XdgAutostartRunKeys(std::optional<std::filesystem::path> folder = std::nullopt)
        : folder_(std::move(folder)) {}
    std::expected<std::unique_ptr<RunKey>, std::string> open(RunKeyAccess access) override;

private:
    std::optional<std::filesystem::path> folder_;
};

// The file name of a value's desktop entry.
std::string autostart_entry_file_name(std::string_view value_name);
// The desktop-entry string escapes: "\\" for a backslash, "\n", "\t", "\r", and "\s" for a
// leading space; and the way back.
std::string escape_desktop_entry_string(std::string_view text);
std::string unescape_desktop_entry_string(std::string_view text);

// The machine-wide installer options.
class InstallerOptionsStore {
public:
    virtual ~InstallerOptionsStore() = default;
    // Whether the key opens (is present as a key).
    virtual bool key_opens(std::string_view key_path) = 0;
    // A value of the key as text; none when it is missing or not text.
    virtual std::optional<std::string> read_text(std::string_view key_path, std::string_view name) = 0;
};

// The machine-wide registry file, read on every call.
class RegistryFileInstallerOptions final : public InstallerOptionsStore {
public:
    bool key_opens(std::string_view key_path) override;
    std::optional<std::string> read_text(std::string_view key_path, std::string_view name) override;
};

}  // namespace vantorel::platform
