// What the page methods need of the desktop: native file dialogs over the window, and
// the launchers of folders and links. The program wires in the real ones; tests give fakes.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/json.h"

namespace quorvane::api {

enum class DialogKind { open_file, choose_folder, save_file };

// One dialog as a page method asks for it.
struct DialogRequest {
  DialogKind kind = DialogKind::open_file;
  std::string title;
  // The filter list as the page sent it (pairs of a description and a pattern), or the
  // method's default; null: the dialog gets no filter option at all.
  Json file_types = nullptr;
  std::optional<bool> allow_multiple;        // set by the open dialog only
  std::optional<std::string> save_filename;  // set by the save dialog only
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Shows the dialog and waits until the user closes it. Answers null after a cancel, else
  // a list of the chosen paths (a save dialog may answer one path as text). Throws
  // std::runtime_error "No active webview window for file dialog" when no window is open.
  virtual Json show(const DialogRequest& request) = 0;
};

// Stands in while no window exists: every request fails as with no window open.
class NoFileDialogs final : public FileDialogs {
 public:
  Json show(const DialogRequest&) override { throw std::runtime_error("No active webview window for file dialog"); }
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Shows a folder in the file manager; throws with the reason when it cannot.
  virtual void open_folder(const std::string& path) = 0;
  // Opens an http, https or mailto link in the default browser; throws
  // std::invalid_argument for any other link, std::runtime_error when it cannot.
  virtual void open_link(const std::string& uri) = 0;
};

// The desktop's default handlers, through GIO.
std::shared_ptr<Launcher> desktop_launcher();

}  // namespace quorvane::api
