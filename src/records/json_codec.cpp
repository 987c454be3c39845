#include "records/json_codec.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantorel::json {

namespace {

constexpr std::size_t max_depth = 128;

// A recursive-descent reader over bytes. Offsets follow one rule: an error "at" an offset is
// reported with the line and column of everything read before that offset, so errors about a
// value just read point at its last byte and errors about the next byte point at that byte.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Node parse_value(std::size_t depth) {
        skip_ws();
        if (at_end()) fail_at("EOF while parsing a value", pos_);
        const char c = text_[pos_];
        Node node;
        node.start = pos_;
        switch (c) {
        case '{': parse_object(node, depth + 1); break;
        case '[': parse_array(node, depth + 1); break;
        case '"':
            node.kind = Node::Kind::String;
            ++pos_;
            node.text = parse_string_body();
            break;
        case 't': parse_ident("true", node); break;
        case 'f': parse_ident("false", node); break;
        case 'n': parse_ident("null", node); break;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) parse_number(node);
            else fail_peek("expected value");
        }
        node.end = pos_;
        return node;
    }

    std::size_t pos() const { return pos_; }

    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++pos_;
            else break;
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }

    [[noreturn]] void fail_at(std::string message, std::size_t offset) { fail(std::move(message), offset); }
    // An error about the byte under the cursor: its position includes that byte.
    [[noreturn]] void fail_peek(std::string message) {
        fail(std::move(message), std::min(text_.size(), pos_ + 1));
    }

    void enter(std::size_t depth) {
        if (depth > max_depth) fail_peek("recursion limit exceeded");
    }

    void parse_object(Node& node, std::size_t depth) {
        enter(depth);
        node.kind = Node::Kind::Object;
        ++pos_;
        skip_ws();
        if (at_end()) fail_at("EOF while parsing an object", pos_);
        if (text_[pos_] == '}') {
            ++pos_;
            return;
        }
        while (true) {
            skip_ws();
            if (at_end()) fail_at("EOF while parsing an object", pos_);
            if (text_[pos_] != '"') {
                if (text_[pos_] == '}') fail_peek("trailing comma");
                fail_peek("key must be a string");
            }
            ++pos_;
            std::string key = parse_string_body();
            node.key_ends.push_back(pos_);
            skip_ws();
            if (at_end()) fail_at("EOF while parsing an object", pos_);
            if (text_[pos_] != ':') fail_peek("expected `:`");
            ++pos_;
            Node value = parse_value(depth);
            node.members.emplace_back(std::move(key), std::move(value));
            skip_ws();
            if (at_end()) fail_at("EOF while parsing an object", pos_);
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == '}') {
                ++pos_;
                return;
            }
            fail_peek("expected `,` or `}`");
        }
    }

    void parse_array(Node& node, std::size_t depth) {
        enter(depth);
        node.kind = Node::Kind::Array;
        ++pos_;
        skip_ws();
        if (at_end()) fail_at("EOF while parsing a list", pos_);
        if (text_[pos_] == ']') {
            ++pos_;
            return;
        }
        while (true) {
            skip_ws();
            if (!at_end() && text_[pos_] == ']' && !node.items.empty()) fail_peek("trailing comma");
            node.items.push_back(parse_value(depth));
            skip_ws();
            if (at_end()) fail_at("EOF while parsing a list", pos_);
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == ']') {
                ++pos_;
                return;
            }
            fail_peek("expected `,` or `]`");
        }
    }

    void parse_ident(std::string_view word, Node& node) {
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (at_end()) fail_at("EOF while parsing a value", pos_);
            if (text_[pos_] != word[i]) fail_peek("expected ident");
            ++pos_;
        }
        if (word == "null") {
            node.kind = Node::Kind::Null;
        } else {
            node.kind = Node::Kind::Bool;
            node.boolean = word == "true";
        }
    }

    void parse_number(Node& node) {
        const std::size_t begin = pos_;
        bool negative = false;
        if (text_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (at_end()) fail_at("EOF while parsing a value", pos_);
        if (text_[pos_] == '0') {
            ++pos_;
            if (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') fail_peek("invalid number");
        } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        } else {
            fail_peek("invalid number");
        }
        bool is_float = false;
        if (!at_end() && text_[pos_] == '.') {
            is_float = true;
            ++pos_;
            if (at_end()) fail_at("EOF while parsing a value", pos_);
            if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) fail_peek("invalid number");
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        }
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            is_float = true;
            ++pos_;
            if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (at_end()) fail_at("EOF while parsing a value", pos_);
            if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) fail_peek("invalid number");
            while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        }
        const std::string_view digits = text_.substr(begin, pos_ - begin);
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                // "-0" and integers below the i64 range are read as floating point.
                if (ec == std::errc() && p == digits.data() + digits.size() && v != 0) {
                    node.kind = Node::Kind::Int;
                    node.int_value = v;
                    return;
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
                if (ec == std::errc() && p == digits.data() + digits.size()) {
                    node.kind = Node::Kind::UInt;
                    node.uint_value = v;
                    return;
                }
            }
        }
        double d = 0.0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is out of range.
            const auto e = digits.find_first_of("eE");
            const bool tiny = e != std::string_view::npos && digits.substr(e + 1).starts_with('-');
            if (!tiny) fail_at("number out of range", pos_);
            d = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || !std::isfinite(d)) {
            fail_at("number out of range", pos_);
        }
        (void)p;
        node.kind = Node::Kind::Float;
        node.float_value = d;
    }

    unsigned parse_hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) fail_at("EOF while parsing a string", pos_);
            const char c = text_[pos_];
            unsigned digit;
            if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
            else fail_peek("invalid escape");
            v = v * 16 + digit;
            ++pos_;
        }
        return v;
    }

    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Length of a valid UTF-8 sequence starting at pos_, or 0.
    std::size_t utf8_length() const {
        const auto b = static_cast<unsigned char>(text_[pos_]);
        std::size_t len;
        char32_t min;
        if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000;
        else return 0;
        if (pos_ + len > text_.size()) return 0;
        char32_t cp = b & (0x3F >> (len - 1));
        for (std::size_t i = 1; i < len; ++i) {
            const auto c = static_cast<unsigned char>(text_[pos_ + i]);
            if ((c & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return len;
    }

    std::string parse_string_body() {
        std::string out;
        while (true) {
            if (at_end()) fail_at("EOF while parsing a string", pos_);
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) fail_at("EOF while parsing a string", pos_);
                const char e = text_[pos_++];
                switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp = parse_hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                            fail_at("unexpected end of hex escape", pos_);
                        pos_ += 2;
                        const char32_t low = parse_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail_at("invalid escape", pos_);
                }
                continue;
            }
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            const std::size_t len = utf8_length();
            if (len == 0) fail_peek("invalid unicode code point");
            out.append(text_.substr(pos_, len));
            pos_ += len;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Shortest digits and decimal exponent of a finite non-zero value: value = 0.d1d2d3… × 10^point.
template <class F>
std::string format_shortest(F value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // digits × 10^k with k = exp10 - (len - 1); kk = position of the decimal point.
    const int len = static_cast<int>(digits.size());
    const int k = exp10 - (len - 1);
    const int kk = len + k;
    constexpr bool wide = sizeof(F) == 8;
    const int max_kk = wide ? 16 : 13;
    const int min_kk = wide ? -5 : -6;
    if (k >= 0 && kk <= max_kk) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_kk) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > min_kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (len == 1) {
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out += digits.substr(0, 1);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

void append_debug_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace

std::expected<Node, DecodeError> parse_text(std::string_view text, std::size_t& consumed) {
    Parser parser(text);
    try {
        Node node = parser.parse_value(0);
        consumed = parser.pos();
        return node;
    } catch (const DecodeError& e) {
        return std::unexpected(e);
    }
}

std::expected<void, DecodeError> check_trailing(std::string_view text, std::size_t consumed) {
    std::size_t pos = consumed;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\t' || text[pos] == '\r'))
        ++pos;
    if (pos < text.size()) return std::unexpected(DecodeError{"trailing characters", pos + 1});
    return {};
}

std::string position_suffix(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

std::string finish_error(const DecodeError& error, std::string_view text) {
    if (error.offset == no_offset) return error.message;
    return error.message + position_suffix(text, error.offset);
}

void fail(std::string message, std::size_t offset) { throw DecodeError{std::move(message), offset}; }

std::string describe_found(const Node& node) {
    std::string out;
    switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", node.int_value);
    case Node::Kind::UInt: return fmt::format("integer `{}`", node.uint_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", format_double(node.float_value));
    case Node::Kind::String:
        out = "string ";
        append_debug_string(out, node.text);
        return out;
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
    }
    return out;
}

namespace {
// Errors about a whole scalar point after it; errors about a container point before its bracket.
std::size_t value_error_offset(const Node& node) {
    if (node.kind == Node::Kind::Array || node.kind == Node::Kind::Object) return node.start;
    return node.end;
}
}  // namespace

void fail_invalid_type(const Node& node, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe_found(node), expected), value_error_offset(node));
}

void fail_invalid_value(const Node& node, std::string_view expected) {
    fail(fmt::format("invalid value: {}, expected {}", describe_found(node), expected), value_error_offset(node));
}

void fail_invalid_length(const Node& node, std::size_t found, std::string_view expected) {
    fail(fmt::format("invalid length {}, expected {}", found, expected), node.end);
}

void fail_too_long_array(const Node& node, std::size_t expected_count, const DecodeContext& ctx) {
    if (ctx.from_text) {
        const auto& extra = node.items[expected_count];
        fail("trailing characters", extra.start == no_offset ? no_offset : extra.start + 1);
    }
    fail_invalid_length(node, node.items.size(), "fewer elements in array");
}

std::string format_double(double value) { return format_shortest(value); }
std::string format_float(float value) { return format_shortest(value); }

Node node_from_value(const nlohmann::json& value) {
    Node node;
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
    case T::discarded: node.kind = Node::Kind::Null; break;
    case T::boolean:
        node.kind = Node::Kind::Bool;
        node.boolean = value.get<bool>();
        break;
    case T::number_integer:
        node.kind = Node::Kind::Int;
        node.int_value = value.get<std::int64_t>();
        if (node.int_value >= 0) {
            node.kind = Node::Kind::UInt;
            node.uint_value = static_cast<std::uint64_t>(node.int_value);
        }
        break;
    case T::number_unsigned:
        node.kind = Node::Kind::UInt;
        node.uint_value = value.get<std::uint64_t>();
        break;
    case T::number_float:
        node.kind = Node::Kind::Float;
        node.float_value = value.get<double>();
        break;
    case T::string:
        node.kind = Node::Kind::String;
        node.text = value.get_ref<const std::string&>();
        break;
    case T::array:
        node.kind = Node::Kind::Array;
        node.items.reserve(value.size());
        for (const auto& item : value) node.items.push_back(node_from_value(item));
        break;
    case T::object:
        node.kind = Node::Kind::Object;
        for (const auto& [k, v] : value.items()) node.members.emplace_back(k, node_from_value(v));
        break;
    case T::binary: node.kind = Node::Kind::Array; break;
    }
    return node;
}

void node_to_value(const Node& node, nlohmann::json& out) {
    switch (node.kind) {
    case Node::Kind::Null: out = nullptr; break;
    case Node::Kind::Bool: out = node.boolean; break;
    case Node::Kind::Int: out = node.int_value; break;
    case Node::Kind::UInt: out = node.uint_value; break;
    case Node::Kind::Float: out = node.float_value; break;
    case Node::Kind::String: out = node.text; break;
    case Node::Kind::Array:
        out = nlohmann::json::array();
        for (const auto& item : node.items) {
            nlohmann::json v;
            node_to_value(item, v);
            out.push_back(std::move(v));
        }
        break;
    case Node::Kind::Object:
        // A key given twice keeps its last value; keys end up in ascending byte order.
        out = nlohmann::json::object();
        for (const auto& [k, v] : node.members) node_to_value(v, out[k]);
        break;
    }
}

nlohmann::json parse_written(const std::string& compact) { return nlohmann::json::parse(compact); }

// ---------------------------------------------------------------------------------------------
// Writer

void write_escaped(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
}

void Writer::newline_indent() {
    out_.push_back('\n');
    out_.append(has_items_.size() * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (indented_) newline_indent();
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (indented_) newline_indent();
    write_escaped(out_, k);
    out_ += indented_ ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    const bool had = has_items_.back();
    has_items_.pop_back();
    if (indented_ && had) newline_indent();
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_items_.push_back(false);
}

void Writer::end_array() {
    const bool had = has_items_.back();
    has_items_.pop_back();
    if (indented_ && had) newline_indent();
    out_.push_back(']');
}

void Writer::null_value() {
    before_value();
    out_ += "null";
}

void Writer::bool_value(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::int_value(std::int64_t v) {
    before_value();
    out_ += fmt::format("{}", v);
}

void Writer::uint_value(std::uint64_t v) {
    before_value();
    out_ += fmt::format("{}", v);
}

void Writer::double_value(double v) {
    before_value();
    out_ += format_double(v);
}

void Writer::float_value(float v) {
    before_value();
    out_ += format_float(v);
}

void Writer::string_value(std::string_view v) {
    before_value();
    write_escaped(out_, v);
}

namespace {

// Both kinds of JSON value; an ordered value keeps its members in the order they were made.
template <class Json>
void write_json_value(Writer& w, const Json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
    case T::discarded: w.null_value(); break;
    case T::boolean: w.bool_value(v.template get<bool>()); break;
    case T::number_integer: w.int_value(v.template get<std::int64_t>()); break;
    case T::number_unsigned: w.uint_value(v.template get<std::uint64_t>()); break;
    case T::number_float: w.double_value(v.template get<double>()); break;
    case T::string: w.string_value(v.template get_ref<const std::string&>()); break;
    case T::array:
    case T::binary:
        w.begin_array();
        if (v.is_array())
            for (const auto& item : v) write_json_value(w, item);
        w.end_array();
        break;
    case T::object:
        w.begin_object();
        for (const auto& [k, item] : v.items()) {
            w.key(k);
            write_json_value(w, item);
        }
        w.end_object();
        break;
    }
}

}  // namespace

void Writer::json_value(const nlohmann::json& v) { write_json_value(*this, v); }

void Writer::json_value(const nlohmann::ordered_json& v) { write_json_value(*this, v); }

}  // namespace vantorel::json
