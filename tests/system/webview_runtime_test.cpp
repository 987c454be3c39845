#include "system/webview_runtime.hpp"

#include <gtest/gtest.h>

namespace {

namespace sys = vantorel::system;

TEST(RuntimeVersionUsability, NeedsANonZeroNumericPart) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"2.44.1", true},         {"0.0.0.0", false},      {"0.0.0.1", true},
        {" 120.0.2210.91 ", true}, {"", false},             {"   ", false},
        {"abc", false},           {"+5", true},            {"+", false},
        {"..1", true},            {"1..", true},           {"-1", false},
        {"0.x.0", false},         {"18446744073709551615", true},
        {"18446744073709551616", false}, {"1 .0", false},  {"0. 1", false},
        {"00.0", false},          {"a.7", true},
    };
    for (const auto& [version, usable] : cases)
        EXPECT_EQ(sys::is_usable_runtime_version(version), usable) << "[" << version << "]";
}

std::string probe_answer;
std::optional<std::string> probe() { return probe_answer; }
std::optional<std::string> nothing() { return std::nullopt; }

TEST(WebviewRuntimeVersion, PassesAUsableProbeAnswerOnUnchanged) {
    sys::install_webview_runtime_probe(nullptr);
    EXPECT_EQ(sys::webview2_runtime_version(), std::nullopt);

    sys::install_webview_runtime_probe(&probe);
    probe_answer = " 2.44.1 ";
    EXPECT_EQ(sys::webview2_runtime_version(), " 2.44.1 ");
    probe_answer = "0.0.0";
    EXPECT_EQ(sys::webview2_runtime_version(), std::nullopt);

    sys::install_webview_runtime_probe(&nothing);
    EXPECT_EQ(sys::webview2_runtime_version(), std::nullopt);
    sys::install_webview_runtime_probe(nullptr);
}

}  // namespace
