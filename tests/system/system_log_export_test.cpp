#include "system/system_log_export.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_runner.hpp"
#include "support/scratch_dir.hpp"
#include "system/register_commands.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in for journalctl: checks the fixed arguments, then prints the file named after the
// journal it was asked for ("system" or "user"), or fails as that file's "exit" sibling says.
fs::path fake_journal(const test::ScratchDir& dir) {
    const auto program = dir.write("journalctl", R"SH(#!/bin/sh
[ "$1 $3 $4 $5" = "--since -o json --no-pager" ] || { echo "bad arguments: $*" >&2; exit 99; }
echo "$2" > ")SH" + (dir / "since").string() + R"SH("
journal=${6#--}
d=")SH" + dir.root().string() + R"SH("
[ -f "$d/$journal.exit" ] && { cat "$d/$journal.err" >&2 2>/dev/null; exit "$(cat "$d/$journal.exit")"; }
cat "$d/$journal" 2>/dev/null
exit 0
)SH");
    fs::permissions(program, fs::perms::owner_all);
    return program;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct ExportFixture {
    test::ScratchDir dir;
    system::SystemLogExportOptions options;
    ExportFixture() {
        options.reader.journal_program = fake_journal(dir);
        options.reader.time_limit = 20s;
        options.root = dir / "root";
        options.values = system::RedactionValues{"/home/ana", "ana", "pc1", std::nullopt};
    }
};

TEST(SystemLogExport, ClampsTheMinutesAndWritesTheHeaderAndSortedPayload) {
    ExportFixture fx;
    fx.dir.write("system",
                 R"({"__REALTIME_TIMESTAMP":"2000000","PRIORITY":"3","_TRANSPORT":"kernel","SYSLOG_IDENTIFIER":"kernel","MESSAGE":"disk\r\n\nfailed on pc1 "})"
                 "\n"
                 R"({"__REALTIME_TIMESTAMP":"1000000","PRIORITY":"6","_COMM":"app","MESSAGE":[112,97,115,115,119,111,114,100,61,120,255]})"
                 "\n");
    fx.dir.write("user.exit", "1");
    const struct {
        std::optional<std::uint32_t> requested;
        std::uint32_t used;
    } cases[] = {{std::nullopt, 10}, {0, 1}, {61, 60}, {1000, 60}, {25, 25}};
    for (const auto& c : cases) {
        const auto result = system::export_system_logs(c.requested, fx.options);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->minutes, c.used);
        EXPECT_EQ(read_text(fx.dir / "since"), "-" + std::to_string(c.used) + " min\n");
        EXPECT_TRUE(result->redacted);
        EXPECT_EQ(result->event_count, 2u);
        const fs::path expected = fx.dir / "root" / "vantorel" / "system" / "logs" /
                                  ("Vantorel-System-Logs-last-" + std::to_string(c.used) + "min-" +
                                   std::to_string(result->exported_at) + ".txt");
        EXPECT_EQ(result->path, expected.string());
        const auto lines = lines_of(read_text(expected));
        ASSERT_GE(lines.size(), 9u);
        const std::vector<std::string> header = {
            "Vantorel Manager 系统日志导出",
            "导出时间：" + std::to_string(result->exported_at),
            "时间范围：最近 " + std::to_string(c.used) + " 分钟",
            "日志来源：Windows System、Application",
            "隐私处理：已自动隐藏用户目录、账户、计算机名称及常见密码或令牌字段；分享前仍请检查内容。",
            "用途：系统异常时可把本文件交给第三方 AI 分析原因；如果确认由 Vantorel 管理器引起，请提交 Bug 并附上本文件和复现步骤。",
            "",
            "===== JSON PAYLOAD ====="};
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8), header);
    }
    const auto result = system::export_system_logs(10, fx.options);
    ASSERT_TRUE(result);
    const std::string text = read_text(result->path);
    const std::string payload = text.substr(text.find("=====\n") + 6);
    ASSERT_TRUE(payload.ends_with("}\n"));
    const auto document = nlohmann::ordered_json::parse(payload);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"EventCount", "Events", "ExportedAt", "Logs", "RangeMinutes"}));
    EXPECT_EQ(document["Logs"], nlohmann::ordered_json({"System", "Application"}));
    const auto& events = document["Events"];
    ASSERT_EQ(events.size(), 2u);
    keys.clear();
    for (const auto& [key, value] : events[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Id", "LevelDisplayName", "LogName", "Message", "ProviderName", "TimeCreated"}));
    // Oldest first; byte arrays decoded lossily; line breaks folded; secrets and names hidden.
    EXPECT_EQ(events[0]["Message"], "password=<REDACTED>");
    EXPECT_EQ(events[0]["LogName"], "Application");
    EXPECT_EQ(events[0]["ProviderName"], "app");
    EXPECT_EQ(events[0]["LevelDisplayName"], "信息");
    EXPECT_EQ(events[1]["Message"], "disk failed on <COMPUTER>");
    EXPECT_EQ(events[1]["LogName"], "System");
    EXPECT_EQ(events[1]["LevelDisplayName"], "错误");
    EXPECT_EQ(events[1]["Id"], 0);
    EXPECT_EQ(events[1]["TimeCreated"].get<std::string>().size(), std::string("2000-01-01 00:00:00.000").size());
}

TEST(SystemLogExport, AnEmptyRangeStillWritesAFile) {
    ExportFixture fx;
    const auto result = system::export_system_logs(5, fx.options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->event_count, 0u);
    const std::string text = read_text(result->path);
    const auto document = nlohmann::json::parse(text.substr(text.find("=====\n") + 6));
    EXPECT_EQ(document["EventCount"], 0);
    EXPECT_EQ(document["Events"], nlohmann::json::array());
    EXPECT_EQ(document["RangeMinutes"], 5);
}

TEST(SystemLogExport, ReportsReaderAndFolderFailuresWithoutWriting) {
    {
        ExportFixture fx;
        fx.dir.write("system.exit", "3");
        EXPECT_EQ(system::export_system_logs(10, fx.options).error(), "系统日志提取失败");
        fx.dir.write("system.err", "  no journal here \n");
        EXPECT_EQ(system::export_system_logs(10, fx.options).error(), "no journal here");
        EXPECT_FALSE(fs::exists(fx.dir / "root"));
    }
    {
        ExportFixture fx;
        fx.dir.write("system", "not json\n");
        EXPECT_TRUE(system::export_system_logs(10, fx.options).error().starts_with("系统日志格式无效："));
        EXPECT_FALSE(fs::exists(fx.dir / "root"));
    }
    {
        ExportFixture fx;
        fx.dir.write("root/vantorel/system", "a file in the folder's place");
        EXPECT_TRUE(system::export_system_logs(10, fx.options).error().starts_with("创建系统日志目录失败："));
    }
    {
        ExportFixture fx;
        fx.options.reader.journal_program = fx.dir / "missing";
        EXPECT_TRUE(system::export_system_logs(10, fx.options).error().starts_with("无法启动系统日志提取："));
    }
    {
        ExportFixture fx;
        fx.options.reader.time_limit = 300ms;
        fx.dir.write("journalctl", "#!/bin/sh\nexec sleep 30\n");
        EXPECT_EQ(system::export_system_logs(10, fx.options).error(), "系统日志提取超时");
    }
}

TEST(SystemLogRedaction, HidesNamesPathsAndSecrets) {
    const system::RedactionValues none{};
    const system::RedactionValues ana{"/home/ana", std::nullopt, std::nullopt, std::nullopt};
    const system::RedactionValues host{std::nullopt, std::nullopt, "pc1", std::nullopt};
    const system::RedactionValues named{std::nullopt, "bob", std::nullopt, "CORP"};
    const struct {
        const system::RedactionValues* values;
        std::string input;
        std::string output;
    } cases[] = {
        {&ana, "/home/ana/x.txt", "%USERPROFILE%/x.txt"},
        {&ana, "/home/anabel/x", "%USERPROFILE%bel/x"},  // the value itself has no boundary check
        {&ana, "/HOME/ANA and /home/ana", "%USERPROFILE% and %USERPROFILE%"},
        {&none, "C:\\Users\\bob\\Desktop\\a.txt", "%USERPROFILE%\\Desktop\\a.txt"},
        {&none, "c:/USERS/bob/x", "%USERPROFILE%/x"},
        {&none, "\\Users\\bob at the start: :\\users\\bob", "\\Users\\bob at the start:%USERPROFILE%"},
        // An empty user segment is passed over; a later path is still hidden.
        {&none, "see :\\users\\ and D:\\Users\\eve\\x", "see :\\users\\ and %USERPROFILE%\\x"},
        {&none, "/home/eve/docs", "%USERPROFILE%/docs"},
        {&none, "'/home/eve' \"/home/\"", "'%USERPROFILE%' \"/home/\""},
        {&host, "pc1-a pc1x apc1", "pc1-a pc1x apc1"},
        {&host, "pc1. PC1 ", "<COMPUTER>. <COMPUTER> "},
        {&named, "corp\\bob logged in; bob_2 too", "<DOMAIN>\\<USER> logged in; bob_2 too"},
        {&none, "password=\"a b\"", "password=\"<REDACTED>\""},
        {&none, "token=abc&next=1", "token=<REDACTED>&next=1"},
        {&none, "token=", "token="},
        {&none, "tokenizer=3 pwd: 'x;y", "tokenizer=3 pwd: '<REDACTED>"},
        {&none, "Cookie : a=1; b=2", "Cookie : <REDACTED>; b=2"},
        {&none, "api key=k1, passwd=p", "api key=<REDACTED>, passwd=<REDACTED>"},
        {&none, "token=\"\" then token=", "token=\"\" then token="},
        // The scheme word stays, the credential after it goes.
        {&none, "Authorization: Bearer abc.def next", "Authorization: Bearer <REDACTED> next"},
        {&none, "authorization=Basic", "authorization=<REDACTED>"},
        {&none, "authorization: Bearer ", "authorization: Bearer "},
        // A closing quote may stand between key and separator.
        {&none, "body {\"password\": \"x\", \"token\":\"y\"}", "body {\"password\": \"<REDACTED>\", \"token\":\"<REDACTED>\"}"},
        // Identifiers ending with a key count.
        {&none, "client_secret=s x-api-key: k id_token=i auth_token=a",
         "client_secret=<REDACTED> x-api-key: <REDACTED> id_token=<REDACTED> auth_token=<REDACTED>"},
        {&none, "no separator password here", "no separator password here"},
    };
    for (const auto& c : cases) EXPECT_EQ(system::redact_log_text(c.input, *c.values), c.output) << c.input;
}

TEST(SystemLogRedaction, WholeWordReplacement) {
    EXPECT_EQ(system::replace_whole_word_ci("a pc1 b", "", "X"), "a pc1 b");
    EXPECT_EQ(system::replace_whole_word_ci("Pc1,pc1_pc1", "pc1", "X"), "X,pc1_pc1");
    EXPECT_EQ(system::replace_whole_word_ci("é pc1é", "pc1", "X"), "é Xé");
}

TEST(SystemLogRedaction, RedactsValuesNotKeysAndPrintsSorted) {
    const system::RedactionValues none{};
    const auto printed = system::redact_log_json(R"({"b":{"password":"password=1","n":[1,null,true,"token: t"]},"a":2})", none);
    ASSERT_TRUE(printed);
    EXPECT_EQ(*printed, "{\n  \"a\": 2,\n  \"b\": {\n    \"n\": [\n      1,\n      null,\n      true,\n      \"token: <REDACTED>\"\n"
                        "    ],\n    \"password\": \"password=<REDACTED>\"\n  }\n}");
    EXPECT_TRUE(system::redact_log_json("{", none).error().starts_with("系统日志格式无效："));
}

TEST(SystemLogRedaction, EventCountIsANonNegativeInteger) {
    const struct {
        const char* text;
        std::uint64_t count;
    } cases[] = {{R"({"EventCount":7})", 7}, {R"({"EventCount":-1})", 0}, {R"({"EventCount":1.5})", 0},
                 {R"({"EventCount":"3"})", 0}, {R"([1])", 0},           {"nope", 0},
                 {R"({})", 0}};
    for (const auto& c : cases) EXPECT_EQ(system::event_count_of(c.text), c.count) << c.text;
}

TEST(SystemLogExport, CommandRejectsAMalformedMinutesArgument) {
    const auto answer = test::CommandRunner(system::register_commands).call("export_recent_system_logs", {{"minutes", "ten"}});
    EXPECT_FALSE(answer.ok);
}

}  // namespace
