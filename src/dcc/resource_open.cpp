/*
 * Turns a library model path into a running 3ds Max or Blender and a small JSON answer about what
 * was opened. The 3ds Max path unpacks the archive, writes a MAXScript beside the unpacked scene
 * and starts the program on that script, while the Blender path hands the .blend file over
 * directly. A failed step returns its error text at once, so the program is started only when
 * everything it needs is in hand.
 */
#include "dcc/resource_open.hpp"

#include <system_error>

#include "base/file_io.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "dcc/blender_installations.hpp"
#include "dcc/blender_release_install.hpp"
#include "dcc/max_installations.hpp"
#include "dcc/max_model_drag.hpp"
#include "dcc/maxscript_literal.hpp"
#include "platform/process_launch.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The open script after its two values: notices, search paths, the load.
constexpr std::string_view open_script_body = R"MXS(    fn VantorelMaxNotify message = (
        try (
            local text = message as string
            if VantorelMaxToolsNotify != undefined then VantorelMaxToolsNotify text else pushPrompt text
        ) catch ()
    )
    fn VantorelAddAssetSearchPath directory = (
        if doesDirectoryExist directory do (
            try (sessionPaths.add #map directory) catch ()
            try (sessionPaths.add #xref directory) catch ()
        )
    )
    fn VantorelAddAssetSearchPaths root = (
        if not (doesDirectoryExist root) then false else (
            local pending = #(root)
            local visited = 0
            while pending.count > 0 and visited < 1024 do (
                local folder = pending[1]
                deleteItem pending 1
                visited += 1
                VantorelAddAssetSearchPath folder
                for child in (getDirectories (pathConfig.appendPath folder "*")) do append pending child
            )
            true
        )
    )
    try (
        VantorelAddAssetSearchPaths VantorelAssetRoot
        if not (loadMaxFile VantorelOpenScenePath useFileUnits:true quiet:false allowPrompts:true) do
            VantorelMaxNotify "打开模型已取消或失败。"
    ) catch (
        VantorelMaxNotify ("打开模型失败：" + ((getCurrentException()) as string))
    )
    try (setCommandPanelTaskMode #create) catch ()
)
)MXS";

// For "Blender", "4.2" and "/m/a.blend" the message reads "已使用 Blender 4.2 打开：/m/a.blend"; the
// path also stands alone under scenePath, so a caller need not cut it out of the message.
json open_answer(std::string_view program, const std::string& version, const std::string& path) {
    return json{{"message", "已使用 " + std::string(program) + " " + version + " 打开：" + path}, {"scenePath", path}};
}

}  // namespace

// The two locals come before the fixed body because the body reads them by name. The parenthesis
// opened here is closed by the last line of the body, so neither piece is a complete script alone.
std::string max_open_script(std::string_view scene_path, std::string_view asset_root) {
    std::string script = "(\n    try (setCommandPanelTaskMode #create) catch ()\n";
    // Paths go through the literal writer and are not pasted in raw, since a quote or backslash in
    // one would otherwise change how MAXScript reads the line.
    script += "    local VantorelOpenScenePath = " + maxscript_string_literal(scene_path) + "\n";
    script += "    local VantorelAssetRoot = " + maxscript_string_literal(asset_root) + "\n";
    script += open_script_body;
    return script;
}

std::expected<fs::path, std::string> write_max_open_script(const fs::path& scene) {
    const fs::path folder = scene.parent_path();
    if (folder.empty()) return std::unexpected(std::string("无法读取模型解压目录。"));
    const fs::path script = folder / open_script_file_name;
    const std::string text = max_open_script(base::lossy_utf8(scene.native()), base::lossy_utf8(folder.native()));
    if (auto written = base::write_file_atomically(script, text); !written)
        return std::unexpected("无法写入 Max 打开脚本：" + written.error());
    std::error_code ec;
    // canonical needs an existing file, so it follows the write; its absolute result does not
    // depend on the working directory of the program that receives it.
    fs::path canonical = fs::canonical(script, ec);
    if (ec) return std::unexpected("无法读取 Max 打开脚本路径：" + base::error_text(ec));
    return canonical;
}

std::expected<json, std::string> open_model_in_max(std::string_view resource_path,
                                                   const std::optional<std::string>& executable) {
    const fs::path archive(std::string(platform::trim_unicode(resource_path)));
    std::error_code ec;
    // status is called before ec is read, so an archive whose state cannot be asked gets the same
    // message as a missing one.
    if (archive.empty() || fs::status(archive, ec).type() == fs::file_type::not_found || ec)
        return std::unexpected(std::string(model_missing_message));
    auto scene = extract_model_archive_checked(archive);
    if (!scene) return std::unexpected(scene.error());
    auto script = write_max_open_script(*scene);
    if (!script) return std::unexpected(script.error());
    std::optional<std::string_view> requested;
    if (executable) requested = *executable;
    auto installation = select_3dsmax_installation(requested);
    if (!installation) return std::unexpected(installation.error());

    platform::ProcessLaunch launch;
    launch.program = std::string(platform::trim_unicode(installation->executable));
    launch.arguments = {"-U", "MAXScript", script->string()};
    if (auto started = start_and_reap_as(launch, "3ds Max 打开模型"); !started)
        return std::unexpected("无法启动 3ds Max：" + started.error());
    // The answer names the unpacked scene, not the archive that was passed in.
    return open_answer("3ds Max", installation->version, base::lossy_utf8(scene->native()));
}

std::expected<json, std::string> open_resource_in_blender(std::string_view resource_path,
                                                          const std::optional<std::string>& executable) {
    const std::string model(platform::trim_unicode(resource_path));
    if (model.empty() || !base::is_file(model)) return std::unexpected(std::string(model_missing_message));
    // The extension is compared in lower case and without its dot: Chair.BLEND passes,
    // chair.blend1 does not.
    if (base::lowercase_extension(model) != "blend")
        return std::unexpected(std::string("只有 .blend 模型可以直接使用 Blender 打开。"));
    // The view points into executable, which outlives the call below; without a value the choice
    // is left to launchable_blender.
    std::optional<std::string_view> requested;
    if (executable) requested = *executable;
    auto installation = launchable_blender(requested);
    if (!installation) return std::unexpected(installation.error());

    platform::ProcessLaunch launch;
    launch.program = std::string(platform::trim_unicode(installation->executable));
    launch.arguments = {model};
    if (auto started = start_and_reap_as(launch, "Blender 打开模型"); !started)
        return std::unexpected("无法启动 Blender：" + started.error());
    return open_answer("Blender", installation->version, model);
}

}  // namespace vantorel::dcc
