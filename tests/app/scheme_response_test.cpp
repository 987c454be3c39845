// The page and asset schemes as functions from a request to a response.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "app/frontend_assets.hpp"
#include "platform/scheme_response.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::platform {
namespace {

namespace fs = std::filesystem;

// What a page does with assetUrl(): every byte but the unreserved ones percent-encoded.
std::string asset_url(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "asset://localhost/";
    // The unsigned type matters: a negative char would break isalnum and make c >> 4 an invalid
    // index for the bytes of non-ASCII names.
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
            c == '(' || c == ')') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // The high half of the byte gives the first digit and the low half the second: a
            // slash, 0x2F, becomes %2F, so the whole absolute path travels as one URL segment.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Adapts the compiled-in file table to the callback that answer_page_request takes, and passes a
// lookup error on as the callback's own error text.
PageSource compiled_in_pages() {
    return [](std::string_view path) -> std::expected<PageFile, std::string> {
        auto file = app::read_frontend_file(app::embedded_frontend_files(), path);
        if (!file) return std::unexpected(file.error());
        return PageFile{file->media_type, file->bytes};
    };
}

TEST(PageScheme, ServesEveryCompiledInFileWithThePolicyHeader) {
    const std::string policy = app::content_security_policy();
    const auto table = app::embedded_frontend_files();
    // An empty table would make the loop below pass without checking anything.
    ASSERT_FALSE(table.empty());
    for (const auto& file : table) {
        SCOPED_TRACE(std::string(file.path));
        const auto expected = app::read_frontend_file(table, file.path);
        ASSERT_TRUE(expected.has_value());
        // Goes from table path to URL and back through the request parser, so a path that does not
        // survive encoding and decoding shows up here.
        const auto r = answer_page_request(page_url(file.path), compiled_in_pages(), policy);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.media_type, file.media_type);
        EXPECT_EQ(r.header("Content-Security-Policy"), policy);
        EXPECT_EQ(read_response_body(r), expected->bytes);
    }
}

TEST(PageScheme, AnswersRootMissingAndForeignRequests) {
    const std::string policy = "default-src 'self'; script-src 'self'";
    // Knows two paths, both in decoded form with a leading slash. The 404 body repeats the path it
    // was asked for, which shows what the scheme handler passed in.
    const PageSource pages = [](std::string_view path) -> std::expected<PageFile, std::string> {
        if (path == "/index.html") return PageFile{"text/html", "<h1>资源</h1>"};
        if (path == "/assets/a b.js") return PageFile{"text/javascript", "1;"};
        return std::unexpected("not found: " + std::string(path));
    };
    struct Case {
        std::string uri;
        int status;
        std::string media_type;
        std::string body;
    };
    // An empty path and "/" both lead to /index.html, letter case in scheme and host is ignored,
    // and query and fragment are dropped. A bad escape, an encoded zero byte, a foreign host or
    // another scheme gives 400 "bad request" rather than the callback's "not found" text.
    const std::vector<Case> cases = {
        {"vantorel-app://localhost/index.html", 200, "text/html", "<h1>资源</h1>"},
        {"vantorel-app://localhost/", 200, "text/html", "<h1>资源</h1>"},
        {"vantorel-app://localhost", 200, "text/html", "<h1>资源</h1>"},
        {"VANTOREL-APP://LocalHost/index.html?x=1#top", 200, "text/html", "<h1>资源</h1>"},
        {"vantorel-app://localhost/assets/a%20b.js", 200, "text/javascript", "1;"},
        {"vantorel-app://localhost/missing.html", 404, "text/plain; charset=utf-8", "not found: /missing.html"},
        {"vantorel-app://localhost/%zzindex.html", 400, "text/plain; charset=utf-8", "bad request"},
        {"vantorel-app://localhost/index.html%00", 400, "text/plain; charset=utf-8", "bad request"},
        {"vantorel-app://example.com/index.html", 400, "text/plain; charset=utf-8", "bad request"},
        {"asset://localhost/index.html", 400, "text/plain; charset=utf-8", "bad request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto r = answer_page_request(c.uri, pages, policy);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.media_type, c.media_type);
        EXPECT_EQ(r.body, c.body);
        // The policy is expected on the 400 and 404 answers too. The lower-case name, unlike the
        // spelling in the test above, shows that header lookup ignores case.
        EXPECT_EQ(r.header("content-security-policy"), policy);
    }
}

TEST(PageScheme, KnowsItsOwnOrigin) {
    // A leading slash is optional in the argument: with or without it the URL has exactly one
    // slash after the host.
    EXPECT_EQ(page_url("index.html"), "vantorel-app://localhost/index.html");
    EXPECT_EQ(page_url("/icon.html"), "vantorel-app://localhost/icon.html");
    EXPECT_TRUE(is_page_origin("vantorel-app://localhost/index.html"));
    EXPECT_FALSE(is_page_origin("vantorel://comfyui/download"));
    // The host has to match as a whole: "localhost.example.com" merely starts with the right name,
    // so a plain prefix comparison on "localhost" would accept it.
    EXPECT_FALSE(is_page_origin("vantorel-app://localhost.example.com/index.html"));
    EXPECT_FALSE(is_page_origin("https://localhost/index.html"));
    EXPECT_FALSE(is_page_origin("about:blank"));
}

// Builds an allowed folder and a folder beside it that is not allowed, with a link leading from
// the first to the second. Each test gets its own scratch directory and scope, so it may swap or
// delete files freely.
class AssetScheme : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(allowed());
        fs::create_directories(outside());
        std::string bytes;
        // The pattern repeats after 251 bytes, so a slice read from a slightly wrong offset
        // differs from the expected one: offset 10 holds 10, and offset 990 holds 237 (990 - 3 *
        // 251).
        for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
        clip_bytes_ = bytes;
        write(allowed() / "clip.mp4", bytes);
        write(allowed() / "Preview.PNG", "png bytes");
        write(allowed() / "名 字.webp", "webp bytes");
        write(outside() / "secret.png", "secret");
        // The link's own path lies in the allowed folder but its target does not, so a check on
        // the path text alone would let it through.
        fs::create_symlink(outside() / "secret.png", allowed() / "link.png");
        // A fatal failure in SetUp keeps the test body from running, so no test works with a scope
        // that allows nothing.
        ASSERT_TRUE(scope_.allow_directory(allowed()).has_value());
    }

    static void write(const fs::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }
    fs::path allowed() const { return dir_.root() / "library"; }
    fs::path outside() const { return dir_.root() / "elsewhere"; }

    test::ScratchDir dir_;
    AssetScope scope_;
    std::string clip_bytes_;
};

TEST_F(AssetScheme, ServesAllowedFilesWholeWithTheirMediaType) {
    struct Case {
        fs::path file;
        std::string media_type;
        std::string body;
    };
    // The upper-case .PNG shows that the media type does not depend on the case of the extension,
    // and the name with a space and non-ASCII letters shows that the percent-encoding is undone
    // before the file is looked up.
    const std::vector<Case> cases = {
        {allowed() / "clip.mp4", "video/mp4", clip_bytes_},
        {allowed() / "Preview.PNG", "image/png", "png bytes"},
        {allowed() / "名 字.webp", "image/webp", "webp bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        const auto r = answer_asset_request(asset_url(c.file.string()), scope_, std::nullopt);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.media_type, c.media_type);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        // A request without a range gets no Content-Range, while Accept-Ranges still tells the
        // player that it may ask for parts.
        EXPECT_EQ(r.header("Content-Range"), std::nullopt);
        EXPECT_EQ(read_response_body(r), c.body);
    }
}

TEST_F(AssetScheme, RefusesPathsOutsideTheAllowList) {
    const std::vector<std::string> uris = {
        asset_url((outside() / "secret.png").string()),
        // A link inside the allowed folder that leads out of it.
        asset_url((allowed() / "link.png").string()),
        // ".." out of the allowed folder.
        asset_url((allowed() / ".." / "elsewhere" / "secret.png").string()),
        asset_url((allowed() / "missing.png").string()),
        // The folder itself is never served.
        asset_url(allowed().string()),
        // Not absolute.
        "asset://localhost/clip.mp4",
    };
    // A missing file gets the same 403 and body as a forbidden one, so the answer does not tell
    // whether the file exists.
    for (const auto& uri : uris) {
        SCOPED_TRACE(uri);
        const auto r = answer_asset_request(uri, scope_, std::nullopt);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "forbidden");
        EXPECT_FALSE(r.file.has_value());
    }
    // An escape cut short is a malformed request, so it ends with 400 before any path is checked
    // against the scope.
    EXPECT_EQ(answer_asset_request("asset://localhost/%2", scope_, std::nullopt).status, 400);
    EXPECT_EQ(answer_asset_request("asset://example.com/" + asset_url((allowed() / "clip.mp4").string()).substr(18),
                                   scope_, std::nullopt)
                  .status,
              400);
}

TEST_F(AssetScheme, ServesTheFileThatWasChecked) {
    const fs::path clip = allowed() / "clip.mp4";
    // Puts a link to the outside file under the same name, so opening the path again would now
    // reach "secret".
    const auto swap_for_link_out = [&] {
        fs::remove(clip);
        fs::create_symlink(outside() / "secret.png", clip);
    };
    // Swapped after the answer: the body still comes from the file that was checked.
    const std::vector<std::optional<std::string_view>> ranges{std::nullopt, "bytes=10-19"};
    for (const auto& range : ranges) {
        write(clip, clip_bytes_);
        // The answer has to hold on to the file it opened: the path is replaced before the body is
        // read.
        const auto r = answer_asset_request(asset_url(clip.string()), scope_, range);
        swap_for_link_out();
        EXPECT_EQ(read_response_body(r), range ? clip_bytes_.substr(10, 10) : clip_bytes_);
        // Removes the link before the next write. An ofstream follows links, so writing to clip
        // while it is one would overwrite secret.png instead of creating a new clip.
        fs::remove(clip);
    }
    // Swapped between the check and the open: refused.
    write(clip, clip_bytes_);
    // The hook runs after the path has passed the check and before the file is opened. The scope
    // must therefore notice that the opened file is no longer the one it checked.
    scope_.before_open_for_test([&](const fs::path&) { swap_for_link_out(); });
    const auto r = answer_asset_request(asset_url(clip.string()), scope_, std::nullopt);
    EXPECT_EQ(r.status, 403);
    EXPECT_FALSE(r.file.has_value());
}

TEST_F(AssetScheme, AnswersRangeRequestsSoVideoCanSeek) {
    const std::string uri = asset_url((allowed() / "clip.mp4").string());
    // first and length name the slice of clip_bytes_ that the body must equal. For a 416 the
    // length is 0, so the body must be empty.
    struct Case {
        std::string range;
        int status;
        std::optional<std::string> content_range;
        std::size_t first;
        std::size_t length;
    };
    // Both ends of a range are inclusive, so 10-19 is ten bytes. A suffix counts from the end: -5
    // starts at 1000 - 5 = 995, and -5000 is cut to the whole file but stays a 206. An end past
    // the file is cut to 999, so 900-5000 gives 100 bytes. A start at or past the size, or a
    // suffix of zero, is a 416.
    const std::vector<Case> cases = {
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
        {" Bytes = 1 - 2 ", 206, "bytes 1-2/1000", 1, 2},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        // Not answerable as one range: the whole file.
        {"bytes=5-2", 200, std::nullopt, 0, 1000},
        {"bytes=0-1,5-6", 200, std::nullopt, 0, 1000},
        {"items=0-1", 200, std::nullopt, 0, 1000},
        {"bytes=x-", 200, std::nullopt, 0, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto r = answer_asset_request(uri, scope_, c.range);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.media_type, "video/mp4");
        // Compares two optionals: for the 200 rows the header must be absent, not merely empty.
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
        EXPECT_EQ(read_response_body(r), clip_bytes_.substr(c.first, c.length));
    }
}

TEST_F(AssetScheme, AnswersALongRangeInPart) {
    const fs::path big = allowed() / "long.webm";
    // Three times the limit makes the open-ended range longer than one answer may be.
    const std::uint64_t size = 3 * max_range_bytes;
    {
        // resize_file needs an existing file, so one byte is written first. The temporary stream
        // is closed at the end of the statement, before the size changes.
        std::ofstream(big, std::ios::binary).put('x');
        fs::resize_file(big, size);
    }
    const auto r = answer_asset_request(asset_url(big.string()), scope_, "bytes=0-");
    EXPECT_EQ(r.status, 206);
    // The end is inclusive, so the last byte sent is max_range_bytes - 1, while the total after
    // the slash stays the full size. A client can tell from this that more is left.
    EXPECT_EQ(r.header("Content-Range"), fmt::format("bytes 0-{}/{}", max_range_bytes - 1, size));
    ASSERT_TRUE(r.file.has_value());
    EXPECT_EQ(r.file->length, max_range_bytes);
    // Without a range the whole file is streamed from its descriptor.
    const auto whole = answer_asset_request(asset_url(big.string()), scope_, std::nullopt);
    EXPECT_EQ(whole.status, 200);
    ASSERT_TRUE(whole.file.has_value());
    // The limit applies to range requests only: without one the length is the full size, three
    // times the limit.
    EXPECT_EQ(whole.file->length, size);
}

}  // namespace
}  // namespace vantorel::platform
