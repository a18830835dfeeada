// The script bridge apart from the web view: the script the page gets at document start,
// the message a page call sends, and the reply that settles the page's Promise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/webview/window.h"

namespace quorvane::platform::webview {

// Name of the script message channel (window.webkit.messageHandlers.<name>).
inline constexpr const char* kChannelName = "quorvane";

// A fresh secret that only the entry page's main frame learns: a message without it is
// refused, so a frame that posts to the channel directly cannot call the host.
std::string new_bridge_token();

// The document-start script: defines window.quorvane.api.NAME(...args) -> Promise for each
// of `names`, and window.quorvane.call(name, ...args) for a name given as text.
std::string bridge_script(const std::vector<std::string>& names, const std::string& token);

// One call as the page sent it.
struct PageCall {
  std::string name;
  Json args;  // always an array
};

// Reads a message of the channel; throws std::invalid_argument for a malformed message or a
// wrong token (the text says which, never the token).
PageCall parse_page_call(const std::string& message, const std::string& token);

// Reply texts that the page script turns into a resolved or rejected Promise.
std::string reply_value(const Json& value);
std::string reply_error(const std::string& message);

// Runs one call against `api` on the calling thread and answers its reply text. A name
// outside `names` is refused with the name as the error text, without reaching `api`.
std::string answer_page_call(ScriptApi& api, const std::vector<std::string>& names, const PageCall& call);

// Counts page calls between the start of their worker thread and their reply.
class PageCallScope {
 public:
  PageCallScope();
  ~PageCallScope();
  PageCallScope(const PageCallScope&) = delete;
  PageCallScope& operator=(const PageCallScope&) = delete;
};

}  // namespace quorvane::platform::webview
