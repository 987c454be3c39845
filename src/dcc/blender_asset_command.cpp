/*
 * Turns an asset command as sent into one that names a single existing local file. Preparation
 * works on a copy: the library record may replace the datablock kind, the text fields are checked,
 * then one path is chosen, made canonical and written back to the field it came from. The path
 * policy is built from that same canonical path, so command and policy agree. The overload without
 * a look-up uses the installed one, which a mutex guards because it can be replaced at run time.
 */
#include "dcc/blender_asset_command.hpp"

#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/file_utils.hpp"
#include "base/resource_kinds.hpp"

namespace vantorel::dcc {

namespace {

namespace fs = std::filesystem;

std::mutex lookup_mutex;
BridgeResourceLookup installed_lookup;

// One checked text field: the member, the label that names it in messages and its most bytes.
struct TextLimit {
    // A pointer to member, so that one loop can check fields of different names.
    std::string BridgeAssetCommand::*field;
    std::string_view label;
    std::size_t most_bytes;
};

// The order decides which message is given when several fields fail.
constexpr std::array<TextLimit, 11> text_limits{{
    {&BridgeAssetCommand::resource_id, "资源 ID", 512},
    {&BridgeAssetCommand::title, "资源名称", 1024},
    {&BridgeAssetCommand::category, "资源分类", 256},
    {&BridgeAssetCommand::file_type, "文件类型", 128},
    {&BridgeAssetCommand::asset_type, "资源类型", 128},
    {&BridgeAssetCommand::file_path, "文件路径", 32768},
    {&BridgeAssetCommand::blend_path, "Blend 路径", 32768},
    {&BridgeAssetCommand::material_x_path, "MaterialX 路径", 32768},
    {&BridgeAssetCommand::metadata_path, "元数据路径", 32768},
    {&BridgeAssetCommand::asset_directory, "资源目录", 32768},
    {&BridgeAssetCommand::datablock, "数据块名称", 1024},
}};

// The datablock kind a scan's asset kind stands for: only the two kinds Blender links whole.
std::string datablock_kind_of(std::string_view asset_kind) {
    if (asset_kind == "collections") return "collection";
    if (asset_kind == "objects") return "object";
    return "";
}

// Upper case counts too: "A.BLEND" matches. A file named just ".blend" has no extension for
// std::filesystem and does not.
bool has_blend_extension(std::string_view path) {
    return base::ascii_lowercase(fs::path(path).extension().string()) == ".blend";
}

enum class Chosen { blend, material_x, file };

}  // namespace

void set_bridge_resource_lookup(BridgeResourceLookup lookup) {
    std::lock_guard lock(lookup_mutex);
    installed_lookup = std::move(lookup);
}

std::expected<PreparedBridgeAsset, std::string> prepare_bridge_asset_command(const BridgeAssetCommand& command,
                                                                            const BridgeResourceLookup& lookup) {
    PreparedBridgeAsset prepared{command, {}};
    BridgeAssetCommand& out = prepared.command;

    // A failed look-up is no reason to refuse: the command then goes as it was sent.
    if (lookup) {
        // The record wins over the kind sent: a record of kind "materials" empties a sent
        // "object".
        if (const auto record = lookup(command.resource_id); record && record->blender_asset)
            out.datablock_kind = datablock_kind_of(record->blender_asset->kind);
    }
    if (!out.datablock_kind.empty() && out.datablock_kind != "collection" && out.datablock_kind != "object")
        return std::unexpected("模型资产类型无效。");

    for (const auto& limit : text_limits) {
        const std::string& text = out.*limit.field;
        // The limit itself passes: a resource id of 512 bytes is accepted, one of 513 refused.
        if (text.find('\0') != std::string::npos || text.size() > limit.most_bytes)
            return std::unexpected(std::string(limit.label) + "无效。");
    }

    const std::string kind = base::normalize_resource_kind(out.asset_type, "");
    const std::string blend_path(base::trim_unicode_whitespace(out.blend_path));
    const std::string material_x_path(base::trim_unicode_whitespace(out.material_x_path));
    const std::string file_path(base::trim_unicode_whitespace(out.file_path));
    Chosen chosen = Chosen::file;
    std::string path;
    // For a material, blend path "a.zip" with MaterialX path "b.mtlx" picks the latter; with no
    // MaterialX path, "a.zip" is taken after all by the third branch. Other kinds never choose
    // MaterialX.
    if (kind == "material" && has_blend_extension(blend_path)) {
        chosen = Chosen::blend;
        path = blend_path;
    } else if (kind == "material" && !material_x_path.empty()) {
        chosen = Chosen::material_x;
        path = material_x_path;
    } else if (!blend_path.empty()) {
        chosen = Chosen::blend;
        path = blend_path;
    } else {
        path = file_path;
    }
    if (path.empty()) return std::unexpected("这个资源没有可导入的本地文件");

    std::error_code error;
    // Fails for a path that does not exist, and resolves a relative one against the current
    // directory.
    const fs::path canonical = fs::canonical(fs::path(path), error);
    if (error || !fs::is_regular_file(canonical, error) || error)
        return std::unexpected("资源文件不存在或已被移动，请刷新本地资源。");
    const fs::path parent = canonical.parent_path();
    if (parent.empty() || parent == canonical) return std::unexpected("资源文件路径无效。");

    const std::string canonical_text = base::lossy_utf8(canonical.native());
    // The blend and MaterialX cases clear each other's field, so that the command does not name
    // two rival sources.
    switch (chosen) {
    case Chosen::blend:
        out.blend_path = canonical_text;
        out.material_x_path.clear();
        break;
    case Chosen::material_x:
        out.file_path = canonical_text;
        out.material_x_path = canonical_text;
        out.blend_path.clear();
        break;
    case Chosen::file:
        out.file_path = canonical_text;
        break;
    }
    prepared.path_policy = {canonical_text, base::lossy_utf8(parent.native())};
    return prepared;
}

std::expected<PreparedBridgeAsset, std::string> prepare_bridge_asset_command(const BridgeAssetCommand& command) {
    BridgeResourceLookup lookup;
    {
        // Copied under the lock and called after its release, so a slow look-up does not hold up
        // set_bridge_resource_lookup.
        std::lock_guard lock(lookup_mutex);
        lookup = installed_lookup;
    }
    return prepare_bridge_asset_command(command, lookup);
}

}  // namespace vantorel::dcc
