// The client of the maker's web API: every request the account makes on the user's behalf goes
// through the functions here. They confine targets to the API base, attach the session (the
// bearer access token) and the device id header, limit methods and sizes, read the reply and turn
// every failure into one message the front end shows as it is. Nothing is retried.
//
// The host setting and the address test live in base/vendor_site.hpp, because the downloads of
// other subsystems guard their addresses with the same test.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http_clients.hpp"
#include "base/vendor_site.hpp"
#include "platform/url.hpp"
#include "records/account_records.hpp"
#include "records/render_records.hpp"

namespace vantorel::account {

using base::is_vendor_https_url;
using base::ScopedVendorWebHost;
using base::vendor_site_host;
using base::vendor_web_host;

inline constexpr std::size_t max_json_request_body = 1'048'576;
inline constexpr std::size_t max_raw_body = 10'485'760;
// Replies are read up to this size (raw and JSON alike) and refused beyond it.
inline constexpr std::size_t max_reply_body = 10'485'760;
inline constexpr std::size_t max_api_path = 4096;

// "https://" + the web host + "/api/v1".
std::string api_base();

// The client every request here uses: web_api_http_client(), or the one a ScopedWebApiClient
// put in its place.
base::HttpClientResult web_api_client();

// Puts a client of the test's own (its authority, its connection mapping) in place of
// web_api_http_client() for the requests of this folder while it lives (tests).
class ScopedWebApiClient {
public:
    explicit ScopedWebApiClient(base::HttpClientHandle client);
    ~ScopedWebApiClient();
    ScopedWebApiClient(const ScopedWebApiClient&) = delete;
    ScopedWebApiClient& operator=(const ScopedWebApiClient&) = delete;

private:
    base::HttpClientHandle previous_;
};

// The trimmed text parsed as an absolute URL on the maker's HTTPS site: `unparsable` when it does
// not parse, "客户端令牌只能发送到 Vantorel 官网 HTTPS 服务。" when it is elsewhere.
std::expected<platform::Url, std::string> parse_vendor_https_url(std::string_view text, std::string_view unparsable);

// The caller's path ("/users?q=1") joined to the API base; refused when it is malformed or would
// leave the base's origin or its path `/api/v1/`.
std::expected<platform::Url, std::string> resolve_api_target(std::string_view path);

enum class ApiMethods { json, raw };
// The method trimmed and upper-cased, when it is a method token of the list.
std::expected<std::string, std::string> checked_api_method(std::string_view method, ApiMethods list);

// A JSON request under the API base; any status is an answer. Tokens in a 2xx reply's `data`
// are stored and taken out of the payload.
std::expected<ClientApiResponse, std::string> send_api_json_request(std::string_view path, std::string_view method,
                                                                    const std::optional<std::string>& body);

// A request under the API base whose body and reply travel as Base64; any status is an answer.
std::expected<ClientRawResponse, std::string> send_api_raw_request(std::string_view path, std::string_view method,
                                                                   const std::string& content_type,
                                                                   const std::optional<std::string>& body_base64);

// GET of an absolute URL on the maker's HTTPS site: the JSON of a 2xx reply, or a message.
std::expected<nlohmann::json, std::string> fetch_vendor_json(std::string_view url);

// ---- shared by the requests of this folder ----------------------------------------------------

// A reply read whole, its body capped at max_reply_body.
struct ApiReply {
    long status = 0;
    std::optional<std::string> content_type;
    std::string body;
};
enum class ApiFailure { send, read, too_large };
struct ApiExchangeError {
    ApiFailure failure = ApiFailure::send;
    std::string cause;
};
// Sends the request after checking that every header value can be sent as it is (visible ASCII
// and tab only; a refusal is a `send` failure) and reads the reply.
std::expected<ApiReply, ApiExchangeError> exchange_api_request(const base::HttpClient& client,
                                                               base::HttpRequest request);

// The JSON text parsed, or the parser's error text.
std::expected<nlohmann::json, std::string> parse_json_reply(std::string_view text);

}  // namespace vantorel::account
