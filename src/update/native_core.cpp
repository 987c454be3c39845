#include "update/native_core.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "update/builtin_native_core.hpp"
#include "update/component_check.hpp"
#include "update/component_install.hpp"
#include "update/runtime_integrity.hpp"

namespace vantorel::update {

namespace {

std::atomic<const std::function<void(const std::filesystem::path&)>*> repair_hook{nullptr};

}  // namespace

std::filesystem::path shared_native_core_path(const std::filesystem::path& root) {
    return root / "vantorel" / "bridge" / "native" / "VantorelMaterialCoreNative.dll";
}

std::vector<ComponentFile> shared_native_core_files(const std::filesystem::path& core_path) {
    std::vector<ComponentFile> files{{core_path, std::string(builtin_native_core_bytes())}};
    for (auto& origin : load_signed_component_manifest(core_path.parent_path())) files.push_back(std::move(origin));
    return files;
}

std::expected<void, std::string> ensure_shared_native_core_verified() {
    const auto path = shared_native_core_path(base::manager_root_directory());
    const auto detail = check_component_file_state(path, "原生核心", "bridge/native/VantorelMaterialCoreNative.dll",
                                                   base::bytes_sha256_hex(builtin_native_core_bytes()));
    if (detail.state == "verified") return {};
    if (detail.state == "untrusted" && detail.actual_sha256 && trusted_native_core_version(path, *detail.actual_sha256))
        return {};
    return std::unexpected(std::string("连接组件暂时无法通过校验，请修复组件后重试。"));
}

std::expected<void, std::string> repair_shared_native_component() {
    const auto path = shared_native_core_path(base::manager_root_directory());
    if (auto installed = install_component_files_locked(shared_native_core_files(path)); !installed) {
        fmt::print(stderr, "[Vantorel integrity] explicit native repair failed: {}\n", installed.error());
        return std::unexpected(std::string("连接组件修复失败，请关闭 Blender 和 3ds Max 后重试。"));
    }
    if (const auto* hook = repair_hook.load()) (*hook)(path);
    const auto read_back = base::read_file_bytes(path);
    if (!read_back || *read_back != builtin_native_core_bytes())
        return std::unexpected(std::string("连接组件修复未完成，请重试。"));
    return {};
}

ScopedNativeRepairHook::ScopedNativeRepairHook(std::function<void(const std::filesystem::path&)> before_read_back)
    : hook_(std::move(before_read_back)), previous_(repair_hook.exchange(&hook_)) {}

ScopedNativeRepairHook::~ScopedNativeRepairHook() { repair_hook.store(previous_); }

}  // namespace vantorel::update
