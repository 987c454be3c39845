#include "dcc/bridge_protocol.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "dcc/blender_asset_command.hpp"
#include "dcc/blender_bridge_status.hpp"
#include "dcc/dcc_states.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "records/json_codec.hpp"
#include "update/native_core.hpp"

namespace vantorel::dcc {

namespace {

using json = nlohmann::json;

constexpr std::string_view token_header = "x-vantorel-bridge-token";
constexpr std::string_view not_connected = "Bridge 未连接";
constexpr std::string_view import_not_connected =
    "未连接 Blender Bridge。请先打开 Blender，并在设置里为该 Blender 版本安装 Vantorel Bridge。";

std::mutex command_client_override_mutex;
std::optional<base::HttpClientHandle> command_client_override;

base::HttpClientResult command_client() {
    {
        std::lock_guard lock(command_client_override_mutex);
        if (command_client_override) return *command_client_override;
    }
    return base::bridge_command_http_client();
}

bool not_reached(const base::HttpError& error) {
    return error.kind == base::HttpErrorKind::timeout || error.kind == base::HttpErrorKind::connect;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

std::expected<json, std::string> parse_body(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

bool text_field_is(const json& reply, const char* key, std::string_view wanted) {
    if (!reply.is_object()) return false;
    const auto found = reply.find(key);
    return found != reply.end() && found->is_string() && found->get_ref<const std::string&>() == wanted;
}

base::HttpRequest bridge_request(std::string method, std::string_view path, const std::string& token) {
    base::HttpRequest request;
    request.method = std::move(method);
    request.url = bridge_url(path);
    request.headers.push_back({std::string(token_header), token});
    return request;
}

base::HttpRequest command_request(const json& command, const std::string& token) {
    auto request = bridge_request("POST", "/command", token);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = command.dump();
    return request;
}

// A decimal piece of a version: an optional "+", then digits that fit 32 bits.
std::optional<std::uint32_t> version_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace

std::uint16_t bridge_port() {
    const char* text = std::getenv("VANTOREL_BRIDGE_PORT");
    if (!text) return default_bridge_port;
    const std::string_view digits(text);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535)
        return default_bridge_port;
    return static_cast<std::uint16_t>(value);
}

std::string bridge_url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(bridge_port()) + std::string(path);
}

std::expected<std::string, std::string> current_bridge_session_token() {
    if (auto verified = update::ensure_shared_native_core_verified(); !verified)
        return std::unexpected(std::move(verified.error()));
    auto token = bridge_session_token().get();
    if (!token) return std::unexpected(std::string("Bridge 安全会话尚未初始化，请重启 Vantorel Manager。"));
    return std::move(*token);
}

std::optional<std::string> bridge_blender_version_key(std::string_view blender_version) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (pieces.size() < 2) {
        const std::size_t dot = blender_version.find('.', start);
        if (dot == std::string_view::npos) {
            pieces.push_back(blender_version.substr(start));
            break;
        }
        pieces.push_back(blender_version.substr(start, dot - start));
        start = dot + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    const auto major = version_piece(pieces[0]);
    const auto minor = version_piece(pieces[1]);
    if (!major || !minor || *major > 100 || *minor > 100) return std::nullopt;
    return std::to_string(*major) + "." + std::to_string(*minor);
}

std::expected<json, std::string> probe_bridge_health() {
    const auto client = base::bridge_health_http_client();
    if (!client) return std::unexpected(client.error());
    const auto token = current_bridge_session_token();
    if (!token) return std::unexpected(token.error());

    const auto response = (*client)->send(bridge_request("GET", "/health", *token));
    if (!response) {
        if (not_reached(response.error())) return std::unexpected(std::string(not_connected));
        return std::unexpected("Bridge 状态检查失败：" + response.error().message);
    }
    const long status = response->head.status;
    auto reply = parse_body(response->body);
    if (!reply) return std::unexpected("Bridge 状态响应无效：" + reply.error());
    if (!success_status(status) || !text_field_is(*reply, "status", "ok"))
        return std::unexpected(std::string(not_connected));

    const auto version = reply->find("blenderVersion");
    const std::string version_text =
        version != reply->end() && version->is_string() ? version->get<std::string>() : std::string();
    const auto key = bridge_blender_version_key(version_text);
    if (!key) return std::unexpected(std::string("Blender 插件版本信息无效，请更新插件后重试。"));

    const auto addon_dir = blender_bridge_addon_dir(*key);
    if (!bridge_files_all_verified(addon_dir, "blender") && !verify_deployed_bridge_files(addon_dir, "blender"))
        return std::unexpected(std::string("Blender 插件暂时无法通过校验，请更新或修复插件后重试。"));
    return std::move(*reply);
}

std::expected<json, std::string> import_resource_to_blender(const BridgeAssetCommand& asset) {
    if (auto health = probe_bridge_health(); !health) return std::unexpected(std::move(health.error()));
    auto prepared = prepare_bridge_asset_command(asset);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    const auto token = current_bridge_session_token();
    if (!token) return std::unexpected(token.error());
    const auto client = command_client();
    if (!client) return std::unexpected(client.error());

    const json command = {{"cmd", "import_asset"},
                          {"asset", bridge_asset_command_to_value(prepared->command)},
                          {"pathPolicy", ::vantorel::json::to_value(prepared->path_policy)}};
    auto stream = base::HttpStream::open(*client, command_request(command, *token));
    if (!stream) {
        if (not_reached(stream.error())) return std::unexpected(std::string(import_not_connected));
        return std::unexpected("发送到 Blender 失败：" + stream.error().message);
    }
    const long status = (*stream)->head().status;
    std::string body;
    char buffer[16384];
    while (true) {
        const auto read = (*stream)->read(buffer, sizeof buffer);
        if (!read) return std::unexpected("读取 Bridge 响应失败：" + read.error().message);
        if (*read == 0) break;
        body.append(buffer, *read);
    }
    auto reply = parse_body(body);
    if (!reply) return std::unexpected("Bridge 响应无效：" + reply.error());
    if (success_status(status) && text_field_is(*reply, "status", "ok")) return std::move(*reply);
    if (reply->is_object()) {
        const auto message = reply->find("message");
        if (message != reply->end() && message->is_string()) return std::unexpected(message->get<std::string>());
    }
    return std::unexpected(std::string("Bridge 导入失败"));
}

std::expected<void, std::string> notify_blender_addon_presets() {
    const auto token = current_bridge_session_token();
    if (!token) return std::unexpected(token.error());
    const auto client = command_client();
    if (!client) return std::unexpected(client.error());
    const auto response = (*client)->send(command_request(json{{"cmd", "reload_addon_presets"}}, *token));
    if (!response) return std::unexpected("通知 Blender 刷新预设失败：" + response.error().message);
    if (!success_status(response->head.status))
        return std::unexpected(std::string("Blender 没有接受预设刷新请求"));
    return {};
}

BridgeRenderState probe_bridge_rendering() {
    const auto client = base::bridge_render_probe_http_client();
    if (!client) return BridgeRenderState::unknown;
    const auto token = current_bridge_session_token();
    if (!token) return BridgeRenderState::unknown;
    const auto response = (*client)->send(bridge_request("GET", "/health", *token));
    if (!response) return BridgeRenderState::unknown;
    const auto reply = parse_body(response->body);
    if (!reply || !reply->is_object()) return BridgeRenderState::unknown;
    const auto rendering = reply->find("rendering");
    if (rendering == reply->end() || !rendering->is_boolean()) return BridgeRenderState::unknown;
    return rendering->get<bool>() ? BridgeRenderState::rendering : BridgeRenderState::not_rendering;
}

ScopedBridgeCommandClient::ScopedBridgeCommandClient(base::HttpClientHandle client) {
    std::lock_guard lock(command_client_override_mutex);
    command_client_override = std::move(client);
}

ScopedBridgeCommandClient::~ScopedBridgeCommandClient() {
    std::lock_guard lock(command_client_override_mutex);
    command_client_override.reset();
}

}  // namespace vantorel::dcc
