#include "account/web_api.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "account/session_tokens.hpp"
#include "base/base64_text.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::account {

namespace {

constexpr std::string_view outside_site = "客户端令牌只能发送到 Vantorel 官网 HTTPS 服务。";
constexpr std::string_view reply_too_large = "客户端响应内容过大。";
constexpr std::string_view api_missing = "接口不存在，请确认网站已部署客户端 API。";

std::mutex client_override_mutex;
base::HttpClientHandle& client_override() {
    static base::HttpClientHandle client;
    return client;
}

bool is_token_char(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_sendable_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The three headers of every request but the login, in their order.
std::vector<base::HttpHeader> api_headers(std::string content_type) {
    std::vector<base::HttpHeader> headers{{"Content-Type", std::move(content_type)}};
    if (auto token = cached_client_access_token(); !token.empty())
        headers.push_back({"Authorization", "Bearer " + std::move(token)});
    if (auto device = load_or_create_client_device_id()) headers.push_back({"X-Vantorel-Device-Id", std::move(*device)});
    return headers;
}

// The reply of a request under the API base: the exchange's failures as the messages of the JSON
// and raw requests.
std::expected<ApiReply, std::string> api_exchange(const base::HttpClient& client, base::HttpRequest request) {
    auto reply = exchange_api_request(client, std::move(request));
    if (reply) return std::move(*reply);
    switch (reply.error().failure) {
    case ApiFailure::send: return std::unexpected("客户端请求失败：" + reply.error().cause);
    case ApiFailure::read: return std::unexpected("读取客户端响应失败：" + reply.error().cause);
    case ApiFailure::too_large: break;
    }
    return std::unexpected(std::string(reply_too_large));
}

}  // namespace

std::string api_base() { return "https://" + vendor_web_host() + "/api/v1"; }

base::HttpClientResult web_api_client() {
    {
        std::lock_guard lock(client_override_mutex);
        if (client_override()) return client_override();
    }
    return base::web_api_http_client();
}

ScopedWebApiClient::ScopedWebApiClient(base::HttpClientHandle client) {
    std::lock_guard lock(client_override_mutex);
    previous_ = std::exchange(client_override(), std::move(client));
}

ScopedWebApiClient::~ScopedWebApiClient() {
    std::lock_guard lock(client_override_mutex);
    client_override() = std::move(previous_);
}

std::expected<platform::Url, std::string> parse_vendor_https_url(std::string_view text, std::string_view unparsable) {
    auto url = platform::parse_url(platform::trim_unicode(text));
    if (!url) return std::unexpected(std::string(unparsable));
    if (!is_vendor_https_url(*url)) return std::unexpected(std::string(outside_site));
    return std::move(*url);
}

std::expected<platform::Url, std::string> resolve_api_target(std::string_view path) {
    const std::string_view trimmed = platform::trim_unicode(path);
    if (trimmed.empty() || trimmed.size() > max_api_path || trimmed.front() != '/' || trimmed.starts_with("//") ||
        trimmed.find('\\') != std::string_view::npos || trimmed.find('\0') != std::string_view::npos)
        return std::unexpected("客户端请求路径无效。");
    std::string base_text = api_base();
    while (!base_text.empty() && base_text.back() == '/') base_text.pop_back();
    base_text += '/';
    const auto base = platform::parse_url(base_text);
    if (!base) return std::unexpected("客户端 API 地址无效。");
    auto target = platform::parse_url(trimmed.substr(trimmed.find_first_not_of('/') == std::string_view::npos
                                                         ? trimmed.size()
                                                         : trimmed.find_first_not_of('/')),
                                      *base);
    if (!target) return std::unexpected("客户端请求路径无效。");
    const auto port = [](const platform::Url& u) { return u.port ? u.port : platform::default_port(u.scheme); };
    if (target->scheme != base->scheme || target->host != base->host || port(*target) != port(*base) ||
        !target->path_text().starts_with(base->path_text()))
        return std::unexpected("客户端请求目标无效。");
    return std::move(*target);
}

std::expected<std::string, std::string> checked_api_method(std::string_view method, ApiMethods list) {
    std::string name(platform::trim_unicode(method));
    if (name.empty() || !std::ranges::all_of(name, is_token_char)) return std::unexpected("客户端请求方法无效。");
    std::ranges::transform(name, name.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
    const bool allowed = list == ApiMethods::json
                             ? (name == "GET" || name == "POST" || name == "PATCH" || name == "PUT" || name == "DELETE")
                             : (name == "GET" || name == "POST");
    if (!allowed) return std::unexpected("客户端请求方法不受支持。");
    return name;
}

std::expected<ApiReply, ApiExchangeError> exchange_api_request(const base::HttpClient& client,
                                                               base::HttpRequest request) {
    for (const auto& header : request.headers) {
        if (!is_sendable_header_value(header.value))
            return std::unexpected(ApiExchangeError{ApiFailure::send, "请求头 " + header.name + " 含有无法发送的字符"});
    }
    ApiReply reply;
    bool head_seen = false;
    bool too_large = false;
    request.on_head = [&](const base::HttpResponseHead&) {
        head_seen = true;
        return true;
    };
    const auto head = client.send_streaming(request, [&](const base::HttpResponseHead&, std::string_view piece) {
        if (piece.size() > max_reply_body - reply.body.size()) {
            too_large = true;
            return false;
        }
        reply.body.append(piece);
        return true;
    });
    if (too_large) return std::unexpected(ApiExchangeError{ApiFailure::too_large, {}});
    if (!head) return std::unexpected(ApiExchangeError{head_seen ? ApiFailure::read : ApiFailure::send, head.error().message});
    reply.status = head->status;
    reply.content_type = head->header("Content-Type");
    return reply;
}

std::expected<nlohmann::json, std::string> parse_json_reply(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        std::string_view message = error.what();
        // "[json.exception.parse_error.101] parse error at ...": the part after the tag.
        if (message.starts_with('[')) {
            const auto end = message.find("] ");
            if (end != std::string_view::npos) message.remove_prefix(end + 2);
        }
        return std::unexpected(std::string(message));
    }
}

std::expected<ClientApiResponse, std::string> send_api_json_request(std::string_view path, std::string_view method,
                                                                    const std::optional<std::string>& body) {
    auto target = resolve_api_target(path);
    if (!target) return std::unexpected(target.error());
    auto name = checked_api_method(method, ApiMethods::json);
    if (!name) return std::unexpected(name.error());
    if (body && body->size() > max_json_request_body) return std::unexpected("客户端请求内容过大。");
    auto client = web_api_client();
    if (!client) return std::unexpected(client.error());

    base::HttpRequest request;
    request.method = std::move(*name);
    request.url = target->href();
    request.timeout = std::chrono::seconds(30);
    request.headers = api_headers("application/json");
    if (body && !body->empty()) request.body = *body;
    auto reply = api_exchange(**client, std::move(request));
    if (!reply) return std::unexpected(reply.error());

    ClientApiResponse response;
    response.status = static_cast<std::uint16_t>(reply->status);
    const std::string_view text = platform::trim_unicode(reply->body);
    if (!text.empty()) {
        auto payload = parse_json_reply(text);
        if (!payload)
            return std::unexpected(std::string(reply->status == 404 ? api_missing : "接口返回格式异常，请稍后再试。"));
        response.payload = std::move(*payload);
    }
    if (is_success(reply->status) && response.payload.is_object() && response.payload.contains("data")) {
        auto stored = store_session_tokens(response.payload["data"]);
        if (!stored) return std::unexpected(stored.error());
    }
    return response;
}

std::expected<ClientRawResponse, std::string> send_api_raw_request(std::string_view path, std::string_view method,
                                                                   const std::string& content_type,
                                                                   const std::optional<std::string>& body_base64) {
    auto target = resolve_api_target(path);
    if (!target) return std::unexpected(target.error());
    auto name = checked_api_method(method, ApiMethods::raw);
    if (!name) return std::unexpected(name.error());
    std::optional<std::string> body;
    if (body_base64) {
        const std::string_view encoded = platform::trim_unicode(*body_base64);
        if (!encoded.empty()) {
            body = base::decode_base64_strict(encoded);
            if (!body) return std::unexpected("客户端请求内容无效：不是带标准补位的 Base64 文本");
            if (body->size() > max_raw_body) return std::unexpected("客户端请求内容过大。");
            if (body->empty()) body.reset();
        }
    }
    auto client = web_api_client();
    if (!client) return std::unexpected(client.error());

    base::HttpRequest request;
    request.method = std::move(*name);
    request.url = target->href();
    request.timeout = std::chrono::seconds(60);
    request.headers = api_headers(content_type);
    request.body = std::move(body);
    auto reply = api_exchange(**client, std::move(request));
    if (!reply) return std::unexpected(reply.error());

    ClientRawResponse response;
    response.status = static_cast<std::uint16_t>(reply->status);
    if (reply->content_type && is_sendable_header_value(*reply->content_type)) response.content_type = *reply->content_type;
    response.body_base64 = base::encode_base64(reply->body);
    return response;
}

std::expected<nlohmann::json, std::string> fetch_vendor_json(std::string_view url_text) {
    auto url = parse_vendor_https_url(url_text, "URL 无效");
    if (!url) return std::unexpected(url.error());
    auto client = web_api_client();
    if (!client) return std::unexpected(client.error());

    base::HttpRequest request;
    request.method = "GET";
    request.url = url->href();
    request.timeout = std::chrono::seconds(20);
    request.headers = api_headers("application/json");
    auto reply = exchange_api_request(**client, std::move(request));
    if (!reply) {
        switch (reply.error().failure) {
        case ApiFailure::send: return std::unexpected("请求失败：" + reply.error().cause);
        case ApiFailure::read: return std::unexpected("读取响应失败：" + reply.error().cause);
        case ApiFailure::too_large: break;
        }
        return std::unexpected(std::string(reply_too_large));
    }
    auto value = parse_json_reply(reply->body);
    if (!value) {
        if (reply->status == 404) return std::unexpected(std::string(api_missing));
        return std::unexpected("接口响应无效：" + value.error());
    }
    if (!is_success(reply->status)) {
        const auto pointer = nlohmann::json::json_pointer("/error/message");
        if (value->contains(pointer) && value->at(pointer).is_string()) return std::unexpected(value->at(pointer).get<std::string>());
        if (value->is_object() && value->contains("error") && (*value)["error"].is_string())
            return std::unexpected((*value)["error"].get<std::string>());
        return std::unexpected("请求失败");
    }
    return std::move(*value);
}

}  // namespace vantorel::account
