// A private home for one test: a fresh temporary folder, with HOME, XDG_CONFIG_HOME and
// XDG_CONFIG_DIRS pointed into it, all restored (and the folder removed) at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vantorel::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* current = ::getenv(name.c_str());
        saved_[name] = current ? std::optional<std::string>(current) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class ConfigSandbox {
public:
    ConfigSandbox() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
        env_.set("XDG_CONFIG_DIRS", (root_ / "xdg").string());
    }
    ~ConfigSandbox() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    // Where the program's configuration folder lies in this sandbox.
    std::filesystem::path config_dir() const { return root_ / "config" / "Vantorel" / "plugin-manager"; }
    std::filesystem::path machine_registry() const { return root_ / "xdg" / "vantorel" / "registry.json"; }
    ScopedEnv& env() { return env_; }

    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    // The same, as a file only its owner may read and write, in a folder only its owner may enter.
    static void write_private(const std::filesystem::path& file, const std::string& text) {
        write(file, text);
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

private:
    std::filesystem::path root_;
    ScopedEnv env_;
};

}  // namespace vantorel::test
