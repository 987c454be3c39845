/*
 * Reads, changes and stores the document of Blender add-on presets, and hands over files of
 * install requests. A change takes the presets lock, loads the document, applies one named action
 * to a working copy of the preset list, raises the revision and writes the whole text back. A
 * refused action or a text over the size limit returns an error before the write, so the stored
 * file stays as it was. The revision and the file signature are read without that lock.
 */
#include "dcc/blender_addon_presets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/folder_layout.hpp"
#include "base/pending_temp_file.hpp"
#include "base/temp_names.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"
#include "records/json_codec.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;
using Json = PresetDocument;

namespace {

constexpr std::string_view too_many_presets_message = "预设数量已达上限，请先删除不用的预设";
constexpr std::string_view empty_name_message = "预设名称不能为空";
constexpr std::string_view unknown_preset_message = "预设不存在";
constexpr std::string_view too_many_addons_message = "预设中的插件数量已达上限";
constexpr std::string_view unknown_action_message = "未知的预设操作";
constexpr std::string_view default_preset_name = "我的预设";

// Text caps of the request fields.
constexpr std::size_t id_cap = 60;
// The caps count code points, not bytes, so a name of 60 Chinese characters fits although it takes
// 180 bytes in UTF-8.
constexpr std::size_t name_cap = 60;
constexpr std::size_t blender_version_cap = 20;
// Adding and removing an add-on must use the same cap, or a long module name would be stored in
// one form and looked up in another.
constexpr std::size_t module_cap = 200;
constexpr std::size_t addon_name_cap = 160;
constexpr std::size_t addon_version_cap = 40;
constexpr std::size_t kind_cap = 20;
constexpr std::size_t source_id_cap = 80;

// The member `key` of an object; null for a missing member or a value that is not an object.
template <class J>
const J* member(const J& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    // The pointer leads into the object itself and is valid only until that object is changed.
    return found == value.end() ? nullptr : &*found;
}

template <class J>
std::string field(const J& object, std::string_view key, std::size_t limit) {
    return capped_trimmed_text(member(object, key), limit);
}

template <class J>
bool text_member_equals(const J& object, std::string_view key, std::string_view expected) {
    // Compares the stored text exactly, without the trimming and capping that request fields get.
    // A missing member or one that is not text equals nothing.
    const J* value = member(object, key);
    return value != nullptr && value->is_string() && value->template get_ref<const std::string&>() == expected;
}

// A non-negative integer raised by one (the largest one stays); anything else becomes 1.
std::uint64_t next_revision(const Json* old) {
    // For example 41 becomes 42, while a missing revision, -3 or the text "7" becomes 1.
    if (old != nullptr && old->is_number_unsigned()) {
        const auto value = old->get<std::uint64_t>();
        return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
    }
    // A number set in code from a plain int, such as the 0 of the default document, is held as
    // signed and is handled here: 0 becomes 1. The cast comes before the addition, so the largest
    // signed value does not overflow.
    if (old != nullptr && old->is_number_integer() && old->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(old->get<std::int64_t>()) + 1;
    return 1;
}

std::string new_preset_id(const PresetClock& clock) {
    const std::uint64_t seconds = unix_seconds_at(clock());
    const auto since_epoch = clock().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A time before the epoch counts as 0, since the cast to an unsigned type would otherwise turn
    // it into a huge number.
    const unsigned __int128 unix_nanos = nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
    return addon_preset_id(seconds, static_cast<std::uint32_t>(::getpid()), unix_nanos);
}

std::string current_default_id(const Json& document) { return field(document, "defaultPresetId", id_cap); }

using ActionResult = std::expected<void, std::string>;

ActionResult fail(std::string_view message) { return std::unexpected(std::string(message)); }

// The preset named by the payload's `presetId` in the working list.
std::expected<Json*, std::string> payload_preset(Json& presets, const nlohmann::json& payload) {
    // The returned pointer refers to an element of the working list, so the list must not grow or
    // shrink while it is in use.
    const auto index = find_preset_index(presets, field(payload, "presetId", id_cap));
    if (!index) return std::unexpected(std::string(unknown_preset_message));
    return &presets[*index];
}

ActionResult create_preset(Json& document, Json& presets, const nlohmann::json& payload, std::uint64_t now,
                           const PresetClock& clock) {
    // The limit is checked before anything is changed, so a refused creation leaves both the list
    // and the default preset alone.
    if (presets.size() >= max_blender_addon_presets) return fail(too_many_presets_message);
    std::string name = field(payload, "name", name_cap);
    if (name.empty()) name = default_preset_name;
    std::string id = new_preset_id(clock);
    Json preset = Json::object();
    preset["id"] = id;
    preset["name"] = std::move(name);
    preset["blenderVersion"] = field(payload, "blenderVersion", blender_version_cap);
    preset["addons"] = Json::array();
    preset["createdAt"] = now;
    preset["updatedAt"] = now;
    presets.push_back(std::move(preset));
    // The new preset becomes the default only when the document names none; an existing choice is
    // kept.
    if (current_default_id(document).empty()) document["defaultPresetId"] = std::move(id);
    return {};
}

// The name is checked before the preset is looked up, so an empty name is the error reported even
// for an unknown id. Names are not compared with those of other presets; the id alone tells
// presets apart.
ActionResult rename_preset(Json& presets, const nlohmann::json& payload, std::uint64_t now) {
    const std::string name = field(payload, "name", name_cap);
    if (name.empty()) return fail(empty_name_message);
    auto preset = payload_preset(presets, payload);
    if (!preset) return std::unexpected(preset.error());
    (**preset)["name"] = name;
    (**preset)["updatedAt"] = now;
    return {};
}

ActionResult delete_preset(Json& document, Json& presets, const nlohmann::json& payload, std::uint64_t now) {
    const std::string id = field(payload, "presetId", id_cap);
    const auto index = find_preset_index(presets, id);
    if (!index) return fail(unknown_preset_message);
    presets.erase(*index);
    // Deletion leaves a record of the id and the time. The list is created when the document has
    // none or holds something other than an array.
    Json& removed = document["removedPresets"];
    if (!removed.is_array()) removed = Json::array();
    Json record = Json::object();
    record["id"] = id;
    record["at"] = now;
    removed.push_back(std::move(record));
    // New records are appended, so the oldest stand at the front and are dropped first. One record
    // over the limit removes exactly one.
    if (removed.size() > max_removed_preset_records) {
        const auto excess = static_cast<std::ptrdiff_t>(removed.size() - max_removed_preset_records);
        removed.erase(removed.begin(), removed.begin() + excess);
    }
    // If the default was deleted, the first remaining preset takes its place: deleting p1 from p1,
    // p2, p3 makes p2 the default. With no preset left, or a first one without a text id, the
    // default becomes empty.
    if (current_default_id(document) == id) {
        std::string next;
        if (!presets.empty()) {
            const Json* first_id = member(presets.front(), "id");
            if (first_id != nullptr && first_id->is_string()) next = first_id->get<std::string>();
        }
        document["defaultPresetId"] = std::move(next);
    }
    return {};
}

ActionResult set_default_preset(Json& document, const Json& presets, const nlohmann::json& payload) {
    std::string id = field(payload, "presetId", id_cap);
    // The id must belong to a preset in the list, so this action cannot leave the default pointing
    // at nothing.
    if (!find_preset_index(presets, id)) return fail(unknown_preset_message);
    document["defaultPresetId"] = std::move(id);
    return {};
}

// An add-on counts as listed when its module matches or when it comes from the same plugin. An
// empty plugin id is not compared: entries are stored with an empty one when the request gives
// none, and unrelated add-ons would then pass for the same.
bool is_listed_addon(const Json& entries, std::string_view module, std::string_view plugin_id) {
    return std::ranges::any_of(entries, [&](const Json& entry) {
        if (text_member_equals(entry, "module", module)) return true;
        const Json* source = member(entry, "source");
        return !plugin_id.empty() && source != nullptr && text_member_equals(*source, "pluginId", plugin_id);
    });
}

ActionResult add_addons(Json& presets, const nlohmann::json& payload, std::uint64_t now) {
    auto preset = payload_preset(presets, payload);
    if (!preset) return std::unexpected(preset.error());
    const Json* current = member(**preset, "addons");
    // Works on a copy of the add-on list. If the limit is hit halfway through a request, the copy
    // is dropped and none of its items are added.
    Json entries = current != nullptr && current->is_array() ? *current : Json::array();
    const nlohmann::json* items = member(payload, "addons");
    if (items != nullptr && items->is_array()) {
        for (const auto& item : *items) {
            std::string module = field(item, "module", module_cap);
            if (module.empty()) continue;
            std::string plugin_id = field(item, "pluginId", source_id_cap);
            // The check runs against the growing list, so a repeat within one request is skipped
            // as well. It comes before the limit, so asking again for add-ons that a full preset
            // already has still succeeds.
            if (is_listed_addon(entries, module, plugin_id)) continue;
            if (entries.size() >= max_addons_per_preset) return fail(too_many_addons_message);
            std::string name = field(item, "name", addon_name_cap);
            if (name.empty()) name = module;
            Json entry = Json::object();
            entry["module"] = std::move(module);
            entry["name"] = std::move(name);
            entry["version"] = field(item, "version", addon_version_cap);
            // Only the exact word "extension" is kept; other values are stored as "addon".
            entry["kind"] = field(item, "kind", kind_cap) == "extension" ? "extension" : "addon";
            entry["repo"] = "";
            entry["minBlender"] = "";
            Json source = Json::object();
            source["type"] = "manager";
            source["pluginId"] = std::move(plugin_id);
            source["versionId"] = field(item, "versionId", source_id_cap);
            source["repoUrl"] = "";
            source["packageName"] = "";
            entry["source"] = std::move(source);
            entry["keymaps"] = Json::array();
            entry["addedAt"] = now;
            entry["updatedAt"] = now;
            entries.push_back(std::move(entry));
        }
    }
    (**preset)["addons"] = std::move(entries);
    (**preset)["updatedAt"] = now;
    return {};
}

// Builds a new list without the entries of that module. A module that is not in the preset is no
// error: the list keeps its entries and the update time still moves.
ActionResult remove_addon(Json& presets, const nlohmann::json& payload, std::uint64_t now) {
    auto preset = payload_preset(presets, payload);
    if (!preset) return std::unexpected(preset.error());
    const std::string module = field(payload, "module", module_cap);
    Json rest = Json::array();
    if (const Json* current = member(**preset, "addons"); current != nullptr && current->is_array())
        for (const auto& entry : *current)
            if (!text_member_equals(entry, "module", module)) rest.push_back(entry);
    (**preset)["addons"] = std::move(rest);
    (**preset)["updatedAt"] = now;
    return {};
}

// Takes the clock besides the time already read, because a new preset id needs nanoseconds and not
// only whole seconds.
ActionResult apply_action_at(Json& document, std::string_view action, const nlohmann::json& payload,
                             std::uint64_t now, const PresetClock& clock) {
    const Json* current = member(document, "presets");
    // The actions change this copy, and it goes back into the document only on success. The
    // actions that also write to the document do so after their own checks, so a failed action
    // leaves the document as it was.
    Json presets = current != nullptr && current->is_array() ? *current : Json::array();
    ActionResult result;
    if (action == "create") result = create_preset(document, presets, payload, now, clock);
    else if (action == "rename") result = rename_preset(presets, payload, now);
    else if (action == "delete") result = delete_preset(document, presets, payload, now);
    else if (action == "setDefault") result = set_default_preset(document, presets, payload);
    else if (action == "addAddons") result = add_addons(presets, payload, now);
    else if (action == "removeAddon") result = remove_addon(presets, payload, now);
    else result = fail(unknown_action_message);
    if (result) document["presets"] = std::move(presets);
    return result;
}

std::string error_text_of(const std::error_code& error) { return base::error_text(error); }

}  // namespace

fs::path blender_addon_install_requests_path(const fs::path& workspace_folder) {
    return workspace_folder / "profiles" / "blender-addon-install-requests.json";
}

fs::path blender_presets_workspace_folder() {
    return base::workspace_dir(base::manager_root_directory(), "blender");
}

// Trims first and cuts afterwards, so a cut can end in a space: "ab cd" with a limit of 3 gives
// "ab ". The cut falls between code points, not inside one.
std::string capped_trimmed_text(std::string_view text, std::size_t limit) {
    const std::string_view trimmed = platform::trim_unicode(text);
    std::size_t pos = 0;
    for (std::size_t count = 0; count < limit && pos < trimmed.size(); ++count) {
        char32_t cp = 0;
        const std::size_t length = platform::decode_utf8_at(trimmed, pos, cp);
        // A length of 0 still moves on by one byte, which keeps the loop going through bytes that
        // do not decode.
        pos += length == 0 ? 1 : length;
    }
    return std::string(trimmed.substr(0, pos));
}

// Revision 0 marks a document that has not been stored yet; the first successful change writes
// revision 1.
Json default_blender_addon_presets() {
    Json document = Json::object();
    document["version"] = 2;
    document["updatedAt"] = 0;
    document["revision"] = 0;
    document["defaultPresetId"] = "";
    document["presets"] = Json::array();
    document["removedPresets"] = Json::array();
    return document;
}

// Falls back to the default document when none can be read. Both lists are forced to be arrays, so
// a member of another type is replaced by an empty list.
Json load_blender_addon_presets(const fs::path& workspace_folder) {
    auto document = base::read_blender_addon_presets_document(blender_addon_presets_path(workspace_folder));
    if (!document) return default_blender_addon_presets();
    for (const char* key : {"presets", "removedPresets"})
        if (Json& list = (*document)[key]; !list.is_array()) list = Json::array();
    (*document)["version"] = 2;
    return std::move(*document);
}

// Gives the first preset with this id. Elements that are not objects or have no text id are passed
// over but still count in the index.
std::optional<std::size_t> find_preset_index(const Json& presets, std::string_view id) {
    if (!presets.is_array()) return std::nullopt;
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (text_member_equals(presets[i], "id", id)) return i;
    return std::nullopt;
}

PresetClock system_preset_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

// Hashes 28 bytes: 8 of seconds, 4 of the process id and 16 of nanoseconds, each lowest byte first
// whatever the machine's byte order. The result is "p_" and 16 hex digits, 18 characters in all,
// which fits the cap on ids in requests. Equal inputs give equal ids.
std::string addon_preset_id(std::uint64_t unix_seconds, std::uint32_t process_id, unsigned __int128 unix_nanoseconds) {
    std::string bytes;
    bytes.reserve(28);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((unix_seconds >> (8 * i)) & 0xff));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((process_id >> (8 * i)) & 0xff));
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(static_cast<unsigned>(unix_nanoseconds >> (8 * i)) & 0xff));
    return "p_" + base::bytes_sha256_hex(bytes).substr(0, 16);
}

// Changes only the document in memory. Raising the revision, setting the document's update time
// and writing the file are left to mutate_blender_addon_presets.
std::expected<void, std::string> apply_addon_preset_action(Json& document, std::string_view action,
                                                           const nlohmann::json& payload, const PresetClock& clock) {
    return apply_action_at(document, action, payload, unix_seconds_at(clock()), clock);
}

std::expected<Json, std::string> mutate_blender_addon_presets(const fs::path& workspace_folder, std::string_view action,
                                                              const nlohmann::json& payload, const PresetClock& clock) {
    std::error_code error;
    fs::create_directories(workspace_folder, error);
    if (error) return std::unexpected(error_text_of(error));
    // The lock guards no value, only the file, which every write replaces whole: a holder that
    // ended abnormally left the old or the new document in place, so a poisoned lock still serves.
    auto held = blender_addon_presets_lock().lock_ignoring_poison();
    // Loaded only once the lock is held, and the lock is kept until the write is done. Reading
    // earlier would let two changes start from the same document, and the later write would undo
    // the other.
    Json document = load_blender_addon_presets(workspace_folder);
    // One reading of the clock serves the preset times, the document's update time and the write,
    // so they agree with each other.
    const auto now_time = clock();
    const std::uint64_t now = unix_seconds_at(now_time);
    if (auto applied = apply_action_at(document, action, payload, now, clock); !applied)
        return std::unexpected(applied.error());
    // Reached only after the action succeeded, so a refused request does not raise the revision.
    document["revision"] = next_revision(member(document, "revision"));
    document["updatedAt"] = now;
    document["version"] = 2;
    const std::string text = json::to_pretty(document);
    // The size is measured on the finished text, since the limit applies to what would be stored.
    if (text.size() > blender_addon_presets_max_bytes) return std::unexpected(std::string(presets_too_large_message));
    if (auto written = write_blender_addon_presets(held, workspace_folder, text, now_time); !written)
        return std::unexpected(written.error());
    return document;
}

std::optional<std::uint64_t> blender_addon_presets_revision(const fs::path& workspace_folder) {
    auto bytes = base::read_file_bytes(blender_addon_presets_path(workspace_folder));
    if (!bytes || !platform::is_valid_utf8(*bytes)) return std::nullopt;
    // Parsing with exceptions turned off gives a discarded value for bad JSON. That is not an
    // object, so the lookup below finds no revision and the result is empty.
    const nlohmann::json document = nlohmann::json::parse(*bytes, nullptr, false);
    const nlohmann::json* revision = member(document, "revision");
    if (revision == nullptr) return std::nullopt;
    if (revision->is_number_unsigned()) return revision->get<std::uint64_t>();
    if (revision->is_number_integer() && revision->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(revision->get<std::int64_t>());
    return std::nullopt;
}

// Tells whether the file has changed without reading it, from its modification time in
// milliseconds and its size. A time of 1700000000 s and 123456789 ns with 2048 bytes gives
// "1700000000123:2048".
std::optional<std::string> blender_addon_presets_signature(const fs::path& workspace_folder) {
    struct stat info {};
    if (::stat(blender_addon_presets_path(workspace_folder).c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
        return std::nullopt;
    const std::int64_t millis =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return fmt::format("{}:{}", millis, static_cast<std::uint64_t>(info.st_size));
}

std::optional<nlohmann::ordered_json> take_blender_addon_install_requests(const fs::path& workspace_folder) {
    const fs::path file = blender_addon_install_requests_path(workspace_folder);
    const fs::path taken = base::numbered_temp_path(file.parent_path(), file.filename().string());
    // Renaming claims the file: of two takers only one can move it, and requests written
    // afterwards go into a new file under the old name. The temporary name lies in the same
    // folder, so this stays a plain rename.
    if (!base::rename_no_replace(file, taken)) return std::nullopt;
    auto bytes = base::read_file_bytes(taken);
    if (!bytes || !platform::is_valid_utf8(*bytes)) {
        // Not read: the requests go back under their name for a later take, unless a newer
        // file took it meanwhile.
        platform::log_failure(base::rename_no_replace(taken, file), "[addon-presets] putting back {}",
                              taken.string());
        return std::nullopt;
    }
    // Removed before the text is parsed, so a file with bad JSON is dropped and not taken again on
    // each later call.
    platform::log_failure(base::remove_path_if_exists(taken), "[addon-presets] removing {}", taken.string());
    auto value = nlohmann::ordered_json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace vantorel::dcc
