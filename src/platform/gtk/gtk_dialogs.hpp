// The desktop's dialogs and clipboard on GTK: the folder picker and the multi-select file picker
// (GtkFileChooserNative) and the text of the CLIPBOARD selection.
//
// They belong to the main thread. The run_* and read_* functions must be called there (each
// runs a nested loop until the dialog closes or the clipboard's owner answers); the others may be
// called from any thread: they carry the work to the main thread and wait for it, or run it
// inline when called on the main thread, so they never wait for themselves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"

typedef struct _GtkWindow GtkWindow;

namespace vantorel::platform::gtk {

class MainThread;

// Folder picker: select-folder mode, local files only, a typed path accepted, modal and
// transient for the owner (none: no owner). The chosen folder; none when cancelled;
// "无法读取所选文件夹路径。" when the choice has no local path.
ShellResult<std::optional<std::string>> run_folder_chooser(GtkWindow* owner, const std::string& title);

// Open-file picker, local files only, with multiple selection unless `multiple` is false: the
// chosen files' paths in the picker's order; empty when cancelled. The filters are offered as the
// file types, the first chosen at the start, each pattern in its case-insensitive form.
std::vector<std::string> run_files_chooser(GtkWindow* owner, const std::string& title,
                                           const std::vector<FileFilter>& filters = {}, bool multiple = true);
// On the main thread: a save-file chooser as the request asks; none when cancelled.
ShellResult<std::optional<std::string>> run_save_chooser(GtkWindow* owner, const SaveFileRequest& request);

struct ClipboardContent {
    bool has_text = false;            // the clipboard holds text
    std::optional<std::string> text;  // its bytes as the owner sent them; none when they could not be had
};

// The text of the CLIPBOARD selection: UTF8_STRING as its owner sent it, else GTK's conversion
// of whichever text form it offers.
ClipboardContent read_clipboard_content();

// From any thread: a function for the main thread giving the GtkWindow of the shell's window with
// this label (null when the label names none of the program's windows, or the window is gone).
std::function<GtkWindow*()> shell_window_by_label(const AppHandle& app, std::string_view label);

// From any thread. `owner` runs on the main thread and gives the window the picker belongs to.
ShellResult<std::optional<std::string>> pick_folder(MainThread& main, std::function<GtkWindow*()> owner,
                                                    std::string title);
// A failure to reach the main thread carries `picker_unavailable_code`.
PickerResult<std::vector<std::string>> pick_files(MainThread& main, std::function<GtkWindow*()> owner,
                                                  std::string title, std::vector<FileFilter> filters,
                                                  bool multiple = true);
// The import chooser: several files, or several folders when `folders` is true; empty when
// cancelled. With VANTOREL_DIALOG_SEAM naming a folder, no dialog opens: the request is written
// there as "open.json" ({"title", "folders"}) and the paths are read from the "answer.json" (a
// JSON array) that whoever drives the seam writes; both files are removed once read.
PickerResult<std::vector<std::string>> pick_import_paths(MainThread& main, std::function<GtkWindow*()> owner,
                                                         std::string title, bool folders);
ShellResult<std::optional<std::string>> pick_save_file(MainThread& main, std::function<GtkWindow*()> owner,
                                                       SaveFileRequest request);
// The clipboard's text read at once; the session holds nothing of GTK's.
ShellResult<std::unique_ptr<ClipboardSession>> open_clipboard(MainThread& main);

}  // namespace vantorel::platform::gtk
