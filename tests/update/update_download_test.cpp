/*
 * Runs the update package download against a local HTTP server and checks the returned path or
 * error, the files left in the update folder, the progress events and the number of requests. The
 * fixture makes a correctly signed request and settings that trust the same test key; a test then
 * changes one of them, or the served body, to reach one outcome. The handlers read body_ when a
 * request arrives, so a test sets it before it calls download(). The digest and signature come
 * from the bytes given to request(), which may differ from body_. Time comes from now_, which
 * stands still unless a test moves it.
 */
#include "update/update_download.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/library_sandbox.hpp"
#include "support/local_http_server.hpp"
#include "support/scratch_dir.hpp"
#include "update/ed25519_signature.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// request() signs with these three values and settings() trusts the first two; a test gets a
// mismatch by changing the finished request.
constexpr std::string_view key_label = "test-update-key-label-1";
constexpr std::string_view format_line = "test-update-text-1";
constexpr std::string_view version = "0.2.14";

std::string package_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The bytes start 7, 138, 18 and repeat every 251. As 16384 is no multiple of 251,
    // neighbouring pieces differ and a lost or repeated piece shows in the comparison. A shorter
    // package is the beginning of a longer one.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Serves `bytes` in 16 KiB pieces, announcing the length or (chunked) not.
void serve_bytes(httplib::Response& res, std::string bytes, bool announce_length) {
    // The provider runs after the handler has returned, so the lambdas share ownership of the
    // bytes instead of pointing into the handler's frame.
    auto shared = std::make_shared<std::string>(std::move(bytes));
    if (announce_length) {
        // The provider is called again with a higher offset until the announced size is sent. For
        // 200,000 bytes that means 12 full pieces and a last one of 3,392.
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     sink.write(shared->data() + offset, std::min<std::size_t>(length, 16384));
                                     return true;
                                 });
    } else {
        res.set_chunked_content_provider("application/octet-stream",
                                         [shared](std::size_t offset, httplib::DataSink& sink) {
                                             // Without a length, only done() tells the client that
                                             // the body is complete. Returning false here would
                                             // break the reply off instead of ending it.
                                             if (offset >= shared->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             sink.write(shared->data() + offset,
                                                        std::min<std::size_t>(shared->size() - offset, 16384));
                                             return true;
                                         });
    }
}

// Each test gets a new server, library sandbox, key and set of counters, so saved names and
// request counts start from nothing.
class UpdateDownload : public ::testing::Test {
protected:
    UpdateDownload() {
        auto server = std::make_unique<httplib::Server>();
        // Every name below /pkg/ gets the same body, so a test picks the file name through the URL
        // alone. The query chunked=1 leaves the length out.
        server->Get(R"(/pkg/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            seen_headers_ = req.headers;
            serve_bytes(res, body_, req.get_param_value("chunked") != "1");
        });
        // The wanted status is the number in the path, so /status/404 answers 404.
        server->Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            res.status = std::stoi(req.matches[1]);
        });
        // The announced length is one byte over the limit and the provider gives up at once, so a
        // refusal for size can rest only on the announced length.
        server->Get("/huge", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            // Only the head: the body never comes.
            res.set_content_provider(update::update_package_size_limit + 1, "application/octet-stream",
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        });
        // The target has another host but the same port. server_ is not yet set when this route is
        // added, but it is by the time a request can arrive.
        server->Get("/to-other-host", [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.set_redirect("http://127.0.0.2:" + std::to_string(server_->port()) + "/x.msi");
        });
        // Has its own counter, so a test can tell a redirect that was followed from one that was
        // only offered.
        server->Get("/x.msi", [this](const httplib::Request&, httplib::Response& res) {
            ++redirected_requests_;
            res.set_content(body_, "application/octet-stream");
        });
        // The routes are all in place before the server is handed over.
        server_ = std::make_unique<test::LocalHttpServer>(std::move(server));
    }

    // Digest and signature both come from `bytes`, so the request is consistent in itself even
    // when the server sends something else. With an empty filename, the name is taken from the
    // address.
    update::UpdateDownloadRequest request(const std::string& url, std::string_view bytes,
                                          std::string filename = "") const {
        const std::string digest = base::bytes_sha256_hex(bytes);
        return {url,
                std::move(filename),
                "update-1",
                digest,
                std::string(version),
                signer_.sign(update::signed_digest_text(format_line, key_label, version, digest)),
                std::string(key_label),
                "ed25519"};
    }

    update::UpdateDownloadSettings settings(base::HttpClientSettings client = base::shared_download_http_client_settings()) {
        update::UpdateDownloadSettings s;
        s.signing_key = {signer_.public_key_text(), std::string(key_label), std::string(format_line)};
        // Reads now_ at each call, so a test can move the time after it has made the settings.
        s.clock = [this] { return now_; };
        // Holds its own copy of the client settings, so the caller's object may change or go away
        // before the client is built.
        s.http_client = [client] { return base::HttpClient::build(client); };
        return s;
    }

    std::expected<std::string, std::string> download(const update::UpdateDownloadRequest& r,
                                                     update::UpdateDownloadSettings s) {
        // Events are added to those of earlier downloads; a test with several downloads clears
        // events_ in between.
        return update::UpdatePackageDownload(std::move(s)).run(
            r, [this](const DownloadProgress& event) { events_.push_back(event); });
    }
    std::expected<std::string, std::string> download(const update::UpdateDownloadRequest& r) {
        return download(r, settings());
    }

    fs::path updates() const { return sandbox_.library_root() / "vantorel" / "updates"; }
    // The names in the update folder (none when it does not exist).
    std::vector<std::string> saved_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a missing folder gives an empty loop instead of an exception, so a
        // refused download that never made the folder reads as no names.
        for (const auto& entry : fs::directory_iterator(updates(), ec)) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    test::LibrarySandbox sandbox_;
    test::TestSigner signer_;
    std::string body_ = package_bytes(200'000);
    std::unique_ptr<test::LocalHttpServer> server_;
    // Atomic because the handlers count on the server's threads while the test reads on its own.
    std::atomic<int> requests_{0};
    std::atomic<int> redirected_requests_{0};
    httplib::Headers seen_headers_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<DownloadProgress> events_;
};

TEST_F(UpdateDownload, SavesAVerifiedPackageFromLoopbackHttp) {
    // Plain http is accepted for both spellings of the loopback host, the address and the name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const auto url = "http://" + host + ":" + std::to_string(server_->port()) + "/pkg/a.msi";
        const auto saved = download(request(url, body_));
        ASSERT_TRUE(saved) << host << ": " << saved.error();
        EXPECT_EQ(base::read_file_bytes(*saved).value_or(""), body_);
        ASSERT_FALSE(events_.empty());
        EXPECT_EQ(events_.back().percent, 100);
        EXPECT_EQ(events_.back().downloaded, body_.size());
        EXPECT_EQ(events_.back().id, "update-1");
        // Otherwise the events of the first host could satisfy the checks for the second.
        events_.clear();
    }
    // The second download of the same name gets "-2"; no partial file or marker is left.
    EXPECT_EQ(saved_names(), (std::vector<std::string>{"a-2.msi", "a.msi"}));
    // With a.msi and a-2.msi taken, the next free number is 3.
    EXPECT_EQ(fs::path(download(request(server_->url("/pkg/a.msi"), body_)).value()).filename(), "a-3.msi");
    // Nothing of the account goes with the request.
    for (const auto& [name, value] : seen_headers_) {
        // seen_headers_ is replaced by each /pkg/ request, so this looks at the third download.
        EXPECT_NE(name, "Authorization");
        EXPECT_FALSE(name.starts_with("X-Vantorel")) << name;
    }
}

// Each case spoils a valid request in one respect, apart from the one that spoils two to show
// which check comes first. The closing request count proves that the answers were given without
// asking the server.
TEST_F(UpdateDownload, RefusesBeforeAnyRequest) {
    const auto good = request(server_->url("/pkg/a.msi"), body_);
    struct Case {
        const char* what;
        update::UpdateDownloadRequest request;
        std::string message;
    };
    std::vector<Case> cases;
    // Works on a copy, so `good` stays valid for the next case and for the guarded call further
    // down.
    auto with = [&](auto change) {
        auto r = good;
        change(r);
        return r;
    };
    cases.push_back({"not a url", with([](auto& r) { r.url = "not a url"; }), "下载链接无效"});
    cases.push_back({"http elsewhere", with([](auto& r) { r.url = "http://example.test/a.msi"; }),
                     "客户端更新只允许使用 HTTPS 下载地址"});
    // The host is loopback here, so it is the scheme that is refused: loopback excuses http and
    // nothing else.
    cases.push_back({"ftp", with([this](auto& r) { r.url = "ftp://127.0.0.1:" + std::to_string(server_->port()) + "/a.msi"; }),
                     "客户端更新只允许使用 HTTPS 下载地址"});
    // Both fields are wrong, and the answer is about the digest, so its form is checked before the
    // signature.
    cases.push_back({"63 digits and a bad signature",
                     with([](auto& r) {
                         r.expected_sha256.pop_back();
                         r.signature = "bad";
                     }),
                     "服务器没有提供有效的更新包 SHA-256，已停止安装"});
    cases.push_back({"a key id that is not ours", with([](auto& r) { r.key_id = "another-key"; }),
                     "Update signature metadata verification failed: Update signature metadata is invalid."});
    // The signature was made for 0.2.14. The text rebuilt with 0.2.15 differs, so a valid
    // signature cannot be carried over to another version number.
    cases.push_back({"a signature over another version", with([](auto& r) { r.expected_version = "0.2.15"; }),
                     "Update signature metadata verification failed: Update signature verification failed."});
    for (const auto& c : cases) {
        const auto answer = download(c.request);
        ASSERT_FALSE(answer) << c.what;
        EXPECT_EQ(answer.error(), c.message) << c.what;
    }
    // A library root change in progress: the guard's message, before anything else.
    auto guarded = settings();
    // The request passed here is the good one, so the error can come only from this hook.
    guarded.enter_library_access = []() -> std::expected<update::LibraryAccessHold, std::string> {
        return std::unexpected(std::string("资料目录正在迁移，请完成后重试。"));
    };
    EXPECT_EQ(download(good, guarded).error(), "资料目录正在迁移，请完成后重试。");
    // Counts over all the cases and the guarded call together.
    EXPECT_EQ(requests_.load(), 0);
    EXPECT_TRUE(saved_names().empty());
}

TEST_F(UpdateDownload, ReportsRepliesThatCannotBeSaved) {
    // 599 has no standard reason phrase, which shows the text used in its place.
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/status/404", "下载安装包失败：404 Not Found"},
        {"/status/599", "下载安装包失败：599 <unknown status code>"},
        {"/huge", "更新安装包超过 512 MB，已停止下载"},
    };
    for (const auto& c : cases) {
        // The request itself is properly signed, so the error comes from the reply.
        const auto answer = download(request(server_->url(c.path), body_));
        ASSERT_FALSE(answer) << c.path;
        EXPECT_EQ(answer.error(), c.message);
    }
    EXPECT_TRUE(saved_names().empty());
    // A refused reply reports no progress, not even a first event with percent 0.
    EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateDownload, RedirectToPlainHttpElsewhereSavesNothing) {
    // The download client refuses to follow to http at all; a client that follows it still
    // meets the check of the address that answered.
    auto permissive = base::shared_download_http_client_settings();
    // Lets this client follow a redirect to plain http, so the later check of the answering
    // address is the one under test.
    permissive.redirect_protocols = "http,https";
    permissive.connect_to = {"127.0.0.2:" + std::to_string(server_->port()) + ":127.0.0.1:" +
                             std::to_string(server_->port())};
    for (auto client : {base::shared_download_http_client_settings(), permissive}) {
        const auto answer = download(request(server_->url("/to-other-host"), body_), settings(client));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "更新下载被重定向到不安全地址，已停止安装");
    }
    // One request to the redirecting route for each client; /x.msi is counted apart.
    EXPECT_EQ(requests_.load(), 2);
    EXPECT_EQ(redirected_requests_.load(), 1);  // only the permissive client got there
    EXPECT_TRUE(saved_names().empty());
}

TEST_F(UpdateDownload, TakesTheNameFromTheHttpsAddressThatAnswered) {
    test::ScratchDir scratch;
    test::TestCertificate certificate(scratch.root() / "ca.pem");
    auto tls = certificate.make_server();
    // The redirect is relative, so it stays on the same HTTPS site. The two paths end in different
    // names, which shows which address the saved name comes from.
    tls->Get("/dl", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/files/Release.MSI"); });
    tls->Get("/files/Release.MSI", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(body_, "application/octet-stream");
    });
    test::LocalHttpServer site(std::move(tls), true);
    auto client = base::shared_download_http_client_settings();
    // The certificate is made for this test, so the client has to be told to trust it.
    client.ca_file = certificate.pem_file().string();
    const auto saved = download(request(site.url("/dl"), body_), settings(client));
    ASSERT_TRUE(saved) << saved.error();
    // The capital extension counts as msi: the name is kept as it is and gets no second extension.
    EXPECT_EQ(fs::path(*saved).filename(), "Release.MSI");
    EXPECT_EQ(base::read_file_bytes(*saved).value_or(""), body_);
}

TEST_F(UpdateDownload, NamesAndDigestForms) {
    // A suggested name without the msi extension gets it; an upper-case digest is accepted.
    auto r = request(server_->url("/pkg/ignored.msi"), body_, "setup.exe");
    // The signature was made over the lower-case digest without spaces. The download can succeed
    // only if the digest is brought back to that form before the signed text is rebuilt.
    for (char& c : r.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    r.expected_sha256 = "  " + r.expected_sha256 + "\n";
    const auto saved = download(r);
    ASSERT_TRUE(saved) << saved.error();
    // The extension is added and does not replace .exe, and the suggested name wins over
    // ignored.msi in the URL.
    EXPECT_EQ(*saved, (updates() / "setup.exe.msi").generic_string());
}

TEST_F(UpdateDownload, TamperedBytesAreDeleted) {
    // Signed for other bytes: the digest check answers, the signature is not looked at again.
    const auto answer = download(request(server_->url("/pkg/a.msi"), package_bytes(1000)));
    // The signed digest belongs to 1,000 bytes while the server sends 200,000. Nothing is wrong
    // with the request, so the mismatch appears only once the body has arrived.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "更新安装包校验失败，文件可能不完整或已被篡改");
    EXPECT_TRUE(saved_names().empty());  // neither the partial file nor its marker stays
    // The closing event with 100 is sent only for a package that passed, so the window never shows
    // a rejected one as complete.
    for (const auto& event : events_) EXPECT_LT(event.percent, 100);
}

TEST_F(UpdateDownload, ReceivedSizeIsHeldToTheCeiling) {
    // The first round announces the length. In the second, only the count of received bytes can
    // show that the limit is passed.
    for (const bool chunked : {false, true}) {
        body_ = package_bytes(70'000);
        auto s = settings();
        // The limit itself is still allowed: 70,000 bytes pass and 70,001 do not.
        s.size_limit = 70'000;
        const std::string query = chunked ? "?chunked=1" : "";
        const auto exact = download(request(server_->url("/pkg/exact.msi" + query), body_), s);
        ASSERT_TRUE(exact) << exact.error();
        body_ = package_bytes(70'001);
        const auto over = download(request(server_->url("/pkg/over.msi" + query), body_), s);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error(), "更新安装包超过 512 MB，已停止下载");
        // With the accepted file gone, an empty folder proves that the oversized download left
        // nothing. It also frees the name for the second round.
        fs::remove(updates() / "exact.msi");
        EXPECT_TRUE(saved_names().empty()) << chunked;
    }
}

TEST_F(UpdateDownload, ProgressFollowsTheThrottle) {
    // That is 1,048,576 bytes, sent as 64 pieces of 16,384, or about 1.6 percent each.
    body_ = package_bytes(1 << 20);
    // Without a length: total null and percent 0 until the closing 100.
    auto ticking = settings();
    // Each reading moves the time on by 200 ms, so the throttle sees time pass without the test
    // having to wait.
    ticking.clock = [this] { return now_ += 200ms; };
    ASSERT_TRUE(download(request(server_->url("/pkg/a.msi?chunked=1"), body_), ticking));
    ASSERT_GE(events_.size(), 3u);
    // Leaves out the closing event. Writing i + 1 < size() avoids size() - 1, which would wrap
    // round for an empty list.
    for (std::size_t i = 0; i + 1 < events_.size(); ++i) {
        EXPECT_FALSE(events_[i].total.has_value());
        EXPECT_EQ(events_[i].percent, 0);
    }
    EXPECT_FALSE(events_.back().total.has_value());
    EXPECT_EQ(events_.back().percent, 100);

    // With a length: only when the percent changes, rising, with the total; the closing event
    // may repeat the 100 of the last piece.
    events_.clear();
    ASSERT_TRUE(download(request(server_->url("/pkg/b.msi"), body_), ticking));
    ASSERT_GE(events_.size(), 3u);
    for (std::size_t i = 0; i < events_.size(); ++i) {
        EXPECT_EQ(events_[i].total, body_.size());
        // The first event has none before it, and the closing one may equal its neighbour, so
        // strict growth is asked only in between.
        if (i > 0 && i + 1 < events_.size()) {
            EXPECT_GT(events_[i].percent, events_[i - 1].percent);
        }
    }
    EXPECT_EQ(events_.back().percent, 100);
    EXPECT_EQ(events_.back().downloaded, body_.size());

    // A clock that stands still: the first piece reports, then only the closing event.
    events_.clear();
    // These settings return now_ unchanged. The earlier downloads moved it, but it no longer moves
    // during this one.
    ASSERT_TRUE(download(request(server_->url("/pkg/c.msi"), body_)));
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_LT(events_[0].percent, 100);
    EXPECT_EQ(events_[1].percent, 100);
}

TEST_F(UpdateDownload, AssetScopeFailureKeepsTheSavedPackage) {
    auto s = settings();
    int scope_calls = 0;
    // Stands for a failure after the file is in place. The download still succeeds, because the
    // package is verified and usable without this permission.
    s.allow_library_assets = [&scope_calls]() -> std::expected<void, std::string> {
        ++scope_calls;
        return std::unexpected(std::string("scope refused"));
    };
    const auto saved = download(request(server_->url("/pkg/a.msi"), body_), s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(scope_calls, 1);
    EXPECT_TRUE(fs::is_regular_file(*saved));
}

TEST_F(UpdateDownload, TaskSendsProgressToEveryWindow) {
    auto shell = platform::headless::HeadlessShell::create(1);
    // Goes through the task function, so the events arrive at the shell and not in events_.
    const auto saved = update::run_update_download_task(request(server_->url("/pkg/a.msi"), body_),
                                                        shell->shared_handle(), settings());
    ASSERT_TRUE(saved) << saved.error();
    const auto events = shell->events();
    ASSERT_FALSE(events.empty());
    for (const auto& event : events) EXPECT_EQ(event.name, "client-download-progress");
    const auto last = nlohmann::json::parse(events.back().payload);
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(last["id"], "update-1");
    // Events go out to all windows; none is addressed to a single one.
    EXPECT_TRUE(shell->targeted_events().empty());
}

}  // namespace
}  // namespace vantorel
