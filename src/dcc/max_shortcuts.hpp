// The 3ds Max shortcut probe's two files read back: the action list (`actions.tsv`) into an
// action table, and the keyboard map (`shortcuts.kbdx` or `shortcuts.hsx`) into shortcut items
// with their key text, source, source kind and category.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/render_records.hpp"

namespace vantorel::dcc {

// One action of the action list.
struct MaxActionInfo {
    std::int64_t table_id = 0;
    std::int64_t action_id = 0;
    std::string table_name;
    std::string context_name;
    std::string category;
    std::string description;
    std::string text;  // the button text, or the menu text when that is empty
};

struct MaxActionKey {
    std::int64_t table_id = 0;
    std::int64_t action_id = 0;
    bool operator==(const MaxActionKey&) const = default;
};

struct MaxActionKeyHash {
    std::size_t operator()(const MaxActionKey& key) const noexcept;
};

using MaxActionTable = std::unordered_map<MaxActionKey, MaxActionInfo, MaxActionKeyHash>;

// An optional "+" or "-" and one or more ASCII digits fitting 64 bits; none otherwise.
std::optional<std::int64_t> parse_max_signed(std::string_view text);
// An optional "+" and one or more ASCII digits fitting 32 bits; none otherwise.
std::optional<std::uint32_t> parse_max_unsigned(std::string_view text);

// Lines (at line feeds, a carriage return before one belonging to the break) of at least seven
// tab-separated fields, trimmed, whose first two read as signed integers; a later line of the
// same ids replaces an earlier one. Never fails: unusable lines are skipped.
MaxActionTable parse_max_action_table(std::string_view text);

// "Ctrl", "Shift" and "Alt" (flags 8, 4 and 16) in that order, then the key's name, joined by "+".
std::string max_key_text(std::uint32_t key_code, std::uint32_t flags);

// The item of one binding: source, source kind, category, command, action, context, description.
ShortcutItem build_max_shortcut_item(std::int64_t table_id, std::int64_t action_id, std::string shortcut,
                                     const MaxActionTable& actions);

// The bindings of the keyboard map (`shortcut` and `Assign_Hotkey` elements, names compared
// ignoring ASCII case), each (table, action, shortcut text) once, sorted stably by category,
// context, action and shortcut in byte order. "读取 3ds Max 键盘映射失败：" when the file cannot be
// opened, "解析 3ds Max 键盘映射失败：" when the XML is malformed.
std::expected<std::vector<ShortcutItem>, std::string> parse_max_keyboard_map(const std::filesystem::path& path,
                                                                          const MaxActionTable& actions);

}  // namespace vantorel::dcc
