/*
 * Each flow here turns one HTTP exchange into a message, an outcome word or a flag, and keeps the
 * stored refresh token and the cached access token in step with the result. Login sends its own
 * request and hands the reply's data to store_session_tokens. Refresh and logout first load the
 * refresh token and post it through send_api_json_request, which stores the tokens of a 2xx reply
 * itself.
 */
#include "account/web_session.hpp"

#include <chrono>
#include <utility>

#include "account/session_tokens.hpp"
#include "account/web_api.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::account {

namespace {

// The body of the refresh and the logout: {"refreshToken":"…"}.
std::string refresh_body(const std::string& token) { return nlohmann::json{{"refreshToken", token}}.dump(); }

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::expected<nlohmann::json, std::string> login_to_web_account(const std::string& email, const std::string& password,
                                                                const std::string& device_id,
                                                                const std::optional<std::string>& remove_session_id) {
    // The trim serves this test only: an e-mail of blanks is refused, but the body carries the
    // e-mail as it was given. A password of spaces passes.
    if (platform::trim_unicode(email).empty() || password.empty()) return std::unexpected("请输入邮箱和密码");
    const std::string device(platform::trim_unicode(device_id));
    if (!is_client_device_id(device))
        return std::unexpected("Client device ID is unavailable. Please restart the application.");
    auto client = web_api_client();
    if (!client) return std::unexpected(client.error());

    std::string target = api_base();
    while (!target.empty() && target.back() == '/') target.pop_back();
    // An object keeps its keys in byte order: deviceId, email, password, removeSessionId.
    nlohmann::json body = nlohmann::json::object();
    body["deviceId"] = device;
    body["email"] = email;
    body["password"] = password;
    // The key is present in either case, with null when no session is to be removed.
    body["removeSessionId"] = remove_session_id ? nlohmann::json(*remove_session_id) : nlohmann::json(nullptr);

    base::HttpRequest request;
    request.method = "POST";
    request.url = target + "/auth/login";
    request.timeout = std::chrono::seconds(20);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    // Sent through the lower-level exchange because send_api_json_request would take the tokens
    // out before store_session_tokens could see them.
    auto reply = exchange_api_request(**client, std::move(request));
    if (!reply) {
        if (reply.error().failure == ApiFailure::too_large) return std::unexpected("客户端响应内容过大。");
        return std::unexpected("登录请求失败：" + reply.error().cause);
    }
    auto value = parse_json_reply(reply->body);
    if (!value) return std::unexpected("登录响应无效：" + value.error());

    // For a reply that is no object this is end(), and the is_object() test below keeps it from
    // being dereferenced. Only the JSON boolean true counts, not 1 or "true".
    const auto success = value->is_object() ? value->find("success") : value->end();
    if (is_success(reply->status) && value->is_object() && success != value->end() && *success == true) {
        if (!value->contains("data")) return std::unexpected("登录响应缺少用户数据");
        nlohmann::json data = (*value)["data"];
        // Read before store_session_tokens changes data.
        const bool device_removal = data.is_object() && data.contains("requiresDeviceRemoval") &&
                                    data["requiresDeviceRemoval"] == true;
        auto stored = store_session_tokens(data);
        if (!stored) return std::unexpected(stored.error());
        // A reply without tokens is still an answer when it asks for a device removal.
        if (*stored || device_removal) return data;
        return std::unexpected("登录响应缺少认证数据");
    }
    // Also reached by a 2xx reply whose success is not true. contains() answers false for a
    // missing path, so at() does not throw.
    const auto pointer = nlohmann::json::json_pointer("/error/message");
    if (value->contains(pointer) && value->at(pointer).is_string()) return std::unexpected(value->at(pointer).get<std::string>());
    return std::unexpected("登录失败");
}

std::expected<RefreshOutcome, std::string> refresh_web_session() {
    auto token = load_stored_refresh_token();
    if (!token) return std::unexpected(token.error());
    if (!*token) {
        clear_access_token();
        return "rejected";
    }
    auto reply = send_api_json_request("/auth/refresh", "POST", refresh_body(**token));
    // A failed exchange says nothing about the session, so nothing is cleared and a later refresh
    // can try the same token.
    if (!reply) return "temporarily-unavailable";
    if (reply->status == 401) {
        clear_access_token();
        // The session is over either way; a token file that stays is rejected at the next refresh.
        (void)delete_stored_refresh_token();
        return "rejected";
    }
    if (!is_success(reply->status)) return "temporarily-unavailable";
    // The request has already stored any new tokens, so the outcome is read from the cache, not
    // from the reply.
    if (!cached_client_access_token().empty()) return "refreshed";
    clear_access_token();
    return "rejected";
}

std::expected<bool, std::string> revoke_web_session() {
    auto token = load_stored_refresh_token();
    if (!token) return std::unexpected(token.error());
    bool confirmed = false;
    if (*token && !(*token)->empty()) {
        auto reply = send_api_json_request("/auth/logout", "POST", refresh_body(**token));
        confirmed = reply && is_success(reply->status);
    }
    // Cleared only after the logout request, which carries this token as its bearer, and before
    // the deletion, so a failing deletion still leaves no access token in memory.
    clear_access_token();
    if (auto deleted = delete_stored_refresh_token(); !deleted) return std::unexpected(deleted.error());
    return confirmed;
}

}  // namespace vantorel::account
