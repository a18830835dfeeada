// Folder and link launching through GIO.
#include "platform/shell/launch.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

namespace quorvane::platform::shell {

namespace {

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

void launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    throw std::runtime_error("Cannot open " + uri + ": " + take_error(error));
  }
}

}  // namespace

void open_folder(const std::string& path) {
  // A file URI names the folder itself, whatever characters its path holds.
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  if (!uri) throw std::runtime_error("Cannot form the address of " + path);
  launch_uri(uri.get());
}

bool is_openable_link(const std::string& uri) {
  // A control character or blank inside a link is never part of a real address.
  if (std::any_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  auto colon = uri.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "mailto") return colon + 1 < uri.size();
  return (scheme == "http" || scheme == "https") && uri.compare(colon, 3, "://") == 0 && uri.size() > colon + 3;
}

void open_link(const std::string& uri) {
  if (!is_openable_link(uri)) throw std::invalid_argument("Only http, https and mailto links can be opened");
  launch_uri(uri);
}

}  // namespace quorvane::platform::shell
