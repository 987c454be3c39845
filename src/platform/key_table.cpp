#include "platform/key_table.hpp"

#include <array>

namespace vantorel::platform {

namespace {

struct Punctuation {
    std::string_view code;
    std::string_view keysym;
};

constexpr std::array punctuation = {
    Punctuation{"Quote", "apostrophe"},       Punctuation{"Comma", "comma"},
    Punctuation{"Minus", "minus"},            Punctuation{"Period", "period"},
    Punctuation{"Slash", "slash"},            Punctuation{"Semicolon", "semicolon"},
    Punctuation{"Equal", "equal"},            Punctuation{"BracketLeft", "bracketleft"},
    Punctuation{"Backslash", "backslash"},    Punctuation{"BracketRight", "bracketright"},
};

// Keysym names of the letters and digits: the character itself (letters in lower case).
constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view digits = "0123456789";

}  // namespace

std::optional<std::string_view> keysym_name(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
        return letters.substr(static_cast<std::size_t>(code[3] - 'A'), 1);
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
        return digits.substr(static_cast<std::size_t>(code[5] - '0'), 1);
    for (const auto& p : punctuation) {
        if (p.code == code) return p.keysym;
    }
    return std::nullopt;
}

std::optional<std::string> shortcut_accelerator(const Hotkey& hotkey) {
    const auto key = keysym_name(hotkey.code);
    if (!key) return std::nullopt;
    std::string text;
    if (hotkey.ctrl) text += "<Control>";
    if (hotkey.alt) text += "<Alt>";
    if (hotkey.shift) text += "<Shift>";
    text += *key;
    return text;
}

}  // namespace vantorel::platform
