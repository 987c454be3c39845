#include "platform/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/clipboard_text.hpp"
#include "platform/gtk/gtk_window.hpp"
#include "platform/gtk/main_thread.hpp"

namespace vantorel::platform::gtk {

namespace {

// Owns a chooser for the length of one run.
struct Chooser {
    GtkFileChooserNative* dialog;
    Chooser(GtkWindow* owner, const std::string& title, GtkFileChooserAction action)
        : dialog(gtk_file_chooser_native_new(title.c_str(), owner, action, nullptr, nullptr)) {
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    }
    ~Chooser() {
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
        g_object_unref(dialog);
    }
    Chooser(const Chooser&) = delete;
    Chooser& operator=(const Chooser&) = delete;

    GtkFileChooser* chooser() const { return GTK_FILE_CHOOSER(dialog); }
    bool run() const { return gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT; }
    // The chosen paths in the chooser's order.
    std::vector<std::string> filenames() const {
        std::vector<std::string> paths;
        GSList* names = gtk_file_chooser_get_filenames(chooser());
        for (GSList* item = names; item != nullptr; item = item->next) paths.emplace_back(static_cast<const char*>(item->data));
        g_slist_free_full(names, g_free);
        return paths;
    }
};

}  // namespace

ShellResult<std::optional<std::string>> run_folder_chooser(GtkWindow* owner, const std::string& title) {
    Chooser chooser(owner, title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    if (!chooser.run()) return std::optional<std::string>{};
    gchar* name = gtk_file_chooser_get_filename(chooser.chooser());
    // A choice outside the local file system has no file name.
    if (name == nullptr) return std::unexpected(std::string("无法读取所选文件夹路径。"));
    std::string path(name);
    g_free(name);
    return std::optional<std::string>(std::move(path));
}

std::vector<std::string> run_files_chooser(GtkWindow* owner, const std::string& title,
                                           const std::vector<FileFilter>& filters, bool multiple) {
    Chooser chooser(owner, title, GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_set_select_multiple(chooser.chooser(), multiple ? TRUE : FALSE);
    for (const auto& filter : filters) {
        GtkFileFilter* entry = gtk_file_filter_new();
        gtk_file_filter_set_name(entry, filter.name.c_str());
        // GTK compares patterns exactly; the filter's patterns ignore letter case.
        for (const auto& pattern : filter.patterns)
            gtk_file_filter_add_pattern(entry, case_insensitive_pattern(pattern).c_str());
        // The chooser takes the floating reference.
        gtk_file_chooser_add_filter(chooser.chooser(), entry);
    }
    return chooser.run() ? chooser.filenames() : std::vector<std::string>{};
}

ShellResult<std::optional<std::string>> run_save_chooser(GtkWindow* owner, const SaveFileRequest& request) {
    Chooser chooser(owner, request.title, GTK_FILE_CHOOSER_ACTION_SAVE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser.chooser(), request.confirm_overwrite ? TRUE : FALSE);
    for (const auto& filter : request.filters) {
        GtkFileFilter* entry = gtk_file_filter_new();
        gtk_file_filter_set_name(entry, filter.name.c_str());
        for (const auto& pattern : filter.patterns) gtk_file_filter_add_pattern(entry, pattern.c_str());
        // The chooser takes the floating reference.
        gtk_file_chooser_add_filter(chooser.chooser(), entry);
    }
    if (!request.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser.chooser(), request.proposed_name.c_str());
    if (!chooser.run()) return std::optional<std::string>{};
    gchar* name = gtk_file_chooser_get_filename(chooser.chooser());
    if (name == nullptr) return std::unexpected(std::string("无法读取所选文件路径。"));
    std::string path(name);
    g_free(name);
    // A name typed without an extension gets the default one, as the dialog proposed it.
    const auto slash = path.rfind('/');
    const auto base = path.substr(slash == std::string::npos ? 0 : slash + 1);
    const auto dot = base.rfind('.');
    if (!request.default_extension.empty() && (dot == std::string::npos || dot == 0))
        path += "." + request.default_extension;
    return std::optional<std::string>(std::move(path));
}

ClipboardContent read_clipboard_content() {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    ClipboardContent content;
    content.has_text = gtk_clipboard_wait_is_text_available(clipboard) != FALSE;
    if (!content.has_text) return content;

    // The bytes as sent, so that text that is not valid UTF-8 reaches the reader's rules.
    if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern_static_string("UTF8_STRING"))) {
        const gint length = gtk_selection_data_get_length(data);
        const guchar* bytes = gtk_selection_data_get_data(data);
        if (length >= 0) content.text.emplace(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        gtk_selection_data_free(data);
        if (content.text) return content;
    }
    // Another text form (STRING, COMPOUND_TEXT, text/plain), converted by GTK.
    if (gchar* text = gtk_clipboard_wait_for_text(clipboard)) {
        content.text.emplace(text);
        g_free(text);
    }
    return content;
}

std::function<GtkWindow*()> shell_window_by_label(const AppHandle& app, std::string_view label) {
    return [window = std::dynamic_pointer_cast<GtkShellWindow>(app.get_window(label))]() -> GtkWindow* {
        return window ? window->gtk_window() : nullptr;
    };
}

ShellResult<std::optional<std::string>> pick_folder(MainThread& main, std::function<GtkWindow*()> owner,
                                                    std::string title) {
    return main.call<std::optional<std::string>>(
        [owner = std::move(owner), title = std::move(title)] { return run_folder_chooser(owner ? owner() : nullptr, title); });
}

PickerResult<std::vector<std::string>> pick_files(MainThread& main, std::function<GtkWindow*()> owner,
                                                  std::string title, std::vector<FileFilter> filters, bool multiple) {
    auto picked = main.call<std::vector<std::string>>(
        [owner = std::move(owner), title = std::move(title), filters = std::move(filters), multiple] {
            return ShellResult<std::vector<std::string>>(
                run_files_chooser(owner ? owner() : nullptr, title, filters, multiple));
        });
    if (!picked) return std::unexpected(PickerFailure{picker_unavailable_code, std::move(picked.error())});
    return std::move(*picked);
}

namespace {

constexpr const char* dialog_seam_variable = "VANTOREL_DIALOG_SEAM";

std::vector<std::string> run_import_chooser(GtkWindow* owner, const std::string& title, bool folders) {
    Chooser chooser(owner, title, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_set_select_multiple(chooser.chooser(), TRUE);
    return chooser.run() ? chooser.filenames() : std::vector<std::string>{};
}

// The seam's side of one chooser run: the request written, the answer awaited while the program runs.
PickerResult<std::vector<std::string>> answer_through_seam(const std::filesystem::path& seam, const std::string& title,
                                                           bool folders) {
    namespace fs = std::filesystem;
    const auto fail = [](std::string text) { return std::unexpected(PickerFailure{picker_unavailable_code, std::move(text)}); };
    std::error_code error;
    fs::remove(seam / "answer.json", error);
    {
        std::ofstream out(seam / "open.json.tmp", std::ios::trunc);
        out << nlohmann::json{{"title", title}, {"folders", folders}}.dump();
        if (!out) return fail("the dialog seam cannot be written");
    }
    fs::rename(seam / "open.json.tmp", seam / "open.json", error);
    if (error) return fail("the dialog seam cannot be written");
    Runtime* runtime = Runtime::current();
    const std::stop_token stop = runtime != nullptr ? runtime->stop_token() : std::stop_token{};
    while (!fs::exists(seam / "answer.json", error)) {
        if (!wait_unless_stopped(stop, std::chrono::milliseconds(20))) return std::vector<std::string>{};
    }
    std::ifstream in(seam / "answer.json");
    const auto answer = nlohmann::json::parse(in, nullptr, false);
    in.close();
    fs::remove(seam / "answer.json", error);
    fs::remove(seam / "open.json", error);
    std::vector<std::string> paths;
    if (!answer.is_array()) return paths;
    for (const auto& path : answer)
        if (path.is_string()) paths.push_back(path.get<std::string>());
    return paths;
}

}  // namespace

PickerResult<std::vector<std::string>> pick_import_paths(MainThread& main, std::function<GtkWindow*()> owner,
                                                         std::string title, bool folders) {
    if (const char* seam = std::getenv(dialog_seam_variable); seam != nullptr && *seam != '\0')
        return answer_through_seam(seam, title, folders);
    auto picked = main.call<std::vector<std::string>>([owner = std::move(owner), title = std::move(title), folders] {
        return ShellResult<std::vector<std::string>>(run_import_chooser(owner ? owner() : nullptr, title, folders));
    });
    if (!picked) return std::unexpected(PickerFailure{picker_unavailable_code, std::move(picked.error())});
    return std::move(*picked);
}

ShellResult<std::optional<std::string>> pick_save_file(MainThread& main, std::function<GtkWindow*()> owner,
                                                       SaveFileRequest request) {
    return main.call<std::optional<std::string>>([owner = std::move(owner), request = std::move(request)] {
        return run_save_chooser(owner ? owner() : nullptr, request);
    });
}

ShellResult<std::unique_ptr<ClipboardSession>> open_clipboard(MainThread& main) {
    auto content = main.call<ClipboardContent>([] { return ShellResult<ClipboardContent>(read_clipboard_content()); });
    if (!content) return std::unexpected(content.error());
    return std::unique_ptr<ClipboardSession>(
        std::make_unique<ClipboardSnapshot>(content->has_text, std::move(content->text)));
}

}  // namespace vantorel::platform::gtk
