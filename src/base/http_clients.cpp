#include "base/http_clients.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <charconv>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/tcp_socket_owner.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::base {

using Clock = std::chrono::steady_clock;

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (platform::equals_ignore_ascii_case(h.name, name)) return h.value;
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
    const auto text = header("Content-Length");
    if (!text) return std::nullopt;
    const std::string_view digits = platform::trim_unicode(*text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void init_http_globals() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The connections, name look-ups and TLS sessions that the requests of one client share.
struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

// Entries as a libcurl list; empty when there are none.
std::expected<HeaderList, CURLcode> slist_of(const std::vector<std::string>& entries) {
    HeaderList list;
    for (const auto& entry : entries) {
        curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
        if (!grown) return std::unexpected(CURLE_OUT_OF_MEMORY);
        (void)list.release();  // `grown` is the same list with the entry added
        list.reset(grown);
    }
    return list;
}

// The client's fixed settings on one transfer; the first failure's code. `connect_to` and
// `resolve` must outlive the transfer.
CURLcode apply_settings(CURL* easy, const HttpClientSettings& settings, std::chrono::milliseconds timeout,
                        const HeaderList& connect_to, const HeaderList& resolve) {
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.value_or(timeout).count()));
    if (settings.no_proxy) {
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    }
    if (settings.timeout_scope == TimeoutScope::whole_request)
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (settings.max_redirects > 0) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, settings.max_redirects);
        if (!settings.redirect_protocols.empty())
            set(CURLOPT_REDIR_PROTOCOLS_STR, settings.redirect_protocols.c_str());
    } else {
        set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (!settings.ca_file.empty()) set(CURLOPT_CAINFO, settings.ca_file.c_str());
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
    if (resolve) set(CURLOPT_RESOLVE, resolve.get());
    if (!settings.user_agent.empty()) set(CURLOPT_USERAGENT, settings.user_agent.c_str());
    if (settings.buffer_size) set(CURLOPT_BUFFERSIZE, *settings.buffer_size);
    return rc;
}

// What one transfer's callbacks share.
struct Transfer {
    CURL* easy = nullptr;
    std::chrono::milliseconds timeout{};
    bool each_wait = true;
    Clock::time_point last_activity;
    bool stalled = false;
    bool stopped_by_reader = false;
    bool foreign_peer = false;
    HttpResponseHead head;
    const HttpBodyReader* reader = nullptr;
    const std::function<bool(const HttpResponseHead&)>* on_head = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        // The blank line that ends a head; an interim reply (1xx) is followed by another.
        const char* address = nullptr;
        if (curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK && address) t.head.url = address;
        if (t.head.status >= 200 && t.on_head && *t.on_head && !(*t.on_head)(t.head)) {
            t.stopped_by_reader = true;
            return 0;  // libcurl ends the transfer with a write error
        }
        return n;
    }
    if (line.starts_with("HTTP/")) {
        // A new reply begins (after an interim or followed one): its head replaces the last.
        t.head = HttpResponseHead{};
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                status = status * 10 + (line[i] - '0');
            t.head.status = status;
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.head.headers.push_back(HttpHeader{std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_activity = Clock::now();
    if (t.reader && *t.reader && !(*t.reader)(t.head, std::string_view(data, n))) {
        t.stopped_by_reader = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.each_wait && Clock::now() - t.last_activity > t.timeout) {
        t.stalled = true;
        return 1;  // abort
    }
    return 0;
}

// Before a request goes out on a connection (new or reused): the far end must be this user's.
int check_peer_owner(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
    auto& t = *static_cast<Transfer*>(user);
    const auto owner = platform::tcp_socket_owner(
        {peer_ip ? peer_ip : "", static_cast<std::uint16_t>(peer_port)},
        {local_ip ? local_ip : "", static_cast<std::uint16_t>(local_port)});
    if (owner && *owner == ::getuid()) return CURL_PREREQFUNC_OK;
    t.foreign_peer = true;
    return CURL_PREREQFUNC_ABORT;
}

HttpErrorKind kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpErrorKind::connect;
        case CURLE_PARTIAL_FILE:
            return HttpErrorKind::incomplete;
        default:
            return HttpErrorKind::other;
    }
}

// Method and body on the transfer.
CURLcode apply_request(CURL* easy, const HttpRequest& request) {
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_COPYPOSTFIELDS, request.body->c_str());
        if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_COPYPOSTFIELDS, "");
    } else if (request.method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return rc;
}

}  // namespace

HttpClient::HttpClient(HttpClientSettings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<const HttpClient>, std::string> HttpClient::build(const HttpClientSettings& settings) {
    init_http_globals();
    const auto failed = [](std::string_view cause) {
        return std::unexpected(fmt::format("无法创建 HTTP 客户端：{}", cause));
    };
    if (settings.timeout.count() <= 0) return failed("超时时间无效");

    auto shared = std::make_unique<Shared>();
    shared->share = curl_share_init();
    if (!shared->share) return failed("curl_share_init failed");
    CURLSHcode sc = CURLSHE_OK;
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (sc == CURLSHE_OK) sc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, lock_share);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    if (sc == CURLSHE_OK) sc = curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    if (sc != CURLSHE_OK) return failed(curl_share_strerror(sc));

    // Every setting is tried once on a transfer here, so a libcurl that lacks one fails the build
    // instead of each request (or, worse, a request that runs without it).
    Easy probe(curl_easy_init());
    if (!probe) return failed("curl_easy_init failed");
    auto connect_to = slist_of(settings.connect_to);
    if (!connect_to) return failed(curl_easy_strerror(connect_to.error()));
    auto resolve = slist_of(settings.resolve);
    if (!resolve) return failed(curl_easy_strerror(resolve.error()));
    if (const CURLcode rc = apply_settings(probe.get(), settings, settings.timeout, *connect_to, *resolve);
        rc != CURLE_OK)
        return failed(curl_easy_strerror(rc));

    return std::shared_ptr<const HttpClient>(new HttpClient(settings, std::move(shared)));
}

namespace {

// One transfer set up on an easy handle, with everything its callbacks and options point to.
// Kept on the heap: libcurl holds pointers into it.
struct PreparedTransfer {
    Easy easy;
    Transfer t;
    HeaderList headers;
    HeaderList connect_to;
    HeaderList resolve;
    HttpBodyReader reader;
    std::function<bool(const HttpResponseHead&)> on_head;
    char error_text[CURL_ERROR_SIZE] = {};
};

std::expected<std::unique_ptr<PreparedTransfer>, HttpError> prepare_transfer(const HttpClientSettings& settings,
                                                                             CURLSH* share,
                                                                             const HttpRequest& request,
                                                                             HttpBodyReader reader) {
    auto p = std::make_unique<PreparedTransfer>();
    p->easy.reset(curl_easy_init());
    if (!p->easy) return std::unexpected(HttpError{HttpErrorKind::other, "curl_easy_init failed"});
    p->reader = std::move(reader);
    p->on_head = request.on_head;
    Transfer& t = p->t;
    t.easy = p->easy.get();
    t.timeout = request.timeout.value_or(settings.timeout);
    t.each_wait = settings.timeout_scope == TimeoutScope::each_wait;
    t.reader = &p->reader;
    t.on_head = &p->on_head;

    for (const auto& h : request.headers) {
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        curl_slist* grown = curl_slist_append(p->headers.get(), line.c_str());
        if (!grown) return std::unexpected(HttpError{HttpErrorKind::other, "curl_slist_append failed"});
        (void)p->headers.release();  // `grown` is the same list with the line added; freed once, below
        p->headers.reset(grown);
    }

    auto connect_to = slist_of(settings.connect_to);
    if (!connect_to) return std::unexpected(HttpError{HttpErrorKind::other, curl_easy_strerror(connect_to.error())});
    p->connect_to = std::move(*connect_to);
    auto resolve = slist_of(settings.resolve);
    if (!resolve) return std::unexpected(HttpError{HttpErrorKind::other, curl_easy_strerror(resolve.error())});
    p->resolve = std::move(*resolve);

    CURL* e = p->easy.get();
    CURLcode rc = apply_settings(e, settings, t.timeout, p->connect_to, p->resolve);
    const auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_SHARE, share);
    set(CURLOPT_ERRORBUFFER, p->error_text);
    if (p->headers) set(CURLOPT_HTTPHEADER, p->headers.get());
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &t);
    if (settings.peer_same_user) {
        set(CURLOPT_PREREQFUNCTION, check_peer_owner);
        set(CURLOPT_PREREQDATA, &t);
    }
    if (rc == CURLE_OK) rc = apply_request(e, request);
    if (rc != CURLE_OK) return std::unexpected(HttpError{HttpErrorKind::other, curl_easy_strerror(rc)});
    t.last_activity = Clock::now();
    return p;
}

// The error of a transfer that ended with `rc`.
HttpError transfer_error(const PreparedTransfer& p, CURLcode rc) {
    if (p.t.stalled)
        return HttpError{HttpErrorKind::timeout, fmt::format("Operation timed out: no data received for {} milliseconds",
                                                             p.t.timeout.count())};
    if (p.t.stopped_by_reader) return HttpError{HttpErrorKind::aborted, "the body reader stopped the transfer"};
    if (p.t.foreign_peer)
        return HttpError{HttpErrorKind::connect, "the local port is held by a process of another user"};
    std::string message = p.error_text[0] != '\0' ? std::string(p.error_text) : std::string(curl_easy_strerror(rc));
    // The last head seen was a redirect that libcurl would not follow to its scheme.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && p.t.head.status >= 300 && p.t.head.status <= 399)
        return HttpError{HttpErrorKind::redirect_refused, std::move(message)};
    return HttpError{kind_of(rc), std::move(message)};
}

// The final status and address of a finished transfer into its head.
void complete_head(PreparedTransfer& p) {
    long status = 0;
    if (curl_easy_getinfo(p.easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        p.t.head.status = status;
    const char* address = nullptr;
    if (curl_easy_getinfo(p.easy.get(), CURLINFO_EFFECTIVE_URL, &address) == CURLE_OK && address)
        p.t.head.url = address;
}

}  // namespace

std::expected<HttpResponseHead, HttpError> HttpClient::send_streaming(const HttpRequest& request,
                                                                      const HttpBodyReader& reader) const {
    auto prepared = prepare_transfer(settings_, shared_->share, request, reader);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    PreparedTransfer& p = **prepared;
    const CURLcode rc = curl_easy_perform(p.easy.get());
    if (rc != CURLE_OK) return std::unexpected(transfer_error(p, rc));
    complete_head(p);
    return std::move(p.t.head);
}

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

struct HttpStream::State {
    HttpClientHandle client;
    std::unique_ptr<PreparedTransfer> transfer;
    std::unique_ptr<CURLM, MultiCleanup> multi;
    bool added = false;
    bool head_ready = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string pending;  // body bytes received and not yet read
    std::size_t pending_at = 0;

    ~State() {
        if (added) (void)curl_multi_remove_handle(multi.get(), transfer->easy.get());  // teardown: nothing to report
    }

    // Lets libcurl move the transfer on, waiting up to a second for its sockets; false when the
    // multi interface itself failed.
    bool step() {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
        if (!done && running > 0 && !(head_ready && pending_at < pending.size()))
            if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) return false;
        if (!done && running == 0) {
            done = true;  // ended without a message: take it as finished
        }
        return true;
    }
};

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpStream::~HttpStream() = default;

const HttpResponseHead& HttpStream::head() const { return state_->transfer->t.head; }

std::expected<std::unique_ptr<HttpStream>, HttpError> HttpStream::open(HttpClientHandle client,
                                                                      const HttpRequest& request) {
    auto state = std::make_unique<State>();
    State* s = state.get();
    HttpRequest own = request;
    // A redirect the client follows is not the reply: the head handed out is the final one.
    const bool follows = client->settings().max_redirects > 0;
    own.on_head = [s, follows](const HttpResponseHead& head) {
        const bool followed = follows && head.header("Location") &&
                              (head.status == 301 || head.status == 302 || head.status == 303 ||
                               head.status == 307 || head.status == 308);
        if (!followed) s->head_ready = true;
        return true;
    };
    const HttpBodyReader reader = [s](const HttpResponseHead&, std::string_view piece) {
        if (s->pending_at == s->pending.size()) {
            s->pending.clear();
            s->pending_at = 0;
        }
        s->pending.append(piece);
        return true;
    };
    auto prepared = prepare_transfer(client->settings(), client->shared_->share, own, reader);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    state->transfer = std::move(*prepared);
    state->client = std::move(client);
    state->multi.reset(curl_multi_init());
    if (!state->multi) return std::unexpected(HttpError{HttpErrorKind::other, "curl_multi_init failed"});
    if (curl_multi_add_handle(state->multi.get(), state->transfer->easy.get()) != CURLM_OK)
        return std::unexpected(HttpError{HttpErrorKind::other, "curl_multi_add_handle failed"});
    state->added = true;
    while (!state->head_ready && !state->done)
        if (!state->step()) return std::unexpected(HttpError{HttpErrorKind::other, "curl_multi_perform failed"});
    // A transfer that failed after its head still hands out what arrived; `read` reports the failure.
    if (state->done && state->result != CURLE_OK && !state->head_ready)
        return std::unexpected(transfer_error(*state->transfer, state->result));
    complete_head(*state->transfer);
    return std::unique_ptr<HttpStream>(new HttpStream(std::move(state)));
}

std::expected<std::size_t, HttpError> HttpStream::read(char* buffer, std::size_t size) {
    State& s = *state_;
    while (s.pending_at == s.pending.size() && !s.done)
        if (!s.step()) return std::unexpected(HttpError{HttpErrorKind::other, "curl_multi_perform failed"});
    if (s.pending_at < s.pending.size()) {
        const std::size_t n = std::min(size, s.pending.size() - s.pending_at);
        std::memcpy(buffer, s.pending.data() + s.pending_at, n);
        s.pending_at += n;
        return n;
    }
    if (s.result != CURLE_OK) return std::unexpected(transfer_error(*s.transfer, s.result));
    return 0;
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
    std::string body;
    const HttpBodyReader reader = [&body](const HttpResponseHead&, std::string_view piece) {
        body.append(piece);
        return true;
    };
    auto head = send_streaming(request, reader);
    if (!head) return std::unexpected(std::move(head.error()));
    return HttpResponse{std::move(*head), std::move(body)};
}

HttpClientResult HttpClientCell::get(const std::function<HttpClientResult()>& builder) {
    return cell_.get_or_init([&]() -> HttpClientResult {
        try {
            return builder();
        } catch (const std::exception& e) {
            return std::unexpected(fmt::format("无法创建 HTTP 客户端：{}", e.what()));
        } catch (...) {
            return std::unexpected(std::string("无法创建 HTTP 客户端：未知异常"));
        }
    });
}

namespace {

HttpClientSettings client_settings(std::chrono::milliseconds timeout, TimeoutScope scope) {
    HttpClientSettings settings;
    settings.timeout = timeout;
    settings.timeout_scope = scope;
    return settings;
}

}  // namespace

HttpClientSettings web_api_http_client_settings() {
    return client_settings(std::chrono::seconds(30), TimeoutScope::each_wait);
}

HttpClientSettings shared_download_http_client_settings() {
    auto settings = client_settings(std::chrono::seconds(30), TimeoutScope::each_wait);
    settings.max_redirects = 5;
    settings.redirect_protocols = "https";
    return settings;
}

namespace {

// A local bridge client: one time-out for the whole request, no proxy from the environment, and
// the token header only ever sent to a listener of this user.
HttpClientSettings bridge_client_settings(std::chrono::milliseconds timeout) {
    auto settings = client_settings(timeout, TimeoutScope::whole_request);
    settings.no_proxy = true;
    settings.peer_same_user = true;
    return settings;
}

}  // namespace

HttpClientSettings bridge_command_http_client_settings() { return bridge_client_settings(std::chrono::seconds(15)); }

HttpClientSettings bridge_health_http_client_settings() { return bridge_client_settings(std::chrono::seconds(2)); }

HttpClientSettings bridge_render_probe_http_client_settings() {
    return bridge_client_settings(std::chrono::milliseconds(650));
}

namespace {

// The client built from `settings` on first use; one cell for each settings function.
template <HttpClientSettings (*settings)()>
HttpClientResult shared_client() {
    static HttpClientCell cell;
    return cell.get([] { return HttpClient::build(settings()); });
}

}  // namespace

HttpClientResult web_api_http_client() { return shared_client<web_api_http_client_settings>(); }
HttpClientResult shared_download_http_client() { return shared_client<shared_download_http_client_settings>(); }
HttpClientResult bridge_command_http_client() { return shared_client<bridge_command_http_client_settings>(); }
HttpClientResult bridge_health_http_client() { return shared_client<bridge_health_http_client_settings>(); }
HttpClientResult bridge_render_probe_http_client() { return shared_client<bridge_render_probe_http_client_settings>(); }

}  // namespace vantorel::base
