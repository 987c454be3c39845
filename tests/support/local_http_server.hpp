// HTTP and HTTPS servers for tests, on 127.0.0.1 with a free port, stopped when the object goes.
//
//   auto server = std::make_unique<httplib::Server>();
//   server->Get("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   LocalHttpServer local(std::move(server));
//   local.url("/x")  ->  "http://127.0.0.1:PORT/x"
//
// TestCertificate makes a self-signed certificate for 127.0.0.1 with the OpenSSL API and writes
// it as a PEM file that clients can be told to trust; a TLS server is an httplib::SSLServer
// built from its certificate and key.
//
// Gate: a handler that must be slow waits on a gate instead of sleeping, so the test can let it
// go as soon as it is done (the server only stops once its handlers have returned).
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT 1
#endif
#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace vantorel::test {

class LocalHttpServer {
public:
    explicit LocalHttpServer(std::unique_ptr<httplib::Server> server, bool tls = false)
        : server_(std::move(server)), tls_(tls) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("test server: no free port on 127.0.0.1");
        // The socket listens from here on; connections wait in its backlog until the loop runs.
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            loop_ended_.store(true);
        });
    }
    ~LocalHttpServer() {
        // stop() only acts on a running loop: let the loop start first (or fail to).
        while (!server_->is_running() && !loop_ended_.load()) std::this_thread::yield();
        server_->stop();
        thread_.join();
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    int port() const { return port_; }
    std::string origin() const {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    }
    std::string url(const std::string& path) const { return origin() + path; }

private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_;
    int port_ = 0;
    std::atomic<bool> loop_ended_{false};
    std::thread thread_;
};

class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // True when opened, false when `limit` passed first.
    bool wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

class TestCertificate {
public:
    // A self-signed certificate (its own authority) for 127.0.0.1 and localhost, or for the
    // names given in OpenSSL's subjectAltName form ("DNS:a.test,DNS:b.test"), written as PEM to
    // `pem_file`.
    explicit TestCertificate(const std::filesystem::path& pem_file,
                             const char* subject_alt_names = "IP:127.0.0.1,DNS:localhost")
        : pem_file_(pem_file) {
        key_ = EVP_EC_gen("P-256");
        if (!key_) throw std::runtime_error("test certificate: no key");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vantorel test"),
                                   -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        add_extension(NID_basic_constraints, "critical,CA:TRUE");
        add_extension(NID_key_usage, "critical,digitalSignature,keyCertSign");
        add_extension(NID_ext_key_usage, "serverAuth");
        add_extension(NID_subject_key_identifier, "hash");
        add_extension(NID_subject_alt_name, subject_alt_names);
        if (X509_sign(cert_, key_, EVP_sha256()) <= 0) throw std::runtime_error("test certificate: signing failed");

        FILE* out = std::fopen(pem_file_.c_str(), "wb");
        if (!out) throw std::runtime_error("test certificate: cannot write the PEM file");
        const bool written = PEM_write_X509(out, cert_) == 1;
        std::fclose(out);
        if (!written) throw std::runtime_error("test certificate: PEM_write_X509 failed");
    }
    ~TestCertificate() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCertificate(const TestCertificate&) = delete;
    TestCertificate& operator=(const TestCertificate&) = delete;

    const std::filesystem::path& pem_file() const { return pem_file_; }

    // A TLS server that presents this certificate.
    std::unique_ptr<httplib::SSLServer> make_server() const {
        auto server = std::make_unique<httplib::SSLServer>(cert_, key_);
        if (!server->is_valid()) throw std::runtime_error("test certificate: the TLS server is not valid");
        return server;
    }

private:
    void add_extension(int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext) throw std::runtime_error("test certificate: bad extension");
        X509_add_ext(cert_, ext, -1);
        X509_EXTENSION_free(ext);
    }

    std::filesystem::path pem_file_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
};

}  // namespace vantorel::test
