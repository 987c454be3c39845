/*
 * Turns a dragged model archive into a MAXScript drop file for 3ds Max and unpacks the archive in
 * the background once the drag has begun. Script and unpacking meet through two companion files,
 * one for the scene path and one for an error text, so the drop may land before or after the
 * unpacking ends. Unpacked models stay in a cache entry that is filled under the extraction cache
 * lock and removed again when unpacking fails. A shared generation counter cancels stale work: a
 * newly prepared drag raises it, and an extraction holding an older number gives up at its next
 * check.
 */
#include "dcc/max_model_drag.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/archive_kinds.hpp"
#include "base/blocking.hpp"
#include "base/file_operations.hpp"
#include "base/file_utils.hpp"
#include "base/pending_temp_file.hpp"
#include "dcc/cache_zip_unpack.hpp"
#include "dcc/dcc_states.hpp"
#include "dcc/drag_session.hpp"
#include "dcc/drag_trace.hpp"
#include "dcc/extraction_cache.hpp"
#include "dcc/maxscript_literal.hpp"
#include "import/archives/archive_extractors.hpp"
#include "platform/failure_log.hpp"
#include "platform/unicode_text.hpp"

namespace vantorel::dcc {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* damaged_zip_prefix = "模型 ZIP 文件损坏：";
constexpr const char* unsafe_path_message = "模型 ZIP 包含不安全路径。";
constexpr const char* zip_without_scene_message = "模型 ZIP 中没有找到 .max 场景文件。";
constexpr const char* archive_without_scene_message = "模型压缩包中没有找到 .max 场景文件。";
constexpr const char* default_title = "Vantorel 模型";
// Counts characters, not bytes. 48 characters take at most 192 bytes in UTF-8, so with a dash, a
// 19-digit time and ".scene" the name comes to 218 bytes, under the usual limit of 255.
constexpr std::size_t stem_name_chars = 48;

// Guards the function behind entry_hook(), which extractions read on worker threads while another
// thread may replace it.
std::mutex entry_hook_lock;
std::function<void(std::uint64_t)>& entry_hook() {
    static std::function<void(std::uint64_t)> hook;
    return hook;
}

// A clock before 1970 is clamped to 0, since casting a negative count would turn it into a huge
// number.
std::uint64_t unix_nanos_now() {
    const auto count =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// True once the shared counter has been raised past the number this drag was given. Any difference
// counts, so the caller must pass the exact number it took.
bool generation_moved_on(std::uint64_t generation) { return drag_generation().load() != generation; }

// Serves both as the test for a cache hit and as the last step of unpacking, so the two pick the
// scene by the same rule.
std::optional<fs::path> scene_in(const fs::path& entry) {
    return base::find_first_file_with_extension(entry, "max", "asset.max");
}

// The unpacking step of a cache miss: the scene, or the message that empties the entry.
std::expected<fs::path, std::string> unpack_model(const fs::path& archive, const fs::path& entry, bool drag_mode,
                                                  std::uint64_t generation) {
    // The extension decides, not the content. A ZIP is unpacked in this process under its own
    // limits and with a check per entry; the other archive types go to an installed tool.
    if (base::lowercase_extension(archive) == "zip") {
        const CacheZipMessages messages{damaged_zip_prefix, model_zip_too_large_message, unsafe_path_message,
                                        model_zip_too_many_entries_message, model_zip_out_of_proportion_message,
                                        "模型 ZIP 解压失败："};
        // An error returned from here is how a superseded drag stops partway through a large ZIP.
        // Outside drag mode the generation is not looked at.
        const CacheZipEntryCheck before_entry = [&](std::uint64_t index) -> std::expected<void, std::string> {
            std::function<void(std::uint64_t)> hook;
            {
                // The hook is copied under the lock and called after its release, so a hook that
                // blocks, or that sets a new hook itself, cannot deadlock here.
                const std::lock_guard lock(entry_hook_lock);
                hook = entry_hook();
            }
            if (hook) hook(index);
            if (drag_mode && generation_moved_on(generation))
                return std::unexpected(std::string(library::extraction_cancelled_message));
            return {};
        };
        if (auto unpacked = unpack_zip_into_cache_entry(archive, entry, model_zip_limit, messages, before_entry);
            !unpacked)
            return std::unexpected(unpacked.error());
        // A ZIP can unpack without error and still hold no scene. That counts as a failure too, so
        // the caller removes the entry.
        if (auto scene = scene_in(entry)) return *scene;
        return std::unexpected(std::string(zip_without_scene_message));
    }
    // Left empty when the model is merely opened, so there is nothing to cancel by. In drag mode
    // the tool gets the address of the live counter, not a copy of its value, and can therefore
    // notice a newer drag while it runs.
    std::optional<library::ExtractionDrag> drag;
    if (drag_mode) drag = library::ExtractionDrag{&drag_generation(), generation};
    if (auto extracted = library::extract_archive_with_installed_tool(archive, entry, drag); !extracted)
        return std::unexpected(extracted.error());
    if (auto scene = scene_in(entry)) return *scene;
    return std::unexpected(std::string(archive_without_scene_message));
}

// The common gate of the two extract functions below: the path must be an existing file with an
// archive extension before the cache is touched.
std::expected<fs::path, std::string> checked_model_archive(const fs::path& archive, bool drag_mode,
                                                           std::uint64_t generation) {
    if (!base::is_file(archive) || !base::is_archive_extension(base::lowercase_extension(archive)))
        return std::unexpected(std::string(model_archive_message));
    return prepare_max_model_for_open(archive, drag_mode, generation);
}

// Writes a companion file whole, so that the drop script never reads half a line.
void write_companion(const fs::path& path, std::string_view text) {
    // A failed write is only logged. The script then finds no text in either companion file, and
    // its own poll limit ends the wait.
    platform::log_failure(base::write_file_atomically(path, text), "[drag] writing {}", path.string());
}

// A missing value becomes JSON null, so the key is still present in the trace line.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::uint64_t millis_since(std::chrono::steady_clock::time_point started) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

// The drop script after its globals: the helpers, the timers, the actions and the popup menu.
constexpr std::string_view drop_script_body = R"MXS(    global VantorelMaxDropScenePath = undefined
    global VantorelMaxDropPendingAction = #cancel
    global VantorelMaxDropActionTimer = undefined
    global VantorelMaxDropPollTimer = undefined
    global VantorelMaxDropPollCount = 0
    global VantorelMaxDropPollLimit = 720
    global VantorelMaxDropNotify
    global VantorelMaxDropFirstLine
    global VantorelMaxDropStopTimer
    global VantorelMaxDropCheckScene
    global VantorelMaxDropOpenScene
    global VantorelMaxDropMergeScene
    global VantorelMaxDropRunPending
    global VantorelMaxDropPollTick
    global VantorelMaxDropRunAction
    global VantorelMaxDropQueue

    fn VantorelMaxDropNotify message = (
        try (
            local text = message as string
            if VantorelMaxToolsNotify != undefined then VantorelMaxToolsNotify text else pushPrompt text
        ) catch ()
    )

    fn VantorelMaxDropFirstLine path = (
        local line = ""
        try (
            if doesFileExist path do (
                local stream = openFile path mode:"r"
                if stream != undefined do (
                    try (if not (eof stream) do line = readLine stream) catch (line = "")
                    close stream
                )
            )
        ) catch (line = "")
        if line == undefined then "" else line
    )

    fn VantorelMaxDropStopTimer which = (
        try (
            if which == #action then (
                if VantorelMaxDropActionTimer != undefined do (
                    VantorelMaxDropActionTimer.Stop()
                    VantorelMaxDropActionTimer.Dispose()
                )
            ) else (
                if VantorelMaxDropPollTimer != undefined do (
                    VantorelMaxDropPollTimer.Stop()
                    VantorelMaxDropPollTimer.Dispose()
                )
            )
        ) catch ()
        if which == #action then VantorelMaxDropActionTimer = undefined else VantorelMaxDropPollTimer = undefined
    )

    fn VantorelMaxDropCheckScene = (
        local found = false
        try (found = doesFileExist VantorelMaxDropScenePath) catch (found = false)
        if not found then (
            VantorelMaxDropNotify "模型文件不存在或已被移动。"
            false
        ) else (
            local scene = false
            try (scene = isMaxFile VantorelMaxDropScenePath) catch (scene = false)
            if not scene do VantorelMaxDropNotify "模型文件不是有效的 3ds Max 场景。"
            scene
        )
    )

    fn VantorelMaxDropOpenScene = (
        if VantorelMaxDropCheckScene() do (
            try (
                if checkForSave() do (
                    if not (loadMaxFile VantorelMaxDropScenePath useFileUnits:true quiet:false allowPrompts:true) do
                        VantorelMaxDropNotify "打开已取消或失败。"
                )
            ) catch (
                VantorelMaxDropNotify ("打开失败：" + ((getCurrentException()) as string))
            )
        )
    )

    fn VantorelMaxDropMergeScene = (
        if VantorelMaxDropCheckScene() do (
            try (
                local merged = #()
                if mergeMAXFile VantorelMaxDropScenePath #select #autoRenameDups #renameMtlDups quiet:false mergedNodes:&merged then (
                    try (select merged) catch ()
                ) else (
                    VantorelMaxDropNotify "导入已取消或失败。"
                )
            ) catch (
                VantorelMaxDropNotify ("导入失败：" + ((getCurrentException()) as string))
            )
        )
    )

    fn VantorelMaxDropRunPending = (
        case VantorelMaxDropPendingAction of (
            #open: VantorelMaxDropOpenScene()
            #merge: VantorelMaxDropMergeScene()
            default: ()
        )
    )

    fn VantorelMaxDropPollTick sender args = (
        VantorelMaxDropPollCount += 1
        local scene = VantorelMaxDropFirstLine VantorelMaxDropReadyFile
        local failure = ""
        if scene != "" then (
            VantorelMaxDropStopTimer #poll
            VantorelMaxDropScenePath = scene
            VantorelMaxDropRunPending()
        ) else (
            failure = VantorelMaxDropFirstLine VantorelMaxDropErrorFile
            if failure != "" then (
                VantorelMaxDropStopTimer #poll
                VantorelMaxDropNotify ("模型准备失败：" + failure)
            ) else if VantorelMaxDropPollCount >= VantorelMaxDropPollLimit then (
                VantorelMaxDropStopTimer #poll
                VantorelMaxDropNotify "模型准备超时，请重新拖拽。"
            ) else (
                VantorelMaxDropNotify "模型准备中，请稍候…"
            )
        )
    )

    fn VantorelMaxDropRunAction sender args = (
        VantorelMaxDropStopTimer #action
        local scene = VantorelMaxDropFirstLine VantorelMaxDropReadyFile
        local failure = ""
        if scene != "" then (
            VantorelMaxDropScenePath = scene
            VantorelMaxDropRunPending()
        ) else (
            failure = VantorelMaxDropFirstLine VantorelMaxDropErrorFile
            if failure != "" then (
                VantorelMaxDropNotify ("模型准备失败：" + failure)
            ) else (
                VantorelMaxDropStopTimer #poll
                VantorelMaxDropPollCount = 0
                try (
                    VantorelMaxDropPollTimer = dotNetObject "System.Windows.Forms.Timer"
                    VantorelMaxDropPollTimer.Interval = 500
                    dotNet.addEventHandler VantorelMaxDropPollTimer "Tick" VantorelMaxDropPollTick
                    VantorelMaxDropPollTimer.Start()
                ) catch (
                    VantorelMaxDropStopTimer #poll
                )
            )
        )
    )

    fn VantorelMaxDropQueue action = (
        VantorelMaxDropPendingAction = action
        VantorelMaxDropStopTimer #action
        try (
            VantorelMaxDropActionTimer = dotNetObject "System.Windows.Forms.Timer"
            VantorelMaxDropActionTimer.Interval = 50
            dotNet.addEventHandler VantorelMaxDropActionTimer "Tick" VantorelMaxDropRunAction
            VantorelMaxDropActionTimer.Start()
        ) catch (
            VantorelMaxDropStopTimer #action
        )
    )

    rcmenu VantorelMaxDropMenu (
        menuItem openItem "打开模型"
        menuItem mergeItem "导入场景"
        separator dropSeparator
        menuItem cancelItem "取消"
        on openItem picked do VantorelMaxDropQueue #open
        on mergeItem picked do VantorelMaxDropQueue #merge
        on cancelItem picked do ()
    )

    try (popUpMenu VantorelMaxDropMenu) catch ()
)
)MXS";

}  // namespace

// Takes the title, or else the archive's file name with its extension, or else "max-model". With a
// title of "Chair" that needs no sanitising and a time of 1700000000000000000, the stem is
// "Chair-1700000000000000000".
std::string max_model_drag_stem(std::string_view title, const fs::path& archive, std::uint64_t unix_nanos) {
    std::string name(platform::trim_unicode(title));
    if (name.empty() && archive.has_filename()) name = base::lossy_utf8(archive.filename().native());
    if (name.empty()) name = "max-model";
    // Cutting comes after sanitising, so the length is bounded whatever the clean-up did to the
    // name. The time is added after the cut and so is never cut off; it keeps two drags of the
    // same model apart.
    name = platform::first_unicode_chars(base::sanitize_file_name(name, "max-model"), stem_name_chars);
    return name + "-" + std::to_string(unix_nanos);
}

// Opens the parenthesis that the body closes, which makes the whole script one MAXScript
// expression. Paths and title come from outside and go in as string literals, so that their
// characters stay text and do not become code.
std::string max_model_drop_script(std::string_view archive, std::string_view ready_file, std::string_view error_file,
                                  std::string_view title) {
    std::string script = "(\n";
    script += "    global VantorelMaxDropArchivePath = " + maxscript_string_literal(archive) + "\n";
    script += "    global VantorelMaxDropReadyFile = " + maxscript_string_literal(ready_file) + "\n";
    script += "    global VantorelMaxDropErrorFile = " + maxscript_string_literal(error_file) + "\n";
    script += "    global VantorelMaxDropTitle = " + maxscript_string_literal(title) + "\n";
    // The body reads the globals written above. A menu pick only stores the action and starts a 50
    // ms timer, so the scene is loaded from the timer and not from within the menu handler. If
    // neither companion file has text by then, a second timer looks every 500 ms, up to 720 times,
    // which is 6 minutes. A scene path is looked for before an error text, so it wins when both
    // exist.
    script += drop_script_body;
    return script;
}

// Writes the script and nothing else. The ready and error paths are only names at this point; the
// script takes the first non-empty line it finds in either file as the outcome, so they must stay
// unwritten until the extraction has ended.
std::expected<MaxModelDragRequest, std::string> prepare_max_model_drag(std::string_view resource_path,
                                                                       std::string_view title) {
    const fs::path archive(std::string(platform::trim_unicode(resource_path)));
    std::error_code ec;
    // A quick refusal before any file is written. That the path is a file and not a folder is
    // tested later, in checked_model_archive.
    if (archive.empty() || !fs::exists(archive, ec) ||
        !base::is_archive_extension(base::lowercase_extension(archive)))
        return std::unexpected(std::string(model_archive_message));

    const fs::path folder = outbound_drag_dir("max");
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("无法创建 Max 拖拽缓存：" + base::error_text(ec));

    const std::string stem = max_model_drag_stem(title, archive, unix_nanos_now());
    // One stem for all three names ties the companion files to their script and keeps them apart
    // from those of other drags.
    MaxModelDragRequest request{folder / (stem + ".ms"), folder / (stem + ".scene"), folder / (stem + ".error")};
    const std::string_view trimmed_title = platform::trim_unicode(title);
    const std::string script =
        max_model_drop_script(base::lossy_utf8(archive.native()), base::lossy_utf8(request.ready.native()),
                              base::lossy_utf8(request.error.native()),
                              trimmed_title.empty() ? std::string_view(default_title) : trimmed_title);
    if (auto written = base::write_file_atomically(request.script, script); !written)
        return std::unexpected("无法写入 Max 拖拽脚本：" + written.error());
    return request;
}

// The background half of a drag. Nobody waits for a return value: the script learns the outcome
// only from a companion file, so failures and exceptions are written there as well as into the
// trace.
void run_model_drag_extraction(std::string_view archive, const fs::path& ready_file, const fs::path& error_file,
                               const std::optional<std::string>& trace_id, std::uint64_t generation,
                               std::chrono::steady_clock::time_point started) {
    json line{{"traceId", optional_text(trace_id)}, {"command", "start_max_resource_drag"}};
    try {
        // Trimmed in the same way as in prepare_max_model_drag, so that both halves mean the same
        // archive.
        const fs::path trimmed(std::string(platform::trim_unicode(archive)));
        const auto scene = extract_model_archive_for_drag(trimmed, generation);
        // The start time is taken before the drag is prepared, so this duration also covers the
        // preparation and the wait for a worker, not the unpacking alone.
        line["extractDurationMs"] = millis_since(started);
        if (scene) {
            const std::string text = base::lossy_utf8(scene->native());
            write_companion(ready_file, text);
            line["event"] = "extract_ready";
            line["scenePath"] = text;
        } else {
            write_companion(error_file, scene.error());
            // The error is plain text, so the counter decides how the line is labelled: any
            // failure that comes after a newer drag has begun is traced as cancelled.
            line["event"] = generation_moved_on(generation) ? "extract_cancelled" : "extract_error";
            line["error"] = scene.error();
        }
    } catch (...) {
        // An exception that left the worker unreported would keep the script polling until its
        // limit. Event and duration are set again because the throw may have come before or after
        // they were first filled in.
        const std::string cause = base::exception_cause(std::current_exception());
        write_companion(error_file, cause);
        line["event"] = "extract_error";
        line["extractDurationMs"] = millis_since(started);
        line["error"] = cause;
    }
    append_drag_trace(line);
}

// Holds the cache lock from the lookup to the trimming, so no other caller of this function sees a
// half-filled entry or trims one that is being filled. A second request for the same archive waits
// here and then finds the scene already unpacked.
std::expected<fs::path, std::string> prepare_max_model_for_open(const fs::path& archive, bool drag_mode,
                                                                std::uint64_t generation) {
    auto lock = extraction_cache_lock().lock();
    if (!lock) return std::unexpected(std::string(model_cache_busy_message));
    // Tested only once the lock is held, because the wait for it can last as long as another
    // extraction. A drag superseded meanwhile leaves without touching the cache.
    if (drag_mode && generation_moved_on(generation))
        return std::unexpected(std::string(library::extraction_cancelled_message));

    const fs::path entry = max_open_cache_dir(archive);
    // The empty error is a placeholder; one of the two branches below replaces it.
    std::expected<fs::path, std::string> answer = std::unexpected(std::string());
    // A hit needs only a scene in the entry, which is why a failed unpacking must not leave its
    // files behind.
    if (auto cached = scene_in(entry))
        answer = *cached;
    else
        answer = unpack_model(archive, entry, drag_mode, generation);

    if (answer) {
        // Runs for hits as well as for fresh entries, so a model in use keeps counting as recent.
        // The mark is set before the trimming, which is also told which entry this call is about
        // to return.
        write_last_used_marker(entry);
        trim_extraction_cache(entry.parent_path(), entry);
    } else {
        // No half-filled entry may pass for a cache hit later.
        platform::log_failure(base::remove_path_if_exists(entry), "[drag] removing {}", entry.string());
    }
    return answer;
}

// With drag mode off the generation is never compared, so the 0 has no meaning.
std::expected<fs::path, std::string> extract_model_archive_checked(const fs::path& archive) {
    return checked_model_archive(archive, false, 0);
}

// The generation must be the number this drag took from the counter; with any other the call ends
// as cancelled once it holds the cache lock.
std::expected<fs::path, std::string> extract_model_archive_for_drag(const fs::path& archive, std::uint64_t generation) {
    return checked_model_archive(archive, true, generation);
}

// An empty function removes the hook. The hook is looked up anew for each ZIP entry, so an
// extraction already under way picks up the change at its next one.
void set_model_zip_entry_hook(std::function<void(std::uint64_t index)> hook) {
    const std::lock_guard lock(entry_hook_lock);
    entry_hook() = std::move(hook);
}

// Fills in the steps of an outbound drag and leaves running them to run_outbound_drag: prepare
// writes the script, after_prepared takes a generation number and on_drag_start launches the
// extraction. That order has to hold, because the last step reads what the first two have stored.
std::expected<void, std::string> start_max_resource_drag(platform::AppHandle& app, const platform::WindowPtr& window,
                                                         const std::string& resource_path, const std::string& title,
                                                         const OutboundDragArgs& args) {
    OutboundDragCommand command;
    command.name = "start_max_resource_drag";
    command.context = "Max 模型拖拽";
    command.invoke_keys = {{"resourcePath", resource_path}};
    command.request_line = true;
    // Held in common by two closures, and empty until prepare has succeeded.
    auto request = std::make_shared<std::optional<MaxModelDragRequest>>();
    // Path and title are captured by reference, which is valid only while this call runs, so the
    // command's prepare step must not be kept beyond it.
    command.prepare = [&resource_path, &title, request]() -> std::expected<PreparedOutboundDrag, std::string> {
        auto prepared = prepare_max_model_drag(resource_path, title);
        if (!prepared) return std::unexpected(prepared.error());
        *request = *prepared;
        // Only the script is dragged; the companion paths reach 3ds Max as text inside it.
        return PreparedOutboundDrag{{prepared->script}, std::nullopt};
    };
    auto generation = std::make_shared<std::uint64_t>(0);
    command.after_prepared = [generation](const PreparedOutboundDrag&) {
        *generation = drag_generation().fetch_add(1) + 1;
    };
    // Nothing is unpacked before the drag step has found the left button still down: a drag the
    // user already let go of never starts an extraction.
    const auto started = std::chrono::steady_clock::now();
    command.on_drag_start = [&app, archive = resource_path, request, generation, trace_id = args.trace_id,
                             started]() {
        // The task may still be running when the drag has ended, so it owns copies of the path,
        // the file names and the generation instead of referring to this call's variables. The
        // request must be filled by now, since it is dereferenced without a test.
        auto extraction = [archive, files = **request, trace_id, generation = *generation, started]() {
            run_model_drag_extraction(archive, files.ready, files.error, trace_id, generation, started);
        };
        // Unpacking can take long, so it goes to a thread for blocking work and does not hold up
        // the drag itself.
        app.runtime().spawn_blocking(std::move(extraction), "Max 模型解压");
    };
    return run_outbound_drag(app, window, args, std::move(command));
}

}  // namespace vantorel::dcc
