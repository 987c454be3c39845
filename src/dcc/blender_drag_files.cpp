#include "dcc/blender_drag_files.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "dcc/blender_asset_command.hpp"
#include "dcc/bridge_protocol.hpp"
#include "dcc/drag_session.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t drag_name_limit = 48;

// Time since 1970 in the unit, 0 for a clock before 1970.
template <class Unit>
std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto count = std::chrono::duration_cast<Unit>(since).count();
    return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

// nlohmann's objects keep their keys sorted by byte; dump() is compact.
std::expected<std::string, std::string> compact_text(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    std::array<std::uint8_t, 32> mac{};
    unsigned int length = 0;
    // OpenSSL hashes a key longer than the block (64 bytes) first, as the standard says.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac.data(), &length);
    return base::bytes32_to_hex(mac);
}

std::string blender_drag_file_name(const BridgeAssetCommand& command, std::uint64_t nanoseconds) {
    std::string_view name = base::trim_unicode_whitespace(command.resource_id);
    if (name.empty()) name = base::trim_unicode_whitespace(command.title);
    const std::string safe = platform::first_unicode_chars(base::sanitize_file_name(name), drag_name_limit);
    return fmt::format("{}-{}.vantorel", safe, nanoseconds);
}

std::expected<fs::path, std::string> write_blender_drag_signature(const BridgeAssetCommand& command) {
    auto prepared = prepare_bridge_asset_command(command);
    if (!prepared) return std::unexpected(prepared.error());
    auto token = current_bridge_session_token();
    if (!token) return std::unexpected(token.error());

    const fs::path folder = outbound_drag_dir("blender");
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("无法创建拖拽缓存：{}", base::error_text(error)));

    const fs::path file = folder / blender_drag_file_name(prepared->command, unix_now<std::chrono::nanoseconds>());
    const std::uint64_t created_at = unix_now<std::chrono::seconds>();
    nlohmann::json payload = nlohmann::json::object();
    payload["asset"] = bridge_asset_command_to_value(prepared->command);
    payload["createdAt"] = created_at;
    payload["expiresAt"] = created_at + blender_drag_file_lifetime_seconds;
    payload["pathPolicy"] = json::to_value(prepared->path_policy);
    const auto signed_payload = compact_text(payload);
    if (!signed_payload) return std::unexpected(fmt::format("无法生成拖拽签名数据：{}", signed_payload.error()));

    nlohmann::json envelope = nlohmann::json::object();
    envelope["signature"] = hmac_sha256_hex(*token, *signed_payload);
    envelope["signedPayload"] = *signed_payload;
    envelope["source"] = blender_drag_file_source;
    envelope["version"] = blender_drag_file_version;
    const auto text = compact_text(envelope);
    if (!text) return std::unexpected(fmt::format("无法生成拖拽数据：{}", text.error()));
    if (auto written = base::write_file_atomically(file, *text); !written)
        return std::unexpected(fmt::format("无法写入拖拽数据：{}", written.error()));

    fs::path canonical = fs::canonical(file, error);
    if (error) return std::unexpected(fmt::format("无法读取拖拽数据路径：{}", base::error_text(error)));
    return canonical;
}

std::expected<std::vector<fs::path>, std::string> write_blender_drag_signatures(
    const std::vector<BridgeAssetCommand>& commands) {
    std::vector<fs::path> files;
    files.reserve(commands.size());
    for (const auto& command : commands) {
        auto file = write_blender_drag_signature(command);
        if (!file) return std::unexpected(file.error());
        files.push_back(std::move(*file));
    }
    return files;
}

}  // namespace vantorel::dcc
