#include <gtest/gtest.h>

#include "records/settings_records.hpp"
#include "records/update_records.hpp"

namespace {

using vantorel::ManagerSettings;
using vantorel::UpdateInstallResult;
using vantorel::json::from_text;
using vantorel::json::to_compact;

TEST(UpdateInstallResultRecord, NeedsOnlyItsStatus) {
    const auto only_status = from_text<UpdateInstallResult>(R"({"status":"success"})");
    ASSERT_TRUE(only_status) << only_status.error();
    EXPECT_EQ(only_status->status, "success");
    EXPECT_EQ(only_status->exit_code, 0);
    EXPECT_EQ(only_status->message, "");
    EXPECT_EQ(only_status->expected_version, "");

    const auto full = from_text<UpdateInstallResult>(
        R"({"status":"error","exitCode":-2147483648,"message":"m","expectedVersion":"0.2.14","other":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->exit_code, -2147483648);
    EXPECT_EQ(to_compact(*full), R"({"status":"error","exitCode":-2147483648,"message":"m","expectedVersion":"0.2.14"})");
    EXPECT_EQ(to_compact(*only_status), R"({"status":"success","exitCode":0,"message":"","expectedVersion":""})");
}

TEST(UpdateInstallResultRecord, RejectsBrokenFiles) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"exitCode":0})", "missing field `status` at line 1 column 14"},
        {R"({"status":"success","status":"success"})", "duplicate field `status` at line 1 column 28"},
        {R"(["success",0,"","0.2.13","extra"])", "trailing characters at line 1 column 26"},
        {R"([])", "invalid length 0, expected struct UpdateInstallResult with 4 elements at line 1 column 2"},
        {R"({"status":"success","exitCode":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {R"({"status":null})", "invalid type: null, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        const auto result = from_text<UpdateInstallResult>(text);
        ASSERT_FALSE(result) << text;
        EXPECT_TRUE(result.error().starts_with(message)) << text << " gave " << result.error();
    }
}

TEST(UpdateInstallResultRecord, ReadsOneToFourPositionalValues) {
    const std::vector<std::string> texts{R"(["success"])", R"(["success",0])", R"(["success",0,""])",
                                         R"(["success",0,"","0.2.13"])"};
    for (const auto& text : texts) {
        const auto result = from_text<UpdateInstallResult>(text);
        ASSERT_TRUE(result) << text << ": " << result.error();
        EXPECT_EQ(result->status, "success");
        EXPECT_EQ(result->exit_code, 0);
    }
}

TEST(ManagerSettingsRecord, OnlyTheRootIsRequired) {
    const auto settings = from_text<ManagerSettings>(R"({"rootDirectory":"/lib","unknown":[1,2]})");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->active_workspace, "blender");
    EXPECT_FALSE(settings->enabled_workspaces);
    EXPECT_TRUE(settings->enabled_renderers_by_workspace.empty());
    EXPECT_EQ(settings->preview_cache_profile, "standard");
    EXPECT_EQ(vantorel::serialize_manager_settings_pretty(*settings),
              "{\n"
              "  \"rootDirectory\": \"/lib\",\n"
              "  \"activeWorkspace\": \"blender\",\n"
              "  \"enabledWorkspaces\": null,\n"
              "  \"enabledRenderersByWorkspace\": {},\n"
              "  \"previewCacheProfile\": \"standard\"\n"
              "}");

    const auto positional = from_text<ManagerSettings>(R"(["/lib"])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_FALSE(positional->enabled_workspaces);

    EXPECT_EQ(from_text<ManagerSettings>("{}").error(), "missing field `rootDirectory` at line 1 column 2");
    EXPECT_EQ(from_text<ManagerSettings>("[]").error(),
              "invalid length 0, expected struct ManagerSettings with 5 elements at line 1 column 2");
    EXPECT_FALSE(from_text<ManagerSettings>(R"({"rootDirectory":"/a","activeWorkspace":null})"));
}

TEST(ManagerSettingsRecord, WritesTheRendererMapInKeyOrder) {
    const auto settings = from_text<ManagerSettings>(
        R"({"rootDirectory":"/lib","enabledWorkspaces":["max"],"enabledRenderersByWorkspace":{"max":["vray"],"blender":[]}})");
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(vantorel::serialize_manager_settings_pretty(*settings),
              "{\n"
              "  \"rootDirectory\": \"/lib\",\n"
              "  \"activeWorkspace\": \"blender\",\n"
              "  \"enabledWorkspaces\": [\n"
              "    \"max\"\n"
              "  ],\n"
              "  \"enabledRenderersByWorkspace\": {\n"
              "    \"blender\": [],\n"
              "    \"max\": [\n"
              "      \"vray\"\n"
              "    ]\n"
              "  },\n"
              "  \"previewCacheProfile\": \"standard\"\n"
              "}");
}

}  // namespace
