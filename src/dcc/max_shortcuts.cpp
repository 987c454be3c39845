#include "dcc/max_shortcuts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libxml/xmlreader.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_set>

#include "base/unicode_case.hpp"
#include "dcc/shortcut_probe_runner.hpp"
#include "platform/errno_text.hpp"
#include "platform/unicode_text.hpp"
#include "platform/unique_fd.hpp"

namespace vantorel::dcc {

std::size_t MaxActionKeyHash::operator()(const MaxActionKey& key) const noexcept {
    const std::size_t a = std::hash<std::int64_t>{}(key.table_id);
    const std::size_t b = std::hash<std::int64_t>{}(key.action_id);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

namespace {

bool all_ascii_digits(std::string_view digits) {
    return !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> parse_digits(std::string_view digits) {
    if (!all_ascii_digits(digits)) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_blank(std::string_view text) { return platform::trim_unicode(text).empty(); }

std::string_view max_key_name(std::uint32_t code, std::string& buffer) {
    struct Named {
        std::uint32_t code;
        std::string_view name;
    };
    static constexpr std::array<Named, 35> names{{
        {8, "Backspace"},   {9, "Tab"},        {13, "Enter"},      {19, "Pause"},     {20, "Caps Lock"},
        {27, "Esc"},        {32, "Space"},     {33, "Page Up"},    {34, "Page Down"}, {35, "End"},
        {36, "Home"},       {37, "Left"},      {38, "Up"},         {39, "Right"},     {40, "Down"},
        {45, "Insert"},     {46, "Delete"},    {106, "Num *"},     {107, "Num +"},    {109, "Num -"},
        {110, "Num ."},     {111, "Num /"},    {144, "Num Lock"},  {145, "Scroll Lock"}, {186, ";"},
        {187, "="},         {188, ","},        {189, "-"},         {190, "."},        {191, "/"},
        {192, "`"},         {219, "["},        {220, "\\"},        {221, "]"},        {222, "'"},
    }};
    for (const auto& entry : names)
        if (entry.code == code) return entry.name;
    if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90)) {
        buffer.assign(1, static_cast<char>(code));
    } else if (code >= 96 && code <= 105) {
        buffer = "Num " + std::to_string(code - 96);
    } else if (code >= 112 && code <= 135) {
        buffer = "F" + std::to_string(code - 111);
    } else {
        buffer = "VK " + std::to_string(code);
    }
    return buffer;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> keywords) {
    return std::ranges::any_of(keywords, [text](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

std::string max_builtin_category(const MaxActionInfo& action) {
    const std::string all = base::full_lowercase(action.table_name + " " + action.context_name + " " + action.category +
                                                 " " + action.description + " " + action.text);
    if (contains_any(all, {"material", "slate", "材质"})) return "材质";
    if (contains_any(all, {"unwrap", " uv", "uvw"})) return "UV";
    if (contains_any(all, {"render", "渲染"})) return "渲染";
    if (contains_any(all, {"animation", "track view", "curve editor", "controller", "keyframe", "动画"})) return "动画";
    if (contains_any(all, {"viewport", "view ", "视图"})) return "视图";
    if (contains_any(all, {"select", "选择"})) return "选择";
    if (contains_any(all, {"transform", "move", "rotate", "scale", "align", "变换"})) return "变换";
    if (contains_any(all, {"poly", "mesh", "model", "edit", "spline", "建模"})) return "建模";
    if (base::full_lowercase(action.context_name).find("main") != std::string::npos) return "主界面";
    return "其他";
}

// ---- the keyboard map's reader -------------------------------------------------------------

constexpr std::size_t keyboard_buffer_size = 8 * 1024;

int read_chunk(void* context, char* buffer, int length) {
    const int fd = *static_cast<int*>(context);
    const auto wanted = std::min<std::size_t>(static_cast<std::size_t>(length), keyboard_buffer_size);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, wanted);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
}

int close_nothing(void*) { return 0; }

// The first error the reader reported.
void remember_error(void* context, xmlErrorPtr error) {
    auto& message = *static_cast<std::string*>(context);
    if (!message.empty() || error == nullptr) return;
    std::string text = error->message ? error->message : "XML error";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    message = "line " + std::to_string(error->line) + ": " + text;
}

std::optional<std::string> attribute(xmlTextReaderPtr reader, const char* name) {
    xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

struct Binding {
    std::int64_t table_id = 0;
    std::int64_t action_id = 0;
    std::string shortcut;
};

std::optional<Binding> shortcut_binding(xmlTextReaderPtr reader) {
    const auto table = attribute(reader, "actionTableID");
    const auto action = attribute(reader, "actionID");
    auto key = attribute(reader, "accleleratorKey");
    if (!key) key = attribute(reader, "acceleratorKey");
    const auto flags_text = attribute(reader, "fVirt");
    const auto table_id = table ? parse_max_signed(*table) : std::nullopt;
    const auto action_id = action ? parse_max_signed(*action) : std::nullopt;
    const auto code = key ? parse_max_unsigned(*key) : std::nullopt;
    if (!table_id || !action_id || !code) return std::nullopt;
    const auto flags = flags_text ? parse_max_unsigned(*flags_text) : std::nullopt;
    return Binding{*table_id, *action_id, max_key_text(*code, flags.value_or(1))};
}

std::optional<Binding> hotkey_binding(xmlTextReaderPtr reader) {
    const std::string shortcut = attribute(reader, "Shortcut").value_or("");
    const auto id = attribute(reader, "Id");
    if (!id) return std::nullopt;
    const auto dash = id->find('-');
    if (dash == std::string::npos) return std::nullopt;
    const auto table_id = parse_max_signed(platform::trim_unicode(std::string_view(*id).substr(0, dash)));
    const auto action_id = parse_max_signed(platform::trim_unicode(std::string_view(*id).substr(dash + 1)));
    if (!table_id || !action_id || shortcut.empty()) return std::nullopt;
    return Binding{*table_id, *action_id, shortcut};
}

struct BindingIdentityHash {
    std::size_t operator()(const Binding& binding) const noexcept {
        return MaxActionKeyHash{}({binding.table_id, binding.action_id}) ^ std::hash<std::string>{}(binding.shortcut);
    }
};
struct BindingIdentityEqual {
    bool operator()(const Binding& a, const Binding& b) const {
        return a.table_id == b.table_id && a.action_id == b.action_id && a.shortcut == b.shortcut;
    }
};

}  // namespace

std::optional<std::int64_t> parse_max_signed(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!all_ascii_digits(text)) return std::nullopt;
    if (!negative) return parse_digits<std::int64_t>(text);
    // The magnitude of the most negative value does not fit; read it with its sign.
    const std::string signed_text = "-" + std::string(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc{} || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_max_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_digits<std::uint32_t>(text);
}

MaxActionTable parse_max_action_table(std::string_view text) {
    MaxActionTable table;
    for (const std::string_view line : split_probe_lines(text)) {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(platform::trim_unicode(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start)));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        if (fields.size() < 7) continue;
        const auto table_id = parse_max_signed(fields[0]);
        const auto action_id = parse_max_signed(fields[1]);
        if (!table_id || !action_id) continue;
        table.insert_or_assign(MaxActionKey{*table_id, *action_id},
                               MaxActionInfo{*table_id, *action_id, std::string(fields[2]), std::string(fields[3]),
                                             std::string(fields[4]), std::string(fields[5]), std::string(fields[6])});
    }
    return table;
}

std::string max_key_text(std::uint32_t key_code, std::uint32_t flags) {
    std::string text;
    if (flags & 8u) text += "Ctrl+";
    if (flags & 4u) text += "Shift+";
    if (flags & 16u) text += "Alt+";
    std::string buffer;
    text += max_key_name(key_code, buffer);
    return text;
}

ShortcutItem build_max_shortcut_item(std::int64_t table_id, std::int64_t action_id, std::string shortcut,
                                     const MaxActionTable& actions) {
    static const MaxActionInfo missing{};
    const auto found = actions.find(MaxActionKey{table_id, action_id});
    const MaxActionInfo& action = found == actions.end() ? missing : found->second;

    std::string source = !is_blank(action.table_name)     ? action.table_name
                         : !is_blank(action.context_name) ? action.context_name
                                                          : std::string("3ds Max");
    static constexpr std::array<std::string_view, 16> plugin_keywords{
        "v-ray",    "vray",      "corona", "forest",   "railclone", "tyflow", "phoenix", "ornatrix",
        "substance", "octane",   "redshift", "fstorm", "growfx",    "pulze",  "siger",   "polytools"};
    const std::string kind_text = base::full_lowercase(source + " " + action.category + " " + action.description);
    const bool plugin = std::ranges::any_of(
        plugin_keywords, [&](std::string_view k) { return kind_text.find(k) != std::string::npos; });

    const std::string command = std::to_string(table_id) + "-" + std::to_string(action_id);
    ShortcutItem item;
    item.category = plugin ? "插件" : max_builtin_category(action);
    item.context = !is_blank(action.context_name) ? action.context_name : action.category;
    item.action = !is_blank(action.text)          ? action.text
                  : !is_blank(action.description) ? action.description
                                                  : "命令 " + command;
    item.description = action.description;
    item.shortcut = std::move(shortcut);
    item.command = command;
    item.source = std::move(source);
    item.source_kind = plugin ? "plugin" : "builtin";
    return item;
}

std::expected<std::vector<ShortcutItem>, std::string> parse_max_keyboard_map(const std::filesystem::path& path,
                                                                          const MaxActionTable& actions) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::unexpected("读取 3ds Max 键盘映射失败：" + platform::errno_text(errno));
    int fd = file.get();
    constexpr int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
        xmlReaderForIO(read_chunk, close_nothing, &fd, path.c_str(), nullptr, options), xmlFreeTextReader);
    if (!reader) return std::unexpected(std::string("解析 3ds Max 键盘映射失败：") + "the XML reader could not be created");
    std::string error;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), remember_error, &error);

    std::vector<ShortcutItem> items;
    std::unordered_set<Binding, BindingIdentityHash, BindingIdentityEqual> seen;
    int status = 0;
    while ((status = xmlTextReaderRead(reader.get())) == 1) {
        if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) continue;
        const xmlChar* raw_name = xmlTextReaderConstName(reader.get());
        const std::string_view name = raw_name ? reinterpret_cast<const char*>(raw_name) : "";
        std::optional<Binding> binding;
        if (platform::equals_ignore_ascii_case(name, "shortcut")) binding = shortcut_binding(reader.get());
        else if (platform::equals_ignore_ascii_case(name, "Assign_Hotkey")) binding = hotkey_binding(reader.get());
        if (!binding || !seen.insert(*binding).second) continue;
        items.push_back(build_max_shortcut_item(binding->table_id, binding->action_id, binding->shortcut, actions));
    }
    if (status != 0) {
        if (error.empty()) error = "malformed XML";
        return std::unexpected("解析 3ds Max 键盘映射失败：" + error);
    }
    std::ranges::stable_sort(items, [](const ShortcutItem& a, const ShortcutItem& b) {
        return std::tie(a.category, a.context, a.action, a.shortcut) < std::tie(b.category, b.context, b.action, b.shortcut);
    });
    return items;
}

}  // namespace vantorel::dcc
