#include "platform/asset_scope.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/path_components.hpp"

namespace vantorel::platform {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> canonical_of(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::unexpected("cannot resolve " + path.string() + ": " + ec.message());
    return resolved;
}

}  // namespace

std::expected<void, std::string> AssetScope::allow_directory(const fs::path& folder) {
    {
        std::shared_lock lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
    }
    auto resolved = canonical_of(folder);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    if (!fs::is_directory(*resolved, ec)) return std::unexpected("not a folder: " + folder.string());
    std::unique_lock lock(mutex_);
    if (auto refused = path_refusals_.find(*resolved); refused != path_refusals_.end())
        return std::unexpected(refused->second);
    if (std::ranges::find(folders_, *resolved) == folders_.end()) folders_.push_back(std::move(*resolved));
    return {};
}

std::expected<void, std::string> AssetScope::allow_file(const fs::path& file) {
    {
        std::shared_lock lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
    }
    auto resolved = canonical_of(file);
    if (!resolved) return std::unexpected(resolved.error());
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) return std::unexpected("not a file: " + file.string());
    std::unique_lock lock(mutex_);
    if (auto refused = path_refusals_.find(*resolved); refused != path_refusals_.end())
        return std::unexpected(refused->second);
    if (std::ranges::find(files_, *resolved) == files_.end()) files_.push_back(std::move(*resolved));
    return {};
}

std::expected<fs::path, std::string> AssetScope::resolve(const fs::path& path) const {
    const std::string refused = "asset not allowed: " + path.string();
    auto resolved = canonical_of(path);
    if (!resolved) return std::unexpected(refused);
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) return std::unexpected(refused);
    std::shared_lock lock(mutex_);
    const bool allowed = std::ranges::find(files_, *resolved) != files_.end() ||
                         std::ranges::any_of(folders_, [&](const fs::path& f) { return lies_inside(f, *resolved); });
    if (!allowed) return std::unexpected(refused);
    return *resolved;
}

std::vector<fs::path> AssetScope::allowed_directories() const {
    std::shared_lock lock(mutex_);
    return folders_;
}

void AssetScope::refuse_for_test(std::optional<std::string> text) {
    std::unique_lock lock(mutex_);
    refusal_ = std::move(text);
}

std::vector<fs::path> AssetScope::allowed_files() const {
    std::shared_lock lock(mutex_);
    return files_;
}

void AssetScope::refuse_path_for_test(const fs::path& path, std::string text) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) resolved = path;
    std::unique_lock lock(mutex_);
    path_refusals_[resolved] = std::move(text);
}

bool AssetScope::is_allowed(const fs::path& path) const { return resolve(path).has_value(); }

}  // namespace vantorel::platform
