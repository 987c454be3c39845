// Global shortcuts in the X key grabber's terms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/key_table.hpp"

namespace vantorel::platform {
namespace {

struct Key {
    std::string code;
    std::string keysym;
};

std::vector<Key> all_keys() {
    std::vector<Key> keys;
    for (char c = 'A'; c <= 'Z'; ++c)
        keys.push_back({std::string("Key") + c, std::string(1, static_cast<char>(c - 'A' + 'a'))});
    for (char c = '0'; c <= '9'; ++c) keys.push_back({std::string("Digit") + c, std::string(1, c)});
    const std::vector<Key> punctuation = {
        {"Quote", "apostrophe"}, {"Comma", "comma"},         {"Minus", "minus"},
        {"Period", "period"},    {"Slash", "slash"},         {"Semicolon", "semicolon"},
        {"Equal", "equal"},      {"BracketLeft", "bracketleft"}, {"Backslash", "backslash"},
        {"BracketRight", "bracketright"},
    };
    keys.insert(keys.end(), punctuation.begin(), punctuation.end());
    return keys;
}

TEST(KeyTable, NamesEveryShortcutKeyWithEveryModifierSet) {
    const auto keys = all_keys();
    ASSERT_EQ(keys.size(), 46u);
    for (const auto& key : keys) {
        SCOPED_TRACE(key.code);
        EXPECT_EQ(keysym_name(key.code), key.keysym);
        for (int mods = 0; mods < 8; ++mods) {
            const Hotkey hotkey{(mods & 1) != 0, (mods & 2) != 0, (mods & 4) != 0, key.code};
            std::string expected;
            if (hotkey.ctrl) expected += "<Control>";
            if (hotkey.alt) expected += "<Alt>";
            if (hotkey.shift) expected += "<Shift>";
            expected += key.keysym;
            EXPECT_EQ(shortcut_accelerator(hotkey), expected);
        }
    }
    EXPECT_EQ(shortcut_accelerator(Hotkey{false, true, false, "Period"}), "<Alt>period");
    EXPECT_EQ(shortcut_accelerator(Hotkey{true, true, true, "KeyK"}), "<Control><Alt><Shift>k");
}

TEST(KeyTable, KnowsNoOtherKey) {
    for (const std::string code : {"", "F1", "Space", "Backquote", "Enter", "keyA", "Key", "KeyAA", "Keya", "Digit",
                                   "Digit10", "Numpad1", "IntlBackslash", "period", "Key1"}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(keysym_name(code), std::nullopt);
        EXPECT_EQ(shortcut_accelerator(Hotkey{false, true, false, code}), std::nullopt);
    }
}

}  // namespace
}  // namespace vantorel::platform
