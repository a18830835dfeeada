// The web-view-independent half of the script bridge: page script, message and reply texts.
#include "platform/webview/bridge.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "utils/hex.h"

namespace quorvane::platform::webview {

namespace {

constexpr auto kNoThrow = nlohmann::ordered_json::error_handler_t::replace;

// ASCII-only JSON, so the text survives any hop as a plain C string; bytes that are not
// UTF-8 become U+FFFD instead of failing the reply.
std::string dump_ascii(const Json& value) { return value.dump(-1, ' ', true, kNoThrow); }

struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;  // calls between PageCallScope's start and end; guarded by mutex
};

// Never destroyed: worker threads may still end while the process exits.
InFlight& in_flight() {
  static auto* instance = new InFlight();
  return *instance;
}

}  // namespace

std::string new_bridge_token() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("No random source for the script bridge");
  }
  return utils::hex::encode(bytes.data(), bytes.size());
}

std::string bridge_script(const std::vector<std::string>& names, const std::string& token) {
  Json name_list = Json::array();
  for (const auto& name : names) name_list.push_back(name);
  // Everything the page needs is captured before the page's own scripts run, so a page
  // script that later replaces window.webkit cannot redirect calls.
  return std::string(R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[)JS") +
         dump_ascii(Json(kChannelName)) + R"JS(];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = )JS" + dump_ascii(Json(token)) + R"JS(;
  const names = )JS" + dump_ascii(name_list) + R"JS(;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  const send = (name, args) =>
    new Promise((resolve) => resolve(post(JSON.stringify({ token, name, args })))).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw new Error(reply.error);
      },
      (e) => { throw asError(e); });
  const api = Object.create(null);
  for (const name of names) api[name] = (...args) => send(name, args);
  const bridge = Object.freeze({ api: Object.freeze(api), call: (name, ...args) => send(String(name), args) });
  Object.defineProperty(window, 'quorvane', { value: bridge, enumerable: true, configurable: false, writable: false });
})();
)JS";
}

PageCall parse_page_call(const std::string& message, const std::string& token) {
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw std::invalid_argument("Malformed page call");
  auto tok = parsed.find("token");
  if (tok == parsed.end() || !tok->is_string() || tok->get_ref<const std::string&>() != token) {
    throw std::invalid_argument("Page call without the bridge token");
  }
  auto name = parsed.find("name");
  auto args = parsed.find("args");
  if (name == parsed.end() || !name->is_string() || args == parsed.end() || !args->is_array()) {
    throw std::invalid_argument("Malformed page call");
  }
  return PageCall{name->get<std::string>(), *args};
}

std::string reply_value(const Json& value) { return dump_ascii(Json{{"ok", true}, {"value", value}}); }

std::string reply_error(const std::string& message) {
  return dump_ascii(Json{{"ok", false}, {"error", message}});
}

std::string answer_page_call(ScriptApi& api, const std::vector<std::string>& names, const PageCall& call) {
  if (std::find(names.begin(), names.end(), call.name) == names.end()) return reply_error(call.name);
  try {
    return reply_value(api.call(call.name, call.args));
  } catch (const std::exception& e) {
    return reply_error(e.what());
  } catch (...) {
    return reply_error("Unknown error");
  }
}

PageCallScope::PageCallScope() {
  auto& f = in_flight();
  std::lock_guard lock(f.mutex);
  ++f.count;
}

PageCallScope::~PageCallScope() {
  auto& f = in_flight();
  std::lock_guard lock(f.mutex);
  if (--f.count == 0) f.idle.notify_all();
}

std::size_t page_calls_in_flight() {
  auto& f = in_flight();
  std::lock_guard lock(f.mutex);
  return f.count;
}

bool wait_for_page_calls(std::chrono::milliseconds limit) {
  auto& f = in_flight();
  std::unique_lock lock(f.mutex);
  return f.idle.wait_for(lock, limit, [&] { return f.count == 0; });
}

}  // namespace quorvane::platform::webview
