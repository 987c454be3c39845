#include "system/english_lock_settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/registry_store.hpp"
#include "system/input_method_guard_fixture.hpp"

namespace {

namespace system = vantorel::system;
using namespace vantorel::test;

constexpr std::string_view defaults_text =
    "{\n  \"targetInputMethodId\": null,\n  \"chineseInputMethodId\": null,\n  \"englishLockMode\": \"direct\",\n"
    "  \"windowsInputPreferencesApplied\": false\n}";

class EnglishLockSettings : public InputMethodGuardFixture {
protected:
    std::vector<std::filesystem::path> damaged_copies() const {
        std::vector<std::filesystem::path> found;
        if (!std::filesystem::exists(sandbox_.config_dir())) return found;
        for (const auto& entry : std::filesystem::directory_iterator(sandbox_.config_dir())) {
            if (entry.path().filename().string().starts_with("english-lock.json.damaged-")) found.push_back(entry.path());
        }
        return found;
    }
    static std::optional<std::vector<std::uint8_t>> stored_mask() {
        auto read = vantorel::platform::read_user_registry_binary(system::desktop_preferences_key,
                                                                  system::user_preferences_mask_value);
        return read ? *read : std::nullopt;
    }
};

TEST_F(EnglishLockSettings, AMissingFileIsCreatedWithTheDefaults) {
    const auto settings = system::load_english_lock_settings();
    EXPECT_EQ(settings.target_input_method_id, std::nullopt);
    EXPECT_EQ(settings.english_lock_mode, "direct");
    EXPECT_EQ(settings_text(), defaults_text);
    EXPECT_TRUE(system::is_direct_english_lock_mode());
}

TEST_F(EnglishLockSettings, ModeIsRewrittenOnlyWhenBlankAndLegacyOnlyExactly) {
    struct Case {
        const char* mode;
        const char* stored_after;
        bool direct;
    };
    for (const Case& c : {Case{"", "direct", true}, Case{" \t ", "direct", true}, Case{"Legacy", "Legacy", true},
                          Case{"legacy ", "legacy ", true}, Case{"legacy", "legacy", false}}) {
        write_settings(nlohmann::json{{"targetInputMethodId", "0000000004090409"}, {"englishLockMode", c.mode}}.dump());
        EXPECT_EQ(system::is_direct_english_lock_mode(), c.direct) << c.mode;
        const auto stored = nlohmann::json::parse(settings_text());
        EXPECT_EQ(stored["englishLockMode"], c.stored_after) << c.mode;
        EXPECT_EQ(stored["targetInputMethodId"], "0000000004090409") << c.mode;
    }
}

TEST_F(EnglishLockSettings, TheArrayFormIsRead) {
    write_settings(R"(["0000000004090409", "0000000008040804", "legacy", true])");
    const auto settings = system::load_english_lock_settings();
    EXPECT_EQ(settings.target_input_method_id, "0000000004090409");
    EXPECT_EQ(settings.chinese_input_method_id, "0000000008040804");
    EXPECT_EQ(settings.english_lock_mode, "legacy");
    EXPECT_TRUE(settings.windows_input_preferences_applied);
}

TEST_F(EnglishLockSettings, AnUnparsableFileIsKeptAsACopyAndReplacedByTheDefaults) {
    for (const std::string& text : {std::string("{\"englishLockMode\": \"legacy\""),
                                   std::string(R"({"englishLockMode": "legacy", "englishLockMode": "direct"})")}) {
        for (const auto& copy : damaged_copies()) std::filesystem::remove(copy);
        write_settings(text);
        const auto settings = system::load_english_lock_settings();
        EXPECT_EQ(settings.english_lock_mode, "direct") << text;
        EXPECT_EQ(settings_text(), defaults_text);
        const auto copies = damaged_copies();
        ASSERT_EQ(copies.size(), 1u) << text;
        std::ifstream in(copies[0], std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), text);
    }
}

TEST_F(EnglishLockSettings, AFileThatCannotBeReadIsLeftAloneAndTheDefaultsServe) {
    // A folder in the file's place: it exists but reading it fails.
    std::filesystem::create_directories(system::english_lock_settings_path() / "inner");
    const auto settings = system::load_english_lock_settings();
    EXPECT_EQ(settings.english_lock_mode, "direct");
    EXPECT_FALSE(settings.windows_input_preferences_applied);
    EXPECT_TRUE(std::filesystem::is_directory(system::english_lock_settings_path() / "inner"));
    EXPECT_TRUE(damaged_copies().empty());
}

TEST_F(EnglishLockSettings, SavesReplaceTheWholeFileAndReportTheWriteError) {
    vantorel::EnglishLockSettings settings;
    settings.chinese_input_method_id = "0000000008040804";
    settings.english_lock_mode = "legacy";
    write_settings(std::string(4096, ' ') + "{}");
    ASSERT_TRUE(system::save_english_lock_settings(settings));
    EXPECT_EQ(settings_text(), vantorel::serialize_english_lock_settings_pretty(settings));
    EXPECT_FALSE(settings_text().ends_with("\n"));

    // The folder cannot be made: a file is in its place.
    std::filesystem::remove_all(sandbox_.config_dir());
    ConfigSandbox::write(sandbox_.config_dir(), "x");
    const auto failed = system::save_english_lock_settings(settings);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
}

TEST_F(EnglishLockSettings, TargetResolution) {
    install_us_and_pinyin();
    // No id stored: the first English layout, stored only when asked to save.
    auto resolved = system::resolve_english_lock_target(false);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->id, us_id);
    EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, std::nullopt);
    ASSERT_TRUE(system::resolve_english_lock_target(true));
    EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, us_id);

    // A lower-case id resolves, and is stored upper-case when saving.
    platform_->layouts.push_back(0xE0010409);
    write_settings(R"({"targetInputMethodId": "00000000e0010409"})");
    ASSERT_TRUE(system::resolve_english_lock_target(false));
    EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, "00000000e0010409");
    resolved = system::resolve_english_lock_target(true);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->id, "00000000E0010409");
    EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, "00000000E0010409");

    // A stored id that has gone, or is not English, is never replaced by another layout.
    for (const std::string& stored : {std::string("0000000008090809"), std::string(pinyin_id)}) {
        write_settings(nlohmann::json{{"targetInputMethodId", stored}}.dump());
        resolved = system::resolve_english_lock_target(true);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), "目标英文输入法已不可用，请在英文锁定设置中重新选择。");
        EXPECT_EQ(system::load_english_lock_settings().target_input_method_id, stored);
    }

    // No English layout at all.
    write_settings("{}");
    platform_->layouts = {pinyin_layout};
    resolved = system::resolve_english_lock_target(true);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "未找到英文输入法，请先在 Windows 中添加目标英文输入法。");
}

TEST_F(EnglishLockSettings, PerWindowPreferenceSetsOneBitAndKeepsTheRest) {
    // Nothing stored: the system's default bytes gain the bit.
    ASSERT_TRUE(system::enable_per_window_input_method());
    EXPECT_EQ(stored_mask(), (std::vector<std::uint8_t>{0x9E, 0x1E, 0x07, 0x90, 0x12, 0x00, 0x00, 0x00}));

    ASSERT_TRUE(vantorel::platform::write_user_registry_binary(system::desktop_preferences_key,
                                                               system::user_preferences_mask_value,
                                                               {0xFF, 0x00, 0xAA, 0x01, 0x55}));
    ASSERT_TRUE(system::enable_per_window_input_method());
    EXPECT_EQ(stored_mask(), (std::vector<std::uint8_t>{0xFF, 0x00, 0xAA, 0x11, 0x55}));

    ASSERT_TRUE(vantorel::platform::write_user_registry_binary(system::desktop_preferences_key,
                                                               system::user_preferences_mask_value, {1, 2, 3}));
    const auto short_mask = system::enable_per_window_input_method();
    ASSERT_FALSE(short_mask);
    EXPECT_EQ(short_mask.error(), "当前系统的输入法设置格式无法识别。");
    EXPECT_EQ(stored_mask(), (std::vector<std::uint8_t>{1, 2, 3}));

    // A value that is no byte list cannot be read; a store that is no JSON object cannot be opened.
    const auto store = *vantorel::platform::registry_file(vantorel::platform::RegistryRoot::CurrentUser);
    ConfigSandbox::write(store, R"({"Control Panel\\Desktop": {"UserPreferencesMask": "9E1E0780"}})");
    auto failed = system::enable_per_window_input_method();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("无法读取系统输入法设置：")) << failed.error();
    ConfigSandbox::write(store, "[");
    failed = system::enable_per_window_input_method();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("无法打开系统输入法设置：")) << failed.error();
}

}  // namespace
