// Native file dialogs over the program's window: GTK's file chooser, run on the GUI thread
// while the calling (page) thread waits for the user's choice.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::platform::webview {

enum class FileDialogKind { open_file, choose_folder, save_file };

// One filter of the chooser: a caption and the name patterns it admits ("*.xlsx").
struct FileFilter {
  std::string description;
  std::vector<std::string> patterns;  // "*.*" and "*" admit every file
};

struct FileDialogOptions {
  FileDialogKind kind = FileDialogKind::open_file;
  std::string title;
  std::vector<FileFilter> filters;            // in the order shown; empty: no filter
  bool allow_multiple = false;                // open dialogs only
  std::optional<std::string> save_filename;   // the name a save dialog proposes
};

// No window of the program is open (or its GUI loop does not run) to hold a dialog.
class NoWindowError : public std::runtime_error {
 public:
  NoWindowError() : std::runtime_error("No active webview window for file dialog") {}
};

// Shows the dialog over the first open program window and waits until the user closes it.
// Answers the chosen paths, or nullopt after a cancel. Must not be called on the GUI thread.
// Throws NoWindowError when no window is open, or when the GUI loop does not take the
// request within `gui_wait`.
std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& options,
                                                        std::chrono::milliseconds gui_wait = std::chrono::seconds(3));

// Whether a file dialog is showing (mapped on the display). Any thread; waits for the GUI
// loop at most `gui_wait` (false when it does not answer).
bool file_dialog_showing(std::chrono::milliseconds gui_wait = std::chrono::seconds(3));

// Closes every open file dialog as a cancel, the way the window's close button does.
void cancel_file_dialogs();

}  // namespace quorvane::platform::webview
