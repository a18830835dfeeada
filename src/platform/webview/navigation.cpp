// The window's navigation rules.
#include "platform/webview/navigation.h"

#include <algorithm>
#include <cctype>

#include "utils/hex.h"

namespace quorvane::platform::webview {

namespace {

// Sorts an address the window is asked to load into one of three verdicts, with refusal as the
// fallback. Schemes are compared in lower case, and a file address must also match the entry page
// once both are decoded. An address without a colon has an empty scheme and ends up refused.
std::string lower_scheme(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = uri.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
}

std::string decoded_document(const std::string& uri) {
  std::string doc = uri.substr(0, uri.find_first_of("?#"));
  std::string scheme = lower_scheme(doc);
  if (!scheme.empty()) doc.erase(0, scheme.size());
  return scheme + utils::hex::percent_decode(doc);
}

}  // namespace

bool same_document(const std::string& a, const std::string& b) { return decoded_document(a) == decoded_document(b); }

bool is_external_scheme(const std::string& uri) {
  auto scheme = lower_scheme(uri);
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

NavigationVerdict decide_navigation(const std::string& target_uri, const std::optional<std::string>& entry_uri,
                                    bool link_or_new_window) {
  if (entry_uri && lower_scheme(target_uri) == "file" && same_document(target_uri, *entry_uri)) {
    return NavigationVerdict::kAllow;
  }
  // Blank frames carry no content of their own; an inline page loads as about:blank.
  if (target_uri == "about:blank" || target_uri == "about:srcdoc") return NavigationVerdict::kAllow;
  // A script's own navigation to an https address fails the first test and is refused, so a page
  // cannot open the browser that way.
  if (link_or_new_window && is_external_scheme(target_uri)) return NavigationVerdict::kOpenExternally;
  return NavigationVerdict::kRefuse;
}

}  // namespace quorvane::platform::webview
