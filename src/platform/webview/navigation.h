// Where the window may go: only its own entry page stays in the window; a link to the web
// or to mail leaves for the default browser; everything else is refused.
#pragma once

#include <optional>
#include <string>

namespace quorvane::platform::webview {

enum class NavigationVerdict {
  kAllow,           // load in the window
  kOpenExternally,  // refuse here, hand to the default browser
  kRefuse,          // refuse silently
};

// `entry_uri` is the file URI of the entry page (none for an inline page). `link_or_new_window`
// tells a clicked link or a request for a new window from a script's own navigation.
NavigationVerdict decide_navigation(const std::string& target_uri, const std::optional<std::string>& entry_uri,
                                    bool link_or_new_window);

// True when both URIs name the same document: query and fragment are ignored and
// percent-escapes are compared decoded (WebKit and GLib escape differently).
bool same_document(const std::string& a, const std::string& b);

// True for the schemes the default browser may receive: http, https, mailto.
bool is_external_scheme(const std::string& uri);

}  // namespace quorvane::platform::webview
