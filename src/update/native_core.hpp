// The shared native material core under a library root: where it lies, the gate that bridge work
// passes before it starts, and the repair that puts the built-in copy back.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "update/component_install.hpp"

namespace vantorel::update {

// <root>/vantorel/bridge/native/VantorelMaterialCoreNative.dll
std::filesystem::path shared_native_core_path(const std::filesystem::path& root);

// The set that puts the built-in core at the shared path, with this release's signed manifest
// beside it.
std::vector<ComponentFile> shared_native_core_files(const std::filesystem::path& core_path);

// Passes when the library root's shared core is the built-in one, or an earlier one that a
// reviewed release vouches for; otherwise "连接组件暂时无法通过校验，请修复组件后重试。". Takes no lock.
std::expected<void, std::string> ensure_shared_native_core_verified();

// Installs the built-in core (keeping a differing earlier file in the backup area) and reads it
// back: "连接组件修复失败，请关闭 Blender 和 3ds Max 后重试。" when the installation fails,
// "连接组件修复未完成，请重试。" when the file read back is not the built-in core.
std::expected<void, std::string> repair_shared_native_component();

// Test seam: runs after the repair's installation, before the read-back.
class ScopedNativeRepairHook {
public:
    explicit ScopedNativeRepairHook(std::function<void(const std::filesystem::path& core)> before_read_back);
    ~ScopedNativeRepairHook();
    ScopedNativeRepairHook(const ScopedNativeRepairHook&) = delete;
    ScopedNativeRepairHook& operator=(const ScopedNativeRepairHook&) = delete;

private:
    std::function<void(const std::filesystem::path&)> hook_;
    const std::function<void(const std::filesystem::path&)>* previous_;
};

}  // namespace vantorel::update
