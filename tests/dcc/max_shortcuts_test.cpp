// Reading the 3ds Max probe's action list and keyboard map into classified shortcut items.
#include "dcc/max_shortcuts.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/json_codec.hpp"
#include "support/scratch_dir.hpp"

namespace vantorel::dcc {
namespace {

using test::ScratchDir;

// The fields run table id, action id, table name, context, category, description and text. The two
// ids are the key by which a binding finds its line: 0 and 50029 match the command 0-50029.
const std::string select_all_line = "0\t50029\tMain UI\tMain UI\tEdit\tSelect All\tSelect All\n";

// Wraps the elements in a map root and parses them from a real file, which lives as long as the
// scratch folder in this call. An action list given by the caller replaces the default line.
std::vector<ShortcutItem> parse_map(const std::string& body, const std::string& action_list = select_all_line) {
    ScratchDir dir;
    const auto file = dir.write("shortcuts.kbdx", "<?xml version=\"1.0\"?>\n<map>\n" + body + "\n</map>\n");
    auto items = parse_max_keyboard_map(file, parse_max_action_table(action_list));
    // The message is evaluated just when the expectation fails, so error() is not called on a good
    // result. A failure is recorded and an empty list returned, so that the caller gets a list to
    // compare either way.
    EXPECT_TRUE(items) << items.error();
    return items ? *items : std::vector<ShortcutItem>{};
}

// Joins shortcut and command, as in "Ctrl+A 0-50029", in the order received, so that comparing two
// lists checks count, order and duplicates at once.
std::vector<std::string> shortcuts_of(const std::vector<ShortcutItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.shortcut + " " + item.command);
    return out;
}

TEST(MaxKeyboardMap, ShortcutElementBecomesAClassifiedItem) {
    const auto items =
        parse_map(R"(<shortcut fVirt="11" accleleratorKey="65" actionID="50029" actionTableID="0" />)");
    // Stops the test on another count, because items[0] is read below.
    ASSERT_EQ(items.size(), 1u);
    // fVirt 11 is 8 + 2 + 1: the 8 becomes Ctrl and the other two bits add nothing to the text.
    // Key 65 is A.
    const ShortcutItem expected{"选择", "Main UI", "Select All", "Select All", "Ctrl+A", "0-50029", "Main UI", "builtin"};
    EXPECT_EQ(json::to_compact(items[0]), json::to_compact(expected));
}

TEST(MaxKeyboardMap, ReadsTheBindingFormsAndSkipsUnusableElements) {
    struct Case {
        std::string body;
        std::vector<std::string> expected;
    };
    // fVirt 29 is 16 + 8 + 4 + 1, written as Ctrl+Shift+Alt whatever the bit order. Numbers may
    // carry a sign, so table -2 and action +1 give the command -2-1. Key 124 is F13 because F1 is
    // 112, and a key without a name is written as VK and its number. 4294967296 is one too large
    // for 32 bits and drops the element, as a leading space in the key does, while spaces around
    // the parts of Id are trimmed. Element names match in either case. Ids missing from the action
    // list still give items.
    const std::vector<Case> cases{
        {R"(<shortcut fVirt="11" acceleratorKey="65" actionID="50029" actionTableID="0" />)", {"Ctrl+A 0-50029"}},
        // The misspelt attribute wins, even when it does not read.
        {R"(<shortcut fVirt="9" accleleratorKey="66" acceleratorKey="65" actionID="50029" actionTableID="0" />)",
         {"Ctrl+B 0-50029"}},
        {R"(<shortcut fVirt="9" accleleratorKey="x" acceleratorKey="65" actionID="50029" actionTableID="0" />)", {}},
        {R"(<shortcut accleleratorKey="46" actionID="50029" actionTableID="0" />)", {"Delete 0-50029"}},
        {R"(<shortcut fVirt="29" accleleratorKey="+300" actionID="+1" actionTableID="-2" />)",
         {"Ctrl+Shift+Alt+VK 300 -2-1"}},
        {R"(<shortcut fVirt="1" accleleratorKey="108" actionID="1" actionTableID="0" />)", {"VK 108 0-1"}},
        {R"(<shortcut fVirt="17" accleleratorKey="124" actionID="1" actionTableID="0" />)", {"Alt+F13 0-1"}},
        {R"(<shortcut fVirt="1" accleleratorKey=" 65" actionID="1" actionTableID="0" />)", {}},
        {R"(<shortcut fVirt="1" accleleratorKey="4294967296" actionID="1" actionTableID="0" />)", {}},
        {R"(<shortcut fVirt="1" accleleratorKey="65" actionTableID="0" />)", {}},
        {R"(<SHORTCUT fVirt="13" accleleratorKey="90" actionID="2" actionTableID="0"></SHORTCUT>)", {"Ctrl+Shift+Z 0-2"}},
        {R"(<Assign_Hotkey Shortcut="Alt+W" Id="0-40059" />)", {"Alt+W 0-40059"}},
        {R"(<assign_hotkey Shortcut="Q" Id=" 7 - 12 " />)", {"Q 7-12"}},
        {R"(<Assign_Hotkey Shortcut="Alt+W" Id="0-" /><Assign_Hotkey Shortcut="Alt+W" Id="x-1" />)", {}},
        {R"(<Assign_Hotkey Shortcut="" Id="0-1" /><Assign_Hotkey Id="0-1" /><Assign_Hotkey Shortcut="A" Id="01" />)", {}},
        // One binding twice is one item; one action with two keys is two.
        {R"(<shortcut fVirt="9" accleleratorKey="65" actionID="50029" actionTableID="0" />
            <Assign_Hotkey Shortcut="Ctrl+A" Id="0-50029" />
            <Assign_Hotkey Shortcut="Ctrl+Shift+A" Id="0-50029" />)",
         {"Ctrl+A 0-50029", "Ctrl+Shift+A 0-50029"}},
        {R"(<other fVirt="9" accleleratorKey="65" actionID="50029" actionTableID="0" />)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcuts_of(parse_map(c.body)), c.expected) << c.body;
}

TEST(MaxKeyboardMap, FailsOnAMissingFileOrMalformedXml) {
    ScratchDir dir;
    // The action table is empty in both calls, since the file itself must make them fail.
    const auto missing = parse_max_keyboard_map(dir / "none.kbdx", {});
    ASSERT_FALSE(missing);
    // The part after the colon is the system's text for a missing file.
    EXPECT_EQ(missing.error(), "读取 3ds Max 键盘映射失败：No such file or directory");
    // A usable shortcut comes before the unclosed element, so the test also shows that malformed
    // XML fails the whole read and does not return the items found so far.
    const auto broken = dir.write("broken.kbdx", "<map><shortcut fVirt=\"9\" accleleratorKey=\"65\" actionID=\"1\" "
                                                 "actionTableID=\"0\" /><open></map>");
    const auto parsed = parse_max_keyboard_map(broken, {});
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with("解析 3ds Max 键盘映射失败：")) << parsed.error();
    // The XML parser words its own detail, so the test asks just that some text follows the
    // prefix.
    EXPECT_GT(parsed.error().size(), std::string("解析 3ds Max 键盘映射失败：").size());
}

TEST(MaxKeyboardMap, SortsByCategoryContextActionAndShortcut) {
    // The three actions share table, context and category field, so their categories must come
    // from the description and text: Render, Select and Align lead to three different ones.
    const std::string actions = "0\t1\tMain UI\tMain UI\tTools\tRender Setup\tRender Setup\n"
                                "0\t2\tMain UI\tMain UI\tTools\tSelect By Name\tSelect By Name\n"
                                "0\t3\tMain UI\tMain UI\tTools\tAlign\tAlign\n";
    // The bindings are listed out of order on purpose: B before A for one action, and H before F10
    // across categories.
    const auto items = parse_map(R"(<Assign_Hotkey Shortcut="B" Id="0-3" /><Assign_Hotkey Shortcut="A" Id="0-3" />
        <Assign_Hotkey Shortcut="H" Id="0-2" /><Assign_Hotkey Shortcut="F10" Id="0-1" />)",
                                 actions);
    // 变换 < 渲染 < 选择 in byte order; equal keys but the shortcut keep A before B.
    EXPECT_EQ(shortcuts_of(items), (std::vector<std::string>{"A 0-3", "B 0-3", "F10 0-1", "H 0-2"}));
    // The UTF-8 forms of these categories begin with the bytes E5, E6 and E9, which gives this
    // order. Index 1 is the second Align binding.
    EXPECT_EQ(items[0].category, "变换");
    EXPECT_EQ(items[2].category, "渲染");
    EXPECT_EQ(items[3].category, "选择");
}

TEST(MaxActionList, ReadsSevenTrimmedFieldsAndSkipsUnusableLines) {
    // The first line keeps its seven fields and loses the eighth and the carriage return. The next
    // three are dropped: one has six fields, one has the table id 1.5, and one has an empty table
    // id. The last two share the key (5, 6), and the last needs no line break.
    const auto table = parse_max_action_table(
        " 3 \t -4 \t Table \tCtx\tCat\tDesc\tText\textra\r\n"
        "1\t2\tsix\tfields\tonly\there\n"
        "1.5\t2\ta\tb\tc\td\te\n"
        "\t2\ta\tb\tc\td\te\n"
        "5\t6\tfirst\tb\tc\td\te\n"
        "5\t6\tsecond\tb\tc\td\te");
    ASSERT_EQ(table.size(), 2u);
    const auto& first = table.at({3, -4});
    EXPECT_EQ(first.table_name, "Table");
    EXPECT_EQ(first.text, "Text");
    // For a repeated key the later line replaces the earlier one.
    EXPECT_EQ(table.at({5, 6}).table_name, "second");
    // The lowest 64-bit value has to read although its digits without the sign exceed the highest
    // one, 9223372036854775807. One above that highest value is refused and does not wrap.
    EXPECT_EQ(parse_max_signed("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(parse_max_signed("9223372036854775808"));
    EXPECT_FALSE(parse_max_signed("-"));
    EXPECT_FALSE(parse_max_unsigned("-1"));
    EXPECT_EQ(parse_max_unsigned("+4294967295"), 4294967295u);
}

TEST(MaxShortcutItem, ChoosesSourceKindAndCategory) {
    struct Case {
        std::string line;  // the action list line of (0, 1); empty: no such action
        std::string source, kind, category, action, context;
    };
    // Blank fields fall back in steps. The source is the table name, then the context, then "3ds
    // Max"; the context is its own field, then the category field; the action is the text, then
    // the description, then the command number. The third line shows it: a blank table name gives
    // "Track View" as source, and a missing text gives "Open".
    const std::vector<Case> cases{
        {"", "3ds Max", "builtin", "其他", "命令 0-1", ""},
        {"0\t1\tCorona Renderer\tCorona\tMaterials\tOpen the material editor\tCorona Mtl", "Corona Renderer", "plugin",
         "插件", "Corona Mtl", "Corona"},
        {"0\t1\t \tTrack View\tTools\tOpen\t", "Track View", "builtin", "动画", "Open", "Track View"},
        {"0\t1\t\t\tTools\t\t", "3ds Max", "builtin", "其他", "命令 0-1", "Tools"},
        {"0\t1\tMain UI\tMain UI\tTools\tQuick UV\tQuick UV", "Main UI", "builtin", "UV", "Quick UV", "Main UI"},
        {"0\t1\tMain UI\tMain UI\tTools\tQuvx\tQuvx", "Main UI", "builtin", "主界面", "Quvx", "Main UI"},
        {"0\t1\tMain UI\tMain UI\tTools\tReviews\tReviews", "Main UI", "builtin", "主界面", "Reviews", "Main UI"},
        {"0\t1\tMain UI\tMain UI\tTools\tReview Mode\tReview Mode", "Main UI", "builtin", "视图", "Review Mode", "Main UI"},
        {"0\t1\tMain UI\tMain UI\tTools\tView Cube\tView Cube", "Main UI", "builtin", "视图", "View Cube", "Main UI"},
        {"0\t1\tTools\tDomain\tTools\tCredit\tCredit", "Tools", "builtin", "建模", "Credit", "Domain"},
        {"0\t1\tTools\tDOMAIN\tTools\tAbout\tAbout", "Tools", "builtin", "主界面", "About", "DOMAIN"},
        {"0\t1\tTools\tTools\t材质编辑器\tx\tx", "Tools", "builtin", "材质", "x", "Tools"},
        {"0\t1\tTools\tTools\tTools\tÉDIT\tÉDIT", "Tools", "builtin", "其他", "ÉDIT", "Tools"},
        {"0\t1\tTools\tTools\tTools\tSELECT\tSELECT", "Tools", "builtin", "选择", "SELECT", "Tools"},
        {"0\t1\tTools\tTools\tTools\tx\tx\tVRay", "Tools", "builtin", "其他", "x", "Tools"},
        {"0\t1\tTools\tTools\tTools\tvray light\tx", "Tools", "plugin", "插件", "x", "Tools"},
    };
    for (const auto& c : cases) {
        // An empty line gives an empty table, so the first case takes the path of an unknown
        // action. Its ids still form the command, and the key text K passes through unchanged.
        const auto item = build_max_shortcut_item(0, 1, "K", parse_max_action_table(c.line));
        EXPECT_EQ(item.source, c.source) << c.line;
        EXPECT_EQ(item.source_kind, c.kind) << c.line;
        // Keywords match without regard to ASCII case, some inside words: "Credit" counts as an
        // edit and "Domain" as main. UV needs a word of its own, so "Quvx" misses, and view counts
        // in "Review Mode" but not in "Reviews". É is not folded to E. An eighth field, here VRay,
        // is not searched.
        EXPECT_EQ(item.category, c.category) << c.line;
        EXPECT_EQ(item.action, c.action) << c.line;
        EXPECT_EQ(item.context, c.context) << c.line;
        EXPECT_EQ(item.command, "0-1");
        EXPECT_EQ(item.shortcut, "K");
    }
}

TEST(MaxKeyText, NamesModifiersAndKeys) {
    struct Case {
        std::uint32_t code, flags;
        std::string text;
    };
    // Flag 4 is Shift, 8 is Ctrl and 16 is Alt, so 13 = 8 + 4 + 1 gives Ctrl+Shift. F keys are
    // counted from 112, so 135 is F24 and 136 falls back to its number; the number pad digits run
    // from 96 to 105.
    const std::vector<Case> cases{{83, 9, "Ctrl+S"},     {90, 13, "Ctrl+Shift+Z"}, {112, 17, "Alt+F1"},
                                  {46, 1, "Delete"},     {48, 0, "0"},             {96, 0, "Num 0"},
                                  {105, 0, "Num 9"},     {106, 0, "Num *"},        {135, 0, "F24"},
                                  {136, 0, "VK 136"},    {220, 0, "\\"},           {222, 0, "'"},
                                  {20, 0, "Caps Lock"},  {145, 0, "Scroll Lock"},  {0, 2, "VK 0"}};
    for (const auto& c : cases) EXPECT_EQ(max_key_text(c.code, c.flags), c.text) << c.code << " " << c.flags;
}

}  // namespace
}  // namespace vantorel::dcc
