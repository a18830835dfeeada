// Native file dialogs for the page methods.
#include "app/native_dialogs.h"

#include <sstream>

#include "platform/webview/dialogs.h"

namespace quorvane::app {

namespace {

namespace webview = platform::webview;

// Gives the non-empty pieces in their order: "*.csv; *.txt" becomes "*.csv" and "*.txt", and a
// text of separators alone gives an empty list.
std::vector<std::string> split_patterns(const std::string& text) {
  std::vector<std::string> patterns;
  std::string current;
  // The added ";" closes the last pattern, which would otherwise stay in current and be lost.
  for (char c : text + ";") {
    if (c == ';' || c == ' ' || c == '\t') {
      if (!current.empty()) patterns.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return patterns;
}

std::vector<webview::FileFilter> filters_of(const api::Json& file_types) {
  std::vector<webview::FileFilter> filters;
  // Null stands for no filters, while another value that is not a list is refused.
  if (file_types.is_null()) return filters;
  if (!file_types.is_array()) throw std::invalid_argument("File types must be a list of (description, pattern) pairs");
  for (const auto& pair : file_types) {
    // The size test has to come before pair[0] and pair[1] are read. One malformed pair refuses
    // the whole request, since the exception leaves before a dialog is shown.
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      throw std::invalid_argument("File types must be a list of (description, pattern) pairs");
    }
    filters.push_back({pair[0].get<std::string>(), split_patterns(pair[1].get<std::string>())});
  }
  return filters;
}

webview::FileDialogKind kind_of(api::DialogKind kind) {
  switch (kind) {
    case api::DialogKind::choose_folder: return webview::FileDialogKind::choose_folder;
    case api::DialogKind::save_file: return webview::FileDialogKind::save_file;
    // Leaves the switch for the return below, which also gives a value outside the enumeration the
    // open-file dialog.
    case api::DialogKind::open_file: break;
  }
  return webview::FileDialogKind::open_file;
}

class NativeFileDialogs final : public api::FileDialogs {
 public:
  api::Json show(const api::DialogRequest& request) override {
    webview::FileDialogOptions options;
    options.kind = kind_of(request.kind);
    options.title = request.title;
    options.filters = filters_of(request.file_types);
    options.allow_multiple = request.allow_multiple.value_or(false);
    options.save_filename = request.save_filename;
    auto chosen = webview::run_file_dialog(options);
    // No choice is answered as JSON null, not as an empty list. A choice is a list even when it
    // holds a single path.
    if (!chosen) return nullptr;
    api::Json paths = api::Json::array();
    for (const auto& path : *chosen) paths.push_back(path);
    return paths;
  }
};

}  // namespace

std::shared_ptr<api::FileDialogs> native_file_dialogs() { return std::make_shared<NativeFileDialogs>(); }

}  // namespace quorvane::app
