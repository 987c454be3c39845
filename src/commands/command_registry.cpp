/*
 * Builds the registry's entries from the command table, checks body registrations against them,
 * and supplies failure texts and the argument lookup used when a call is decoded. The constructor
 * creates one bodiless entry per distinct name; the header's sync() and async() then go through
 * claim(), which returns the entry to fill or null. Mismatches do not throw: they collect in
 * `errors_`, so one run can report several.
 */
#include "commands/command_registry.hpp"

#include <fmt/format.h>

namespace vantorel::commands {

std::string placeholder_message(std::string_view command) { return fmt::format("命令 {} 尚未实现", command); }

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string state_not_managed_message(std::string_view command) {
    return fmt::format("state not managed for command `{}`", command);
}

// The pointer leads into the call's body and is valid only as long as that body. A key holding
// JSON null yields a non-null pointer, unlike a missing key; decode_json relies on this to tell
// the two apart for required arguments.
std::expected<const nlohmann::json*, std::string> find_argument(const CallContext& ctx, std::string_view key) {
    // Raw bytes fail even an optional argument, since decode_json returns this error before it
    // considers absence.
    if (std::holds_alternative<platform::RawBytes>(*ctx.body)) {
        return std::unexpected(invalid_args(
            key, ctx.command,
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", ctx.command,
                        key)));
    }
    const auto& object = std::get<nlohmann::json>(*ctx.body);
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end()) return nullptr;
    return &*it;
}

}  // namespace detail

namespace {

std::string key_list(const auto& keys) {
    if (keys.size() == 0) return "no keys";
    return fmt::format("({})", fmt::join(keys, ", "));
}

}  // namespace

CommandRegistry::CommandRegistry() : CommandRegistry(command_table()) {}

CommandRegistry::CommandRegistry(std::vector<CommandSignature> table) {
    entries_.reserve(table.size());
    for (auto& signature : table) {
        // The index is the position the entry is about to take. A duplicate adds neither an index
        // nor an entry, so positions stay aligned and the first signature wins.
        const auto [it, added] = index_.try_emplace(signature.name, entries_.size());
        if (!added) {
            errors_.push_back(fmt::format("command `{}` appears twice in the command table", signature.name));
            continue;
        }
        entries_.push_back(Entry{std::move(signature), {}, {}, false});
    }
}

CommandRegistry::Entry* CommandRegistry::claim(std::string_view name, CommandKind kind,
                                               std::initializer_list<std::string_view> keys, std::size_t json_params,
                                               bool takes_window) {
    const auto it = index_.find(name);
    if (it == index_.end()) {
        errors_.push_back(fmt::format("command `{}` is registered but is not in the command table", name));
        return nullptr;
    }
    Entry& entry = entries_[it->second];
    const auto& signature = entry.signature;
    // Remembering the count lets all the checks below run and report together; any growth makes
    // the result null, leaving an earlier body in place.
    const auto before = errors_.size();
    if (entry.has_body()) errors_.push_back(fmt::format("command `{}` is registered twice", name));
    if (signature.kind != kind) {
        errors_.push_back(fmt::format("command `{}` is {} in the command table but is registered as {}", name,
                                      kind_word(signature.kind), kind_word(kind)));
    }
    if (!std::ranges::equal(signature.keys, keys)) {
        errors_.push_back(fmt::format("command `{}` takes {} in the command table but is registered with {}", name,
                                      key_list(signature.keys), key_list(keys)));
    }
    // The binder picks keys by position: a body with two JSON parameters reads keys[0] and
    // keys[1], so a single key would be read past its end.
    if (keys.size() != json_params) {
        errors_.push_back(fmt::format("command `{}` is registered with {} keys for a body with {} JSON arguments", name,
                                      keys.size(), json_params));
    }
    if (signature.calling_window != takes_window) {
        errors_.push_back(signature.calling_window
                              ? fmt::format("command `{}` receives the calling window but its body does not take it", name)
                              : fmt::format("command `{}` does not receive the calling window but its body takes it", name));
    }
    return errors_.size() == before ? &entry : nullptr;
}

}  // namespace vantorel::commands
