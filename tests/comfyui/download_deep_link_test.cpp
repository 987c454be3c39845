/*
 * Runs parse_download_deep_link over whole argument lists and compares the optional link it
 * returns. Arguments are tried in order and a refused one is skipped, so a valid link further on
 * is still found. When no argument qualifies, the expected result is an empty optional.
 */
#include "comfyui/download_deep_link.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorel {
namespace {

using comfyui::parse_download_deep_link;

struct LinkCase {
    std::vector<std::string> args;
    // The resource ID comes first and the slug second, so slug=a&resourceId=b is written {"b",
    // "a"}.
    std::optional<ComfyUiDownloadDeepLink> expected;
};

TEST(DownloadDeepLink, AcceptsOnlyTheExactFormAndTakesTheFirstValidArgument) {
    const std::string valid = "vantorel://comfyui/download?slug=later&resourceId=ok_2";
    // One character over the longest accepted value, tried in each field in turn.
    const std::string long_value(129, 'a');
    const std::string max_value(128, 'b');
    // Only the scheme ignores case; host, path and parameter names must match exactly, and a
    // trailing slash is refused. Unknown parameters such as x=1 are passed over, and the first of
    // a repeated name wins. Values are percent-decoded, so %61b becomes ab, while %E4%B8%AD is
    // refused.
    const std::vector<LinkCase> cases = {
        {{"/usr/bin/vantorel", "vantorel://comfyui/download?resourceId=abc_1&slug=my-model"},
         ComfyUiDownloadDeepLink{"abc_1", "my-model"}},
        {{"VANTOREL://comfyui/download?slug=a&resourceId=b"}, ComfyUiDownloadDeepLink{"b", "a"}},
        {{"vantorel://ComfyUI/download?slug=a&resourceId=b"}, std::nullopt},
        {{"vantorel://comfyui/download/?slug=a&resourceId=b"}, std::nullopt},
        {{"vantorel://comfyui/Download?slug=a&resourceId=b"}, std::nullopt},
        {{"https://comfyui/download?slug=a&resourceId=b"}, std::nullopt},
        {{"vantorel://comfyui/download?slug=a&slug=b&resourceId=c"}, ComfyUiDownloadDeepLink{"c", "a"}},
        {{"vantorel://comfyui/download?slug=a&resourceid=c"}, std::nullopt},
        {{"vantorel://comfyui/download?x=1&slug=%61b&resourceId=c&resourceId=d"}, ComfyUiDownloadDeepLink{"c", "ab"}},
        {{"vantorel://comfyui/download?slug=" + max_value + "&resourceId=" + max_value},
         ComfyUiDownloadDeepLink{max_value, max_value}},
        // Refused values, each followed by a later valid link that is still found.
        {{"vantorel://comfyui/download?slug=&resourceId=x", valid}, ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"vantorel://comfyui/download?slug=" + long_value + "&resourceId=x", valid},
         ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"vantorel://comfyui/download?slug=x&resourceId=" + long_value, valid},
         ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"vantorel://comfyui/download?slug=a.b&resourceId=x", valid}, ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"vantorel://comfyui/download?slug=a+b&resourceId=x", valid}, ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"vantorel://comfyui/download?slug=%E4%B8%AD&resourceId=x", valid}, ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"vantorel://comfyui/download?slug=only", valid}, ComfyUiDownloadDeepLink{"ok_2", "later"}},
        {{"/usr/bin/vantorel", "--autostart"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, so the row without arguments needs a
        // fixed label. The trace names only the first argument, which several rows share a prefix
        // of.
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args.front());
        EXPECT_EQ(parse_download_deep_link(c.args), c.expected);
    }
}

}  // namespace
}  // namespace vantorel
