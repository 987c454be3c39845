// The JSON record codec.
//
// Every record of the system is described once by a field table (key, absent-on-read word,
// written word) and gets from it:
//   - a reader from text (state files, database columns) with positions in its messages,
//     duplicate-key detection, a depth limit and no byte-order mark;
//   - a reader from an already-parsed value (command arguments);
//   - a compact writer, an indented writer (two spaces) and a writer to an in-memory JSON value.
//
// A record type declares its table with VANTOREL_RECORD(Type) in its header and defines it in a
// .cpp file with VANTOREL_RECORD_TABLE (see the bottom of this file).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vantorel::json {

// ---------------------------------------------------------------------------------------------
// Parsed tree. Text input keeps byte offsets so that messages can point into the text.

inline constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t int_value = 0;
    std::uint64_t uint_value = 0;
    double float_value = 0.0;
    std::string text;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<std::size_t> key_ends;  // offset just after each member's key (text only)
    std::size_t start = no_offset;      // offset of the value's first byte (text only)
    std::size_t end = no_offset;        // offset just after the value (text only)
};

// A decoding failure: the message without position, and the byte offset the position is taken
// from (no_offset for already-parsed values).
struct DecodeError {
    std::string message;
    std::size_t offset = no_offset;
};

struct DecodeContext {
    bool from_text = false;
};

// Parses one value; on success `consumed` is the offset just after it.
std::expected<Node, DecodeError> parse_text(std::string_view text, std::size_t& consumed);
// Converts an already-parsed value (its objects hold each key once).
Node node_from_value(const nlohmann::json& value);
void node_to_value(const Node& node, nlohmann::json& out);
// " at line L column C" for an offset into text, counted the way the reader counts.
std::string position_suffix(std::string_view text, std::size_t offset);
// Fails with "trailing characters" when anything but white space follows `consumed`.
std::expected<void, DecodeError> check_trailing(std::string_view text, std::size_t consumed);

// How a found value is told in messages: string "x", integer `1`, floating point `1.5`, …
std::string describe_found(const Node& node);
[[noreturn]] void fail_invalid_type(const Node& node, std::string_view expected);
[[noreturn]] void fail_invalid_value(const Node& node, std::string_view expected);
[[noreturn]] void fail(std::string message, std::size_t offset);

// Shortest round-trip number text: "1.0", "0.1", "1e21", "1.5e-7".
std::string format_double(double value);
std::string format_float(float value);

// ---------------------------------------------------------------------------------------------
// Writer: compact (no white space) or indented (two spaces per level).

class Writer {
public:
    explicit Writer(bool indented) : indented_(indented) {}

    void begin_object();
    void key(std::string_view key);
    void end_object();
    void begin_array();
    void end_array();
    void null_value();
    void bool_value(bool v);
    void int_value(std::int64_t v);
    void uint_value(std::uint64_t v);
    void double_value(double v);
    void float_value(float v);
    void string_value(std::string_view v);
    void json_value(const nlohmann::json& v);
    // Objects keep the order of their members.
    void json_value(const nlohmann::ordered_json& v);

    std::string take() { return std::move(out_); }
    const std::string& text() const { return out_; }

private:
    void before_value();
    void newline_indent();

    bool indented_;
    bool after_key_ = false;
    std::vector<bool> has_items_;
    std::string out_;
};

void write_escaped(std::string& out, std::string_view text);

// ---------------------------------------------------------------------------------------------
// Field tables.

enum class Absent : std::uint8_t {
    Required,           // a missing key fails the record
    Optional,           // missing reads as none (the positional form still needs a value)
    Defaulted,          // missing reads as the member's default value
    OptionalDefaulted,  // optional declared with a default: missing reads as none, also positionally
    NotRead,            // the record is only written
};

// When a writer writes the key. (No bare words such as Always/None: X11 defines those as macros.)
enum class Written : std::uint8_t { WriteAlways, OmitWhenNone, OmitWhenEmpty, OmitWhenFalse, WriteNever };

template <class R>
struct FieldDesc {
    std::string_view key;
    Absent absent = Absent::Required;
    Written written = Written::WriteAlways;
    void (*read)(R&, const Node&, const DecodeContext&) = nullptr;
    void (*write)(Writer&, const R&) = nullptr;
    bool (*omitted)(const R&, Written) = nullptr;
};

template <class R>
struct RecordTable {
    std::string_view name;
    std::vector<FieldDesc<R>> fields;
    // Only the object form is read; the positional (array) form is refused as another type.
    bool objects_only = false;
};

template <class T>
concept Record = requires(const T* p) {
    { record_table(p) } -> std::same_as<const RecordTable<T>&>;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class T, class C, class A>
struct is_set<std::set<T, C, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
constexpr bool is_json_value = std::is_same_v<T, nlohmann::json>;

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

template <class T>
std::string expected_name();

template <class T>
void decode(const Node& node, T& out, const DecodeContext& ctx);
template <class T>
void encode(Writer& w, const T& value);

template <Record R>
void decode_record(const Node& node, R& out, const DecodeContext& ctx);
template <Record R>
void encode_record(Writer& w, const R& value);

template <class T>
std::string expected_name() {
    if constexpr (Record<T>) return "struct " + std::string(record_table(static_cast<const T*>(nullptr)).name);
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_integral_v<T>) return std::string(integer_name<T>());
    else if constexpr (is_optional<T>::value) return "option";
    else if constexpr (is_vector<T>::value || is_set<T>::value) return "a sequence";
    else if constexpr (is_string_map<T>::value) return "a map";
    else if constexpr (is_pair<T>::value) return "a tuple of size 2";
    else return "any valid JSON value";
}

[[noreturn]] void fail_too_long_array(const Node& node, std::size_t expected_count, const DecodeContext& ctx);
[[noreturn]] void fail_invalid_length(const Node& node, std::size_t found, std::string_view expected);

template <class T>
void decode(const Node& node, T& out, const DecodeContext& ctx) {
    using K = Node::Kind;
    if constexpr (Record<T>) {
        decode_record(node, out, ctx);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (node.kind != K::String) fail_invalid_type(node, "a string");
        out = node.text;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (node.kind != K::Bool) fail_invalid_type(node, "a boolean");
        out = node.boolean;
    } else if constexpr (std::is_floating_point_v<T>) {
        switch (node.kind) {
        case K::Int: out = static_cast<T>(node.int_value); break;
        case K::UInt: out = static_cast<T>(node.uint_value); break;
        case K::Float: out = static_cast<T>(node.float_value); break;
        default: fail_invalid_type(node, expected_name<T>());
        }
    } else if constexpr (std::is_integral_v<T>) {
        constexpr auto name = integer_name<T>();
        if (node.kind == K::Int) {
            const auto v = node.int_value;
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
                    fail_invalid_value(node, name);
            } else {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                    fail_invalid_value(node, name);
            }
            out = static_cast<T>(v);
        } else if (node.kind == K::UInt) {
            const auto v = node.uint_value;
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail_invalid_value(node, name);
            out = static_cast<T>(v);
        } else {
            fail_invalid_type(node, name);
        }
    } else if constexpr (is_optional<T>::value) {
        if (node.kind == K::Null) {
            out.reset();
        } else {
            typename T::value_type inner{};
            decode(node, inner, ctx);
            out = std::move(inner);
        }
    } else if constexpr (is_vector<T>::value) {
        if (node.kind != K::Array) fail_invalid_type(node, "a sequence");
        out.clear();
        out.reserve(node.items.size());
        for (const auto& item : node.items) {
            typename T::value_type v{};
            decode(item, v, ctx);
            out.push_back(std::move(v));
        }
    } else if constexpr (is_set<T>::value) {
        // A list held as a set: a repeated member is held once.
        if (node.kind != K::Array) fail_invalid_type(node, "a sequence");
        out.clear();
        for (const auto& item : node.items) {
            typename T::value_type v{};
            decode(item, v, ctx);
            out.insert(std::move(v));
        }
    } else if constexpr (is_string_map<T>::value) {
        if (node.kind != K::Object) fail_invalid_type(node, "a map");
        out.clear();
        for (const auto& [key, value] : node.members) {
            typename T::mapped_type v{};
            decode(value, v, ctx);
            out.insert_or_assign(key, std::move(v));
        }
    } else if constexpr (is_pair<T>::value) {
        if (node.kind != K::Array) fail_invalid_type(node, "a tuple of size 2");
        if (node.items.size() < 1) fail_invalid_length(node, 0, "a tuple of size 2");
        decode(node.items[0], out.first, ctx);
        if (node.items.size() < 2) fail_invalid_length(node, 1, "a tuple of size 2");
        decode(node.items[1], out.second, ctx);
        if (node.items.size() > 2) fail_too_long_array(node, 2, ctx);
    } else if constexpr (is_json_value<T>) {
        node_to_value(node, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this type");
    }
}

template <class T>
void encode(Writer& w, const T& value) {
    if constexpr (Record<T>) {
        encode_record(w, value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        w.string_value(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.bool_value(value);
    } else if constexpr (std::is_same_v<T, float>) {
        w.float_value(value);
    } else if constexpr (std::is_same_v<T, double>) {
        w.double_value(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        w.uint_value(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.int_value(value);
    } else if constexpr (is_optional<T>::value) {
        if (value) encode(w, *value);
        else w.null_value();
    } else if constexpr (is_vector<T>::value || is_set<T>::value) {
        w.begin_array();
        for (const auto& item : value) encode(w, item);
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        // std::map keeps its keys in ascending byte order already.
        w.begin_object();
        for (const auto& [k, v] : value) {
            w.key(k);
            encode(w, v);
        }
        w.end_object();
    } else if constexpr (is_pair<T>::value) {
        w.begin_array();
        encode(w, value.first);
        encode(w, value.second);
        w.end_array();
    } else if constexpr (is_json_value<T> || std::is_same_v<T, nlohmann::ordered_json>) {
        w.json_value(value);
    } else {
        static_assert(sizeof(T) == 0, "no JSON mapping for this type");
    }
}

template <Record R>
void decode_record(const Node& node, R& out, const DecodeContext& ctx) {
    const auto& table = record_table(static_cast<const R*>(nullptr));
    const auto& fields = table.fields;
    out = R{};
    if (node.kind == Node::Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t m = 0; m < node.members.size(); ++m) {
            const auto& [key, value] = node.members[m];
            std::size_t index = fields.size();
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (fields[f].key == key) {
                    index = f;
                    break;
                }
            }
            if (index == fields.size()) continue;  // unknown keys are skipped whole
            if (seen[index] && ctx.from_text) {
                fail("duplicate field `" + key + "`", m < node.key_ends.size() ? node.key_ends[m] : no_offset);
            }
            seen[index] = true;
            fields[index].read(out, value, ctx);
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (!seen[f] && fields[f].absent == Absent::Required)
                fail("missing field `" + std::string(fields[f].key) + "`", node.end);
        }
        return;
    }
    if (node.kind == Node::Kind::Array && !table.objects_only) {
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f < node.items.size()) {
                fields[f].read(out, node.items[f], ctx);
                continue;
            }
            const auto absent = fields[f].absent;
            if (absent == Absent::Defaulted || absent == Absent::OptionalDefaulted) continue;
            fail_invalid_length(node, node.items.size(),
                                "struct " + std::string(table.name) + " with " + std::to_string(fields.size()) +
                                    (fields.size() == 1 ? " element" : " elements"));
        }
        if (node.items.size() > fields.size()) fail_too_long_array(node, fields.size(), ctx);
        return;
    }
    fail_invalid_type(node, "struct " + std::string(table.name));
}

template <Record R>
void encode_record(Writer& w, const R& value) {
    const auto& table = record_table(static_cast<const R*>(nullptr));
    w.begin_object();
    for (const auto& field : table.fields) {
        if (field.written == Written::WriteNever) continue;
        if (field.written != Written::WriteAlways && field.omitted(value, field.written)) continue;
        w.key(field.key);
        field.write(w, value);
    }
    w.end_object();
}

// Builds one field descriptor from a member pointer.
template <auto Member>
struct member_traits;
template <class R, class T, T R::*M>
struct member_traits<M> {
    using record = R;
    using type = T;
};

template <auto Member>
FieldDesc<typename member_traits<Member>::record> field(std::string_view key, Absent absent,
                                                        Written written = Written::WriteAlways) {
    using R = typename member_traits<Member>::record;
    using T = typename member_traits<Member>::type;
    FieldDesc<R> d;
    d.key = key;
    d.absent = absent;
    d.written = written;
    d.read = [](R& r, const Node& n, const DecodeContext& ctx) { decode(n, r.*Member, ctx); };
    d.write = [](Writer& w, const R& r) { encode(w, r.*Member); };
    d.omitted = [](const R& r, Written how) -> bool {
        const T& v = r.*Member;
        switch (how) {
        case Written::OmitWhenNone:
            if constexpr (is_optional<T>::value) return !v.has_value();
            else return false;
        case Written::OmitWhenEmpty:
            if constexpr (requires { v.empty(); }) return v.empty();
            else if constexpr (is_optional<T>::value) return !v.has_value();
            else return false;
        case Written::OmitWhenFalse:
            if constexpr (std::is_same_v<T, bool>) return !v;
            else return false;
        default: return false;
        }
    };
    return d;
}

// ---------------------------------------------------------------------------------------------
// The public interface.

std::string finish_error(const DecodeError& error, std::string_view text);

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    std::size_t consumed = 0;
    auto tree = parse_text(text, consumed);
    if (!tree) return std::unexpected(finish_error(tree.error(), text));
    T out{};
    try {
        decode(*tree, out, DecodeContext{true});
    } catch (const DecodeError& e) {
        return std::unexpected(finish_error(e, text));
    }
    if (auto trailing = check_trailing(text, consumed); !trailing)
        return std::unexpected(finish_error(trailing.error(), text));
    return out;
}

template <class T>
std::expected<T, std::string> from_node(const Node& node) {
    T out{};
    try {
        decode(node, out, DecodeContext{false});
    } catch (const DecodeError& e) {
        return std::unexpected(e.message);
    }
    return out;
}

// From an already-parsed value, such as a command argument: no positions, later keys win.
template <class T>
std::expected<T, std::string> from_value(const nlohmann::json& value) {
    return from_node<T>(node_from_value(value));
}

template <class T>
std::string to_compact(const T& value) {
    Writer w(false);
    encode(w, value);
    return w.take();
}

template <class T>
std::string to_pretty(const T& value) {
    Writer w(true);
    encode(w, value);
    return w.take();
}

nlohmann::json parse_written(const std::string& compact);

// The record as an in-memory JSON value: its object keys end up in ascending byte order.
template <class T, class Json = nlohmann::json>
Json to_value(const T& value) {
    return parse_written(to_compact(value));
}

}  // namespace vantorel::json

// In a header, beside the record type (same namespace as the type).
#define VANTOREL_RECORD(Type) const ::vantorel::json::RecordTable<Type>& record_table(const Type*)

// In a .cpp file, in the record's namespace:
//   VANTOREL_RECORD_TABLE(Type,
//       VANTOREL_FIELD(member, "member", Required),
//       VANTOREL_FIELD(other_thing, "otherThing", Defaulted, OmitWhenEmpty))
#define VANTOREL_RECORD_TABLE(Type, ...)                                                          \
    const ::vantorel::json::RecordTable<Type>& record_table(const Type*) {                        \
        using Self [[maybe_unused]] = Type;                                                       \
        using enum ::vantorel::json::Absent;                                                      \
        using enum ::vantorel::json::Written;                                                     \
        static const ::vantorel::json::RecordTable<Type> table{#Type, {__VA_ARGS__}};             \
        return table;                                                                             \
    }

// The same for a record that is read only from a JSON object (a state file whose whole text must
// be one object).
#define VANTOREL_OBJECT_RECORD_TABLE(Type, ...)                                                   \
    const ::vantorel::json::RecordTable<Type>& record_table(const Type*) {                        \
        using Self [[maybe_unused]] = Type;                                                       \
        using enum ::vantorel::json::Absent;                                                      \
        using enum ::vantorel::json::Written;                                                     \
        static const ::vantorel::json::RecordTable<Type> table{#Type, {__VA_ARGS__}, true};       \
        return table;                                                                             \
    }

#define VANTOREL_FIELD(member, key, ...) ::vantorel::json::field<&Self::member>(key, __VA_ARGS__)
