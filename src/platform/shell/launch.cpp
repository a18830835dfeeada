// Folder and link launching through GIO.
#include "platform/shell/launch.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

#include "utils/hex.h"
#include "utils/log.h"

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
    // Only logs read this; the link may be the page's and of any length.
    throw std::runtime_error("Cannot open " + utils::log_safe(uri) + ": " + take_error(error));
  }
}

// Some mail programs attach the local file a mailto link names in an "attach" or
// "attachment" field. The link is read as loosely as any of them might read it: decoded
// until nothing changes, any case, fields split at "?", "&" and ";", blanks and "+" around names.
bool names_an_attachment(const std::string& mailto_rest) {
  std::string text = mailto_rest;
  for (int round = 0; round < 8; ++round) {
    std::string next = utils::hex::percent_decode(text);
    if (next == text) break;
    text = std::move(next);
  }
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("?&;", start);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(start, end - start);
    field = field.substr(0, field.find('='));
    const auto first = field.find_first_not_of(" +\t\r\n\f\v");
    const auto last = field.find_last_not_of(" +\t\r\n\f\v");
    if (first != std::string::npos) field = field.substr(first, last - first + 1);
    if (field == "attach" || field == "attachment") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

void open_folder(const std::string& path) {
  // A file URI names the folder itself, whatever characters its path holds.
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()), g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  if (!uri) throw std::runtime_error("Cannot form the address of " + path);
  launch_uri(uri.get());
}

namespace {

// Why the link is not handed on; nullopt when it is.
std::optional<std::string> refusal(const std::string& uri) {
  static const std::string kOtherKind = "Only http, https and mailto links can be opened";
  // A control character or blank inside a link is never part of a real address.
  if (std::any_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return kOtherKind;
  auto colon = uri.find(':');
  if (colon == std::string::npos) return kOtherKind;
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "mailto") {
    if (colon + 1 >= uri.size()) return kOtherKind;
    if (names_an_attachment(uri.substr(colon + 1))) return "Mail links that attach files cannot be opened";
    return std::nullopt;
  }
  if ((scheme == "http" || scheme == "https") && uri.compare(colon, 3, "://") == 0 && uri.size() > colon + 3) {
    return std::nullopt;
  }
  return kOtherKind;
}

}  // namespace

bool is_openable_link(const std::string& uri) { return !refusal(uri); }

void open_link(const std::string& uri) {
  if (auto reason = refusal(uri)) throw std::invalid_argument(*reason);
  launch_uri(uri);
}

}  // namespace quorvane::platform::shell
