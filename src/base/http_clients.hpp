// The process-wide HTTP clients.
//
// A client is a set of fixed settings (time-out, redirect rule) and a pool of connections that
// its requests share; each request runs on the calling thread, blocking it, with its own
// transfer, so one client serves any number of threads at once. Each of the five clients is
// built on first use and kept for the life of the process; a build that fails keeps the text of
// its failure instead, and every later get answers a copy of that text (it is never retried).
//
// Time-outs come in two kinds:
// - each wait (web API, downloads): the time-out bounds the wait for the reply, then each wait
//   for more body data, so a long download goes on as long as data keeps arriving;
// - whole request (the three local bridge clients): one time-out covers connecting, sending and
//   receiving the whole body.
//
// Redirects: the bridge clients follow none, so a header such as x-vantorel-bridge-token never
// travels to another address; they use no proxy and send only to a peer owned by this user; the download client follows at most five and only to https.
// TLS verification keeps libcurl's defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/once_cell.hpp"

namespace vantorel::base {

enum class TimeoutScope { each_wait, whole_request };

struct HttpClientSettings {
    std::chrono::milliseconds timeout{30000};
    TimeoutScope timeout_scope = TimeoutScope::each_wait;
    // 0: a redirect comes back to the caller as the reply.
    long max_redirects = 0;
    // The schemes a redirect may lead to, as a libcurl protocol list ("https"); empty: libcurl's.
    std::string redirect_protocols;
    // A certificate file to trust instead of the system's store; empty in the program (tests
    // inject the authority of their own server).
    std::string ca_file;
    // The time allowed for connecting; none: the client's (or the request's) time-out.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // True: no proxy at all, neither a configured one nor one from the environment (libcurl
    // otherwise honours http_proxy, https_proxy and all_proxy).
    bool no_proxy = false;
    // True: once connected, and before anything is sent, the far end must be a TCP socket of
    // this machine owned by the current user (looked up in the kernel's socket table, IPv4
    // only); otherwise the request ends as a failed connection. Guards secrets sent to a local
    // port that another user's process might hold.
    bool peer_same_user = false;
    // Tests only, never from a user setting: "host:port:address:port" entries that send
    // connections for the first pair to the second while the request keeps its host name (for
    // TLS and the Host header), such as "download.example:443:127.0.0.1:40123".
    std::vector<std::string> connect_to;
    // "host:port:address[,address...]" entries: the host name is never looked up again, its
    // connections go to exactly these addresses (TLS and the Host header keep the name).
    std::vector<std::string> resolve;
    // The User-Agent header of every request; empty: none.
    std::string user_agent;
    // The receive buffer, which is also the largest piece handed to a body reader; none: libcurl's.
    std::optional<long> buffer_size;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponseHead;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    // Replaces the client's time-out for this request (same kind of time-out).
    std::optional<std::chrono::milliseconds> timeout;
    // Called when a reply's head is complete, before any of its body is read: once for a client
    // that follows no redirect (interim 1xx replies are passed over), for each hop's head for one
    // that follows them. False stops the transfer, which then fails as `aborted`.
    std::function<bool(const HttpResponseHead& head)> on_head;
};

struct HttpResponseHead {
    long status = 0;
    // The address this reply came from (after any redirects that were followed).
    std::string url;
    // The final reply's headers, in the order received.
    std::vector<HttpHeader> headers;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // The length the Content-Length header announces; none without one or when it is not a
    // decimal number.
    std::optional<std::uint64_t> content_length() const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;
};

enum class HttpErrorKind {
    timeout,  // a time-out of the client or of the request
    connect,  // no connection could be made (refused, unreachable, name not resolved)
    aborted,  // the caller's body reader stopped the transfer
    incomplete,  // the connection closed before the announced length arrived
    redirect_refused,  // a redirect led to a scheme the client's redirect rule does not allow
    other,
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::other;
    std::string message;
};

// Receives each piece of the body as it arrives, with the reply's head; false stops the transfer.
using HttpBodyReader = std::function<bool(const HttpResponseHead& head, std::string_view piece)>;

class HttpClient {
public:
    // Builds a client; the failure's text when the settings cannot be applied.
    static std::expected<std::shared_ptr<const HttpClient>, std::string> build(const HttpClientSettings& settings);

    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientSettings& settings() const { return settings_; }

    // Sends the request and reads the whole body. Any status is a reply.
    std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
    // Sends the request and hands the body to `reader` piece by piece; answers the reply's head.
    std::expected<HttpResponseHead, HttpError> send_streaming(const HttpRequest& request,
                                                              const HttpBodyReader& reader) const;

    struct Shared;

private:
    friend class HttpStream;
    HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared);

    HttpClientSettings settings_;
    std::unique_ptr<Shared> shared_;
};

using HttpClientHandle = std::shared_ptr<const HttpClient>;

// One request whose reply is read piece by piece by the caller: `open` sends the request and
// answers once the reply's head is complete (its body not yet read); `read` then hands out the
// body as it arrives. The stream keeps its client alive. Used on one thread at a time.
class HttpStream {
public:
    static std::expected<std::unique_ptr<HttpStream>, HttpError> open(HttpClientHandle client,
                                                                      const HttpRequest& request);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    const HttpResponseHead& head() const;
    // Up to `size` bytes of the body into `buffer`; 0 at its end; the error when the transfer
    // failed (a connection closed before the declared length arrived included).
    std::expected<std::size_t, HttpError> read(char* buffer, std::size_t size);

    struct State;

private:
    explicit HttpStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
using HttpClientResult = std::expected<HttpClientHandle, std::string>;

// Prepares libcurl for the process. Runs once; the program calls it before it starts threads,
// and building a client calls it too.
void init_http_globals();

// One lazily built client: the builder runs once, on the first get; every get answers the shared
// handle or a copy of the build failure's text.
class HttpClientCell {
public:
    HttpClientResult get(const std::function<HttpClientResult()>& builder);

private:
    OnceCell<HttpClientResult> cell_;
};

// The settings of the five clients.
HttpClientSettings web_api_http_client_settings();                 // 30 s each wait, no redirect
HttpClientSettings shared_download_http_client_settings();         // 30 s each wait, <= 5 redirects to https
HttpClientSettings bridge_command_http_client_settings();          // 15 s whole request, no redirect
HttpClientSettings bridge_health_http_client_settings();           // 2 s whole request, no redirect
HttpClientSettings bridge_render_probe_http_client_settings();     // 650 ms whole request, no redirect

// WebApiHttpClient, SharedDownloadHttpClient, BridgeCommandHttpClient, BridgeHealthHttpClient and
// BridgeRenderProbeHttpClient.
HttpClientResult web_api_http_client();
HttpClientResult shared_download_http_client();
HttpClientResult bridge_command_http_client();
HttpClientResult bridge_health_http_client();
HttpClientResult bridge_render_probe_http_client();

}  // namespace vantorel::base
