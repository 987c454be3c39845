/*
 * Exercises two string checks against fixed tables. The digest table passes a digest and algorithm
 * pair to normalize_expected_sha256 and tells apart three outcomes: a lowercase 64-digit digest,
 * no digest, and an error with a fixed message. The path lists need only a yes or no from
 * is_safe_relative_path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "comfyui/download_checks.hpp"

namespace {

using namespace vantorel::comfyui;

const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string hex64_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(NormalizeExpectedSha256, NormalFormsNoneAndErrors) {
    struct Case {
        std::optional<std::string> digest;
        std::optional<std::string> algorithm;
        std::optional<std::string> expected;  // the digest, or none
        // With false, an expected of nullopt means success carrying no digest; with true, expected
        // is not compared.
        bool error = false;
    };
    // Length decides for bare text without an algorithm: 64 characters of 'g' are an error, 63 hex
    // digits give no digest. A blank algorithm is not an absent one: hex64 with " " gives none,
    // with nullopt it gives hex64.
    const Case cases[] = {
        {hex64, "sha256", hex64},
        {"  sha256:" + hex64_upper + "  ", "sha256", hex64},
        {"SHA-256: " + hex64, "SHA-256", hex64},
        {hex64_upper, std::nullopt, hex64},
        {std::nullopt, "sha256", std::nullopt},
        {"   ", "sha256", std::nullopt},
        {"md5:abc", "md5", std::nullopt},
        {hex64, "md5", std::nullopt},
        {hex64, " ", std::nullopt},
        {"abc", std::nullopt, std::nullopt},  // no prefix, no algorithm, not 64 bytes: no digest at all
        {"sha512:" + hex64, "sha256", std::nullopt, true},
        {"sha256:abc", std::nullopt, std::nullopt, true},
        {std::string(64, 'g'), "sha256", std::nullopt, true},
        {hex64 + "0", "sha256", std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt},
        {"SHA256:" + hex64_upper, std::nullopt, hex64},
        {"sha-256:" + hex64, std::nullopt, hex64},
        {hex64.substr(1), "sha256", std::nullopt, true},
        {hex64.substr(1), std::nullopt, std::nullopt},  // 63 digits, bare: no digest at all
        {std::string(64, 'g'), std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        const auto result = normalize_expected_sha256(c.digest, c.algorithm);
        const std::string label = c.digest.value_or("<none>") + " / " + c.algorithm.value_or("<none>");
        if (c.error) {
            // A failed ASSERT leaves the test, so error() is not read from a result that holds a
            // value.
            ASSERT_FALSE(result) << label;
            EXPECT_EQ(result.error(), "工作流中的 SHA-256 格式无效。");
        } else {
            ASSERT_TRUE(result) << label;
            EXPECT_EQ(*result, c.expected) << label;
        }
    }
}

TEST(IsSafeRelativePath, AcceptsOrdinaryNamesOnly) {
    // Dots matter only as a whole component: "..a/b.." passes, while "a/.." below is refused.
    for (const char* safe : {"a", "a/b", "a/./b", ".", "./x", "a\\b", "a//b", "..a/b..", "a b/c"})
        EXPECT_TRUE(is_safe_relative_path(safe)) << safe;
    // Backslashes count as separators too, and a drive prefix is refused even without a slash
    // after it, as in C:x.
    for (const char* unsafe : {"", "/a", "\\a", "\\\\server\\share\\a", "C:x", "c:/x", "C:\\x", "..", "a/../b",
                               "a\\..\\b", "../x", "a/.."})
        EXPECT_FALSE(is_safe_relative_path(unsafe)) << unsafe;
}

}  // namespace
