// The checksum files that tool projects publish beside their release assets ("SHA2-256SUMS", or
// "<asset>.sha256"): fetched from the same release, and read for the SHA-256 of one asset, so a
// package the user downloaded by hand is checked against what the project published.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_clients.hpp"
#include "extensions/extension_catalog.hpp"

namespace vantorel::extensions {

// A checksum file is a few lines per asset; anything larger is no checksum file.
inline constexpr std::size_t checksum_file_limit = 1'048'576;

// The digest of `asset_name` in a checksum file, lower-cased: a line "<64 hex digits>" followed
// by white space and the name (a leading "*", the binary-mode mark, ignored); a file of one
// line holding only a digest counts for any asset. None when the file names no such asset.
std::optional<std::string> sha256_for_asset(std::string_view checksum_file, std::string_view asset_name);

// Downloads the download's `checksumUrl` and answers the digest it gives for `assetName`;
// "无法下载校验文件：<cause>" when it cannot be fetched (a status other than 200, a file past the
// limit), "校验文件中没有 <asset> 的校验值。" when it names no such asset. Blocks: run it on the
// blocking pool.
std::expected<std::string, std::string> published_asset_sha256(const ExtensionDownloadEntry& download);

// Test seam: while an instance lives, checksum files are fetched with `client` (a client that
// trusts a test authority and connects the release host to a loopback server).
class ScopedChecksumClientForTest {
public:
    explicit ScopedChecksumClientForTest(base::HttpClientHandle client);
    ~ScopedChecksumClientForTest();
    ScopedChecksumClientForTest(const ScopedChecksumClientForTest&) = delete;
    ScopedChecksumClientForTest& operator=(const ScopedChecksumClientForTest&) = delete;

private:
    base::HttpClientHandle previous_;
};

}  // namespace vantorel::extensions
