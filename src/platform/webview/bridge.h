// The script bridge apart from the web view: the script the page gets at document start,
// the message a page call sends, and the script that settles the page's Promise.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/webview/window.h"

namespace quorvane::platform::webview {

// Name of the script message channel (window.webkit.messageHandlers.<name>).
inline constexpr const char* kChannelName = "quorvane";

// How deep the arguments of one call may nest, the argument list itself being level 1.
inline constexpr std::size_t kMaxArgumentDepth = 64;
// The longest message one call may send: the largest file a content upload takes (64 MiB)
// as Base64 is 85.4 MiB, and the rest of the message is small. Parsing one costs about
// three times its size, which keeps a call inside the 512 MiB it may use.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{96} << 20;

// A fresh secret that only the entry page's main frame learns: a message without it is
// refused, so a frame that posts to the channel directly cannot call the host.
std::string new_bridge_token();

// The document-start script: defines window.quorvane.api.NAME(...args) -> Promise for each
// of `names`, and window.quorvane.call(name, ...args) for a name given as text. Each call
// waits in the document's own table of calls under an id of that document until the host
// evaluates settle_script for it; an answer for an id the document does not hold (a call
// of a document that has since been replaced) is dropped.
std::string bridge_script(const std::vector<std::string>& names, const std::string& token);

// One call as the page sent it.
struct PageCall {
  std::string id;    // the document's id of the call: 1 to 64 of [A-Za-z0-9_.:-]
  std::string name;
  Json args;         // always an array, nested at most kMaxArgumentDepth levels
};

// Reads a message of the channel; throws std::invalid_argument for a malformed message, a
// wrong token, a message longer than kMaxMessageBytes or arguments nested too deeply (the
// text says which, never the token). Length and depth are checked on the raw text before
// anything is built from it.
PageCall parse_page_call(const std::string& message, const std::string& token);

// Reply texts that the page script turns into a resolved or rejected Promise.
std::string reply_value(const Json& value);
std::string reply_error(const std::string& message);

// The script that hands `reply` (a reply text) to the page's call `id`; main frame only.
std::string settle_script(const std::string& token, const std::string& id, const std::string& reply);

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
