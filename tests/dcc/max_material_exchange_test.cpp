// The material rule pack, and the current-slot export answered by the fake 3ds Max's live bridge.
// Suites that start the fake or ask whether 3ds Max runs are named Fake3dsMax* (one resource lock).
#include "dcc/max_material_exchange.hpp"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "dcc/max_bridge_deployment.hpp"
#include "dcc/max_bridge_status.hpp"
#include "dcc/register_commands.hpp"
#include "support/command_runner.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_3dsmax.hpp"
#include "support/scratch_dir.hpp"
#include "update/native_core.hpp"
#include "update/runtime_integrity.hpp"
#include "update/test_signer.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using platform::Answer;
using test::ScratchDir;

// ---------------------------------------------------------------------------------------------
// The rule pack.

std::string pack_text(const std::string& members) {
    // Adds the closing brace itself, so callers pass bare members; padded() below depends on where
    // that brace lands.
    return R"({"schema":"vantorel-max-material-rule-pack-v1",)" + members + "}";
}
const std::string good_members = R"("version":" 2025.1 ","rules":{"brick":{"to":"VRayMtl"}})";

class MaxMaterialRulePack : public ::testing::Test {
protected:
    // Without a digest, the right one is computed over the trimmed payload, so cases about later
    // checks get past the digest check. A given digest, even an empty one, is sent as it is.
    Answer cache(const std::string& payload, std::optional<std::string> digest = std::nullopt) const {
        const auto trimmed = std::string(base::trim_unicode_whitespace(payload));
        return runner_.call("cache_max_material_rule_pack",
                            {{"payloadJson", payload}, {"sha256", digest.value_or(base::bytes_sha256_hex(trimmed))}});
    }

    // Declared before the runner, so the sandbox is set up first and torn down last.
    test::ConfigSandbox sandbox_;
    test::CommandRunner runner_{dcc::register_commands};
};

TEST_F(MaxMaterialRulePack, ChecksInOrderAndKeepsTheTrimmedTextByteForByte) {
    const auto file = dcc::max_material_rule_pack_path();
    EXPECT_EQ(file, base::manager_root_directory() / "bridge" / "rules" / "max-material-rule-pack.json");

    // A pack of exactly 262,144 bytes after trimming, and one a byte longer.
    const auto padded = [](std::size_t size) {
        // The brace that pack_text appends lands inside the open string and becomes the first
        // character of pad. The two bytes subtracted are the closing quote and brace, so the
        // result is valid JSON of exactly the requested size.
        const auto head = pack_text(good_members + R"(,"pad":")");
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    const auto largest = padded(262'144);
    ASSERT_EQ(largest.size(), 262'144u);
    const auto pack = pack_text(good_members);
    const auto digest = base::bytes_sha256_hex(pack);
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string size_invalid = "材质规则包大小无效。";
    const std::string digest_invalid = "材质规则包校验值无效。";
    const std::string version_invalid = "材质规则包版本无效。";
    struct Case {
        std::string label;
        std::string payload;
        std::optional<std::string> digest;
        std::string failure;  // empty: accepted
    };
    // Limits apply to trimmed text: the first payload is sent longer than 262,144 bytes and
    // passes, and the 120-byte version has a blank on either side. The wrong digest is well-formed
    // hex, so it gets the mismatch message rather than the one for a malformed digest.
    const std::vector<Case> cases{
        {"262,144 bytes", " \n" + largest + "\t ", std::nullopt, ""},
        {"one byte more", padded(262'145), std::nullopt, size_invalid},
        {"only white space", " \n ", std::nullopt, size_invalid},
        {"upper-case digest with spaces", pack, "  " + upper + " ", ""},
        {"63 digits", pack, digest.substr(1), digest_invalid},
        {"a g", pack, "g" + digest.substr(1), digest_invalid},
        {"empty digest", pack, "", digest_invalid},
        {"wrong digest", pack, base::bytes_sha256_hex("other"), "材质规则包校验失败。"},
        {"not JSON", "{schema", std::nullopt, "材质规则包格式无效。"},
        {"another schema", R"({"schema":"v2","version":"1","rules":{}})", std::nullopt, "材质规则包架构不受支持。"},
        {"schema not a string", R"({"schema":1,"version":"1","rules":{}})", std::nullopt, "材质规则包架构不受支持。"},
        {"an array", R"([1])", std::nullopt, "材质规则包架构不受支持。"},
        {"version of 120 bytes", pack_text(R"("version":" )" + std::string(120, 'v') + R"( ","rules":{})"), std::nullopt, ""},
        {"version of 121 bytes", pack_text(R"("version":" )" + std::string(121, 'v') + R"( ","rules":{})"), std::nullopt,
         version_invalid},
        {"version a number", pack_text(R"("version":3,"rules":{})"), std::nullopt, version_invalid},
        {"version blank", pack_text(R"("version":"  ","rules":{})"), std::nullopt, version_invalid},
        {"no version", pack_text(R"("rules":{})"), std::nullopt, version_invalid},
        {"rules an array", pack_text(R"("version":"1","rules":[])"), std::nullopt, "材质规则包缺少规则内容。"},
        {"no rules", pack_text(R"("version":"1")"), std::nullopt, "材质规则包缺少规则内容。"},
    };
    // A stored pack that no refused one touches.
    ASSERT_TRUE(cache(pack).ok);
    // Refused packs run first, while the file still holds the stored pack. An accepted pack
    // replaces it, and the comparison with pack would then fail.
    for (const auto& c : cases) {
        if (c.failure.empty()) continue;
        EXPECT_EQ(cache(c.payload, c.digest), Answer::failure(c.failure)) << c.label;
        EXPECT_EQ(ScratchDir::read(file), pack) << c.label;
    }
    for (const auto& c : cases) {
        if (!c.failure.empty()) continue;
        const auto answer = cache(c.payload, c.digest);
        ASSERT_TRUE(answer.ok) << c.label << ": " << answer.text;
        EXPECT_EQ(ScratchDir::read(file), std::string(base::trim_unicode_whitespace(c.payload))) << c.label;
    }
}

TEST_F(MaxMaterialRulePack, TheSamePackTwiceIsWrittenOnce) {
    const auto pack = "\n" + pack_text(good_members) + "  ";
    const auto first = cache(pack);
    ASSERT_TRUE(first.ok) << first.text;
    // The answer is compared as text, which also fixes the order of its members. The version comes
    // back trimmed, while the stored file keeps the blanks inside the JSON string.
    EXPECT_EQ(first.text, R"({"updated":true,"version":"2025.1","path":)" +
                              nlohmann::json(dcc::max_material_rule_pack_path().string()).dump() + "}");
    const auto second = cache(pack);
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(nlohmann::json::parse(second.text)["updated"], false);
    EXPECT_EQ(ScratchDir::read(dcc::max_material_rule_pack_path()), pack_text(good_members));
}

// ---------------------------------------------------------------------------------------------
// The 3ds Max year of a bridge.

TEST(MaxSlotExportYear, MapsTheVersionBeforeTheFirstDot) {
    // Three ranges are accepted. 20 to 100 gets 1998 added, so 26 gives 2024; 2020 to 2100 is
    // already a year; 20000 to 100000 is divided by 1000 first, so 26000 becomes 26 and then 2024.
    // A leading plus and leading zeros are allowed, a minus or a blank inside is not, and
    // 4294967296 is one more than 32 bits can hold.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases{
        {"26000.0.0", 2024}, {"26.0", 2024}, {"26", 2024},      {"27", 2025},        {"2025", 2025},
        {"+2025.1", 2025},   {"20", 2018},   {"100", 2098},     {"2020", 2020},      {"2100", 2100},
        {"20000", 2018},     {"100000", 2098}, {"19", std::nullopt}, {"2019", std::nullopt}, {"101", std::nullopt},
        {"2101", std::nullopt}, {"100001", std::nullopt}, {"", std::nullopt}, {".26", std::nullopt},
        {"-26", std::nullopt}, {"+", std::nullopt}, {"2 6", std::nullopt}, {"4294967296", std::nullopt},
        {"00026", 2024},
    };
    for (const auto& [text, year] : cases) EXPECT_EQ(dcc::max_year_of_version(text), year) << text;
}

// ---------------------------------------------------------------------------------------------
// The export against the fake's live bridge.

const std::string material_not_connected = "未连接 3ds Max Bridge。请先打开 3ds Max，并确认 Vantorel Manager 已安装。";
const std::string not_verified = "3ds Max 插件暂时无法通过校验，请更新或修复插件后重试。";
const std::string timed_out = "等待 3ds Max 导出当前材质槽超时。请确认 Max 没有被对话框阻塞。";

class Fake3dsMaxSlotExport : public ::testing::Test {
protected:
    // Order matters: the environment is redirected before anything is deployed, and the test
    // signer is trusted before the native component is repaired and verified. Both 2024 and 2025
    // get verified per-user components, which the year test relies on. The status path is put into
    // the environment before a test starts the fake.
    Fake3dsMaxSlotExport() {
        fs::create_directories(sandbox_.config_dir());
        sandbox_.env().set("ProgramFiles", (dir_ / "Program Files").string());
        sandbox_.env().set("LOCALAPPDATA", (dir_ / "Local").string());
        trust_.emplace(signer_.trust(test::catalogue_text({}), dir_ / "bin"));
        EXPECT_TRUE(update::repair_shared_native_component());
        EXPECT_TRUE(update::ensure_shared_native_core_verified());
        for (const auto* year : {"2024", "2025"}) EXPECT_TRUE(dcc::deploy_max_bridge_components(user_startup(year)));
        fs::create_directories(bridge_folder());
        sandbox_.env().set("FAKE_MAX_LIVE_STATUS", dcc::max_live_status_path().string());
    }

    // Creates the language folder, which is what detection looks for, but leaves scripts/startup
    // below it to the deployment.
    fs::path user_startup(const std::string& year) const {
        const auto language = dir_ / "Local" / "Autodesk" / "3dsMax" / (year + " - 64bit") / "ENU";
        fs::create_directories(language);
        return language / "scripts" / "startup";
    }
    static fs::path bridge_folder() { return dcc::max_live_status_path().parent_path(); }
    static fs::path request() { return dcc::material_slot_import_request_path(); }
    static fs::path result() { return dcc::material_slot_import_result_path(); }

    // The export mode travels through the environment, so it is set before the fake starts. The
    // versions text is appended directly to the options and must therefore begin with a comma, as
    // in ",maxVersion=27". Callers hold the returned run until they have their answer.
    std::unique_ptr<test::FakeMaxRun> run_max(const std::string& export_mode, const std::string& versions = "") {
        sandbox_.env().set("FAKE_MAX_SLOT_EXPORT", export_mode);
        return std::make_unique<test::FakeMaxRun>(test::install_fake_3dsmax(dir_ / "running 2024"),
                                                  "alive=60000" + versions);
    }
    Answer export_slot() const { return runner_.call("request_max_current_material_export", nlohmann::json::object()); }

    test::ConfigSandbox sandbox_;
    ScratchDir dir_;
    test::TestSigner signer_;
    // Optional because the trust can be built only in the constructor body, after the environment
    // is set. Declared after the signer and the folder, it is destroyed before them.
    std::optional<update::ScopedRuntimeIntegrityTrust> trust_;
    test::CommandRunner runner_{dcc::register_commands};
};

// A virtual clock for the wait: each pause moves it 150 ms, once `ready` says the fake has done
// what the test waits for (bounded by ten real seconds).
class WaitClock {
public:
    // The hooks capture this, so the clock must not move while they are installed. scoped_ is the
    // last member and is destroyed first, before the state the hooks use.
    explicit WaitClock(std::function<bool()> ready = [] { return true; }) : ready_(std::move(ready)) {
        dcc::MaxBridgeCommandHooks hooks;
        hooks.monotonic_now = [this] { return now_; };
        // Real waiting does not count towards the virtual time, so a slow fake cannot use up the
        // export's time limit. The ten-second bound applies to each pause; past it the clock moves
        // on even if ready_ is still false.
        hooks.sleep = [this](std::chrono::milliseconds step) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ready_() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now_ += step;
        };
        scoped_.emplace(std::move(hooks));
    }

private:
    std::function<bool()> ready_;
    std::chrono::steady_clock::time_point now_{};
    std::optional<dcc::ScopedMaxBridgeCommandHooks> scoped_;
};

TEST_F(Fake3dsMaxSlotExport, SuccessAnswersTheBridgesResultAndKeepsTheRequest) {
    // A Program Files folder without the bridge beside the verified per-user copy passes.
    ScratchDir::write_at(dir_ / "Program Files" / "Autodesk" / "3ds Max 2024" / "3dsmax.exe", "");
    ASSERT_EQ(dcc::detect_max_startup_dirs()["2024"].size(), 2u);
    auto fake = run_max("success=Brick 砖");
    const auto answer = export_slot();
    ASSERT_TRUE(answer.ok) << answer.text;
    // The ordered type keeps the members as they were written; the plain one would sort them and
    // hide a change of order.
    const auto ordered = nlohmann::ordered_json::parse(answer.text);
    std::vector<std::string> keys;
    for (const auto& [key, unused] : ordered.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "success", "name", "message"}));
    const std::string id = ordered["requestId"];
    // The id is this process's number, a dash and at least 19 digits without a leading zero. The
    // process id matches because the command runs inside the test process.
    EXPECT_TRUE(std::regex_match(id, std::regex(std::to_string(::getpid()) + "-[1-9][0-9]{18,}"))) << id;
    EXPECT_EQ(ordered["success"], true);
    EXPECT_EQ(ordered["name"], "Brick 砖");
    EXPECT_EQ(ordered["message"], "");
    // After a success the request file stays, holding just the id, while the result file has been
    // consumed.
    EXPECT_EQ(ScratchDir::read(request()), id);
    EXPECT_FALSE(fs::exists(result()));
    EXPECT_FALSE(fs::exists(bridge_folder() / (".material-slot-import-" + id + ".part")));
}

// The reported version decides, not the folder the fake runs from, which is named 2024 throughout.
// 26000.0.0 and 26.0 give 2024, 27 and 2025 give 2025, and both years have verified components. 19
// and 2019 map to no year, so there is no folder to verify.
TEST_F(Fake3dsMaxSlotExport, TheYearOfTheRunningMaxPicksTheFoldersToCheck) {
    struct Case {
        std::string max_version;
        bool passes;
    };
    for (const auto& c : std::vector<Case>{{"26000.0.0", true}, {"26.0", true}, {"27", true}, {"2025", true},
                                           {"19", false}, {"2019", false}}) {
        auto fake = run_max("success=Slot", ",maxVersion=" + c.max_version);
        const auto answer = export_slot();
        EXPECT_EQ(answer.ok, c.passes) << c.max_version << ": " << answer.text;
        if (!c.passes) {
            EXPECT_EQ(answer.text, not_verified) << c.max_version;
        }
    }
}

TEST_F(Fake3dsMaxSlotExport, PreconditionsFailWithoutWritingAFile) {
    // Skips names beginning with status.json, the live status the fake itself writes, so what
    // remains would come from the export.
    const auto bridge_files = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bridge_folder()))
            if (!entry.path().filename().string().starts_with("status.json")) names.push_back(entry.path().filename().string());
        return names;
    };
    // No 3ds Max running at all.
    EXPECT_EQ(export_slot(), Answer::failure(material_not_connected));
    {
        // A status 13 seconds old.
        auto fake = run_max("success=Slot");
        dcc::MaxBridgeCommandHooks late;
        // Moves the reader's clock 13 seconds ahead instead of waiting for the status to age.
        late.unix_seconds = [] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + 13;
        };
        dcc::ScopedMaxBridgeCommandHooks hooks(late);
        EXPECT_EQ(export_slot(), Answer::failure(material_not_connected));
    }
    {
        auto fake = run_max("success=Slot", ",bridgeVersion=1.9.65");
        EXPECT_EQ(export_slot(), Answer::failure("3ds Max Bridge 需要更新到 1.9.66 后才能从材质槽拖入。"));
    }
    {
        // A script folder whose files pass neither check.
        const auto script = dcc::find_max_bridge_script(user_startup("2024"));
        ASSERT_TRUE(script);
        // The added line is just a script comment, but it changes the content and that is enough
        // to fail verification. The edit stays in the 2024 folder, so this block must come after
        // those that need it intact.
        ScratchDir::write_at(*script, ScratchDir::read(*script) + "\n-- edited\n");
        auto fake = run_max("success=Slot");
        EXPECT_EQ(export_slot(), Answer::failure(not_verified));
    }
    EXPECT_EQ(bridge_files(), std::vector<std::string>{});
}

// A missing or blank message gives the default text; any other is passed on unchanged, outer
// blanks included. Unlike after a timeout, the request file stays.
TEST_F(Fake3dsMaxSlotExport, AFailedExportAnswersTheBridgesMessageOrTheDefault) {
    struct Case {
        std::string mode;
        std::string answer;
    };
    for (const auto& c : std::vector<Case>{{"failure", "3ds Max 无法导出当前材质槽。"},
                                           {"failure=   ", "3ds Max 无法导出当前材质槽。"},
                                           {"failure= 材质槽为空 ", " 材质槽为空 "}}) {
        auto fake = run_max(c.mode);
        EXPECT_EQ(export_slot(), Answer::failure(c.answer)) << c.mode;
        EXPECT_FALSE(fs::exists(result())) << c.mode;
        EXPECT_TRUE(fs::exists(request())) << c.mode;
    }
}

TEST_F(Fake3dsMaxSlotExport, NoMatchingAnswerTimesOutAndTakesTheRequestBack) {
    // A stale result from an earlier request goes before the request; nothing answers.
    ScratchDir::write_at(result(), R"({"requestId":"1-5","success":true,"name":"old","message":""})");
    {
        auto fake = run_max("none");
        WaitClock clock;
        EXPECT_EQ(export_slot(), Answer::failure(timed_out));
        // The fake writes no result in this mode, so the stale file is gone because the export
        // removed it.
        EXPECT_FALSE(fs::exists(result()));
        EXPECT_FALSE(fs::exists(request()));
    }
    // A result for another request, and text that does not parse, are left alone; the wait goes on.
    for (const auto* mode : {"older", "garbage"}) {
        auto fake = run_max(mode);
        // Holds the virtual clock until the fake has written its file. Otherwise the ninety
        // seconds could pass before the unusable result appeared, and the test would not show that
        // it was read and left in place.
        WaitClock clock([] { return fs::exists(result()); });
        EXPECT_EQ(export_slot(), Answer::failure(timed_out)) << mode;
        EXPECT_TRUE(fs::exists(result())) << mode;
        EXPECT_FALSE(fs::exists(request())) << mode;
        fs::remove(result());
    }
}

TEST_F(Fake3dsMaxSlotExport, TheTimeOutComesFromTheNinetiethSecondOn) {
    auto fake = run_max("none");
    WaitClock clock;
    // Rounds at 0, 0.15, ... s: 89.85 s is not yet more than 89 whole seconds; 90.0 s is.
    std::size_t pauses = 0;
    // Copies the hooks that WaitClock has just installed, so the clock must be built first. The
    // copy is then changed to count pauses and installed on top.
    dcc::MaxBridgeCommandHooks counting = *dcc::max_bridge_command_hooks();
    // Keeps the original function apart; calling counting.sleep from inside its own replacement
    // would recurse without end.
    const auto sleep = counting.sleep;
    counting.sleep = [&](std::chrono::milliseconds step) {
        ++pauses;
        sleep(step);
    };
    dcc::ScopedMaxBridgeCommandHooks hooks(counting);
    EXPECT_EQ(export_slot(), Answer::failure(timed_out));
    // 599 pauses reach 89.85 s, which is 89 whole seconds and not enough; the 600th reaches 600 ×
    // 0.15 = 90.0 s and ends the wait.
    EXPECT_EQ(pauses, 600u);
}

}  // namespace
}  // namespace vantorel
