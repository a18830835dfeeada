// GTK's native file chooser (GtkFileChooserNative) for the page's open, folder and save
// dialogs, shown over the main window from the GUI thread.
#include "platform/webview/dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/webview/window.h"

namespace quorvane::platform::webview {

namespace {

// What the waiting page thread and the GUI thread share for one dialog.
struct DialogCall {
  std::mutex mutex;
  std::condition_variable changed;
  bool abandoned = false;  // the caller stopped waiting before the GUI took the request
  bool started = false;    // the GUI thread took the request (shown, or found no window)
  bool no_window = false;  // set with started when no window was open
  bool done = false;       // the user closed the dialog; answer holds the choice
  std::optional<std::vector<std::string>> answer;
};

// A dialog on screen; lives from show to its response, on the GUI thread only.
struct OpenDialog {
  std::shared_ptr<DialogCall> call;
  GtkFileChooserNative* native;  // owned reference, released after the response
  GtkWidget* parent;             // the window it is shown over
  gulong parent_destroy_handler = 0;
};

// The main window: the first visible ordinary toplevel, in creation order.
GtkWindow* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = all; item != nullptr && found == nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    if (GTK_IS_DIALOG(window) || gtk_window_get_transient_for(window) != nullptr) continue;
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    found = window;
  }
  g_list_free(all);
  return found;
}

gboolean release_native(gpointer native) {
  g_object_unref(native);
  return G_SOURCE_REMOVE;
}

void finish(OpenDialog* open, std::optional<std::vector<std::string>> answer) {
  if (open->parent_destroy_handler != 0) g_signal_handler_disconnect(open->parent, open->parent_destroy_handler);
  {
    std::lock_guard lock(open->call->mutex);
    open->call->answer = std::move(answer);
    open->call->done = true;
  }
  open->call->changed.notify_all();
  // Released outside its own signal emission.
  g_idle_add(release_native, open->native);
  delete open;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  g_signal_handlers_disconnect_by_data(native, data);
  std::optional<std::vector<std::string>> answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    answer.emplace();
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = names; item != nullptr; item = item->next) {
      answer->emplace_back(static_cast<char*>(item->data));
      g_free(item->data);
    }
    g_slist_free(names);
  }
  finish(open, std::move(answer));
}

// The window went away under an open dialog: that is a cancel.
void on_parent_destroyed(GtkWidget*, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  open->parent_destroy_handler = 0;
  g_signal_handlers_disconnect_by_data(open->native, data);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open->native));
  finish(open, std::nullopt);
}

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::choose_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::save_file: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::open_file: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

const char* accept_label(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::choose_folder: return "_Select";
    case FileDialogKind::save_file: return "_Save";
    case FileDialogKind::open_file: break;
  }
  return "_Open";
}

// On the GUI thread: shows the dialog, or records that no window can hold it.
void show_dialog(const FileDialogOptions& options, const std::shared_ptr<DialogCall>& call) {
  {
    std::lock_guard lock(call->mutex);
    if (call->abandoned) return;
  }
  GtkWindow* parent = main_window();
  if (parent == nullptr) {
    {
      std::lock_guard lock(call->mutex);
      call->no_window = call->started = true;
    }
    call->changed.notify_all();
    return;
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(options.title.c_str(), parent, action_of(options.kind),
                                                             accept_label(options.kind), "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, options.kind == FileDialogKind::open_file && options.allow_multiple);
  for (const auto& filter : options.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.description.c_str());
    for (const auto& pattern : filter.patterns) {
      gtk_file_filter_add_pattern(gtk_filter, pattern == "*.*" ? "*" : pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // the chooser takes the floating reference
  }
  if (options.kind == FileDialogKind::save_file && options.save_filename) {
    gtk_file_chooser_set_current_name(chooser, options.save_filename->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* open = new OpenDialog{call, native, GTK_WIDGET(parent)};
  g_signal_connect(native, "response", G_CALLBACK(on_response), open);
  open->parent_destroy_handler = g_signal_connect(parent, "destroy", G_CALLBACK(on_parent_destroyed), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  {
    std::lock_guard lock(call->mutex);
    call->started = true;
  }
  call->changed.notify_all();
}

bool on_gui_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `task` on the GUI thread and waits for it at most `limit`; false when it did not run.
bool run_on_gui(const std::function<void()>& task, std::chrono::milliseconds limit) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ran = std::make_shared<bool>(false);
  dispatch([state, ran, task] {
    task();
    std::lock_guard lock(state->first);
    *ran = true;
    state->second.notify_all();
  });
  std::unique_lock lock(state->first);
  return state->second.wait_for(lock, limit, [&] { return *ran; });
}

std::vector<GtkWindow*> chooser_windows() {
  std::vector<GtkWindow*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* item = all; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data)) found.push_back(GTK_WINDOW(item->data));
  }
  g_list_free(all);
  return found;
}

}  // namespace

std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& options,
                                                        std::chrono::milliseconds gui_wait) {
  if (on_gui_thread()) throw std::logic_error("A file dialog cannot wait on the GUI thread");
  auto call = std::make_shared<DialogCall>();
  dispatch([options, call] { show_dialog(options, call); });
  std::unique_lock lock(call->mutex);
  if (!call->changed.wait_for(lock, gui_wait, [&] { return call->started; })) {
    call->abandoned = true;
    throw NoWindowError();
  }
  if (call->no_window) throw NoWindowError();
  call->changed.wait(lock, [&] { return call->done; });
  return std::move(call->answer);
}

bool file_dialog_showing(std::chrono::milliseconds gui_wait) {
  auto showing = std::make_shared<bool>(false);
  bool ran = run_on_gui(
      [showing] {
        for (GtkWindow* window : chooser_windows()) {
          if (gtk_widget_get_mapped(GTK_WIDGET(window))) *showing = true;
        }
      },
      gui_wait);
  return ran && *showing;
}

void cancel_file_dialogs() {
  dispatch([] {
    for (GtkWindow* window : chooser_windows()) gtk_window_close(window);
  });
}

}  // namespace quorvane::platform::webview
