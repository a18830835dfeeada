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
constexpr std::size_t kMaxCallIdLength = 64;

// The page's global through which host scripts settle its calls; not enumerable, not
// replaceable once the bridge script has defined it.
constexpr const char* kSettleName = "__quorvaneSettle";

// ASCII-only JSON, so the text survives any hop as a plain C string; bytes that are not
// UTF-8 become U+FFFD instead of failing the reply.
std::string dump_ascii(const Json& value) { return value.dump(-1, ' ', true, kNoThrow); }

// True when brackets outside strings nest deeper than `limit` anywhere in `text`. One pass
// with a counter: a message nested 100,000 deep must not reach a recursive parse or copy.
// Text that is not JSON is left for the parser to refuse.
bool nests_deeper_than(const std::string& text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// String values at least this long with nothing to unescape are copied out whole before
// the parse: the parser builds a string a character at a time, over a second for the tens
// of megabytes of an uploaded file.
constexpr std::size_t kLongValue = std::size_t{64} << 10;

// The message with each long plain string value replaced by a short stand-in, and the
// values in their order. A stand-in is a NUL, a random mark of this parse and the value's
// number: no text from the page can name one.
struct LongValues {
  std::string rest;
  std::vector<std::string> values;
  std::string mark;
};

// Empty `values` when the message has no long plain value (then `rest` is left empty too).
LongValues take_long_values(const std::string& message) {
  LongValues out;
  std::size_t copied = 0;  // message[0, copied) is in rest or stood in for
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '"') continue;
    const std::size_t start = i + 1;
    std::size_t k = start;
    bool plain = true;  // printable ASCII, nothing escaped
    for (; k < message.size(); ++k) {
      const auto c = static_cast<unsigned char>(message[k]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++k;
      } else if (c < 0x20 || c >= 0x80) {
        plain = false;
      }
    }
    if (k >= message.size()) break;  // unterminated: the parser refuses it
    i = k;
    if (!plain || k - start < kLongValue) continue;
    std::size_t next = k + 1;
    while (next < message.size() && (message[next] == ' ' || message[next] == '\t' || message[next] == '\n' ||
                                     message[next] == '\r'))
      ++next;
    if (next < message.size() && message[next] == ':') continue;  // a key, which stays
    if (out.mark.empty()) {
      std::array<unsigned char, 8> bytes{};
      if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
      out.mark = std::string(1, '\0') + utils::hex::encode(bytes.data(), bytes.size()) + "#";
    }
    out.rest.append(message, copied, start - copied);
    out.rest += "\\u0000" + out.mark.substr(1) + std::to_string(out.values.size());
    out.values.emplace_back(message, start, k - start);
    copied = k;
  }
  if (out.values.empty()) return {};
  out.rest.append(message, copied, std::string::npos);
  return out;
}

// Puts the long values back where their stand-ins are.
void restore_long_values(Json& value, LongValues& taken) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > taken.mark.size() && text.compare(0, taken.mark.size(), taken.mark) == 0) {
      const std::size_t index = std::stoul(text.substr(taken.mark.size()));
      if (index < taken.values.size()) value = std::move(taken.values[index]);
    }
  } else if (value.is_structured()) {
    for (auto& item : value) restore_long_values(item, taken);
  }
}

bool valid_call_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxCallIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
  });
}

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
  // script that later replaces window.webkit or JSON cannot redirect calls or answers.
  // The host never answers through the message's own reply: that would keep the web
  // view's script context alive in our hands. The reply only says whether the call was
  // taken; the answer comes as a script naming the call's id.
  return std::string(R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[)JS") +
         dump_ascii(Json(kChannelName)) + R"JS(];
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const token = )JS" + dump_ascii(Json(token)) + R"JS(;
  const names = )JS" + dump_ascii(name_list) + R"JS(;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const asError = (e) => (e instanceof Error ? e : new Error(String(e)));
  // Ids start with a random mark of this document: an answer for a call of the document
  // before a reload never settles a call of this one.
  const mark = (() => {
    const words = new Uint32Array(2);
    if (window.crypto && window.crypto.getRandomValues) window.crypto.getRandomValues(words);
    else for (let i = 0; i < words.length; i += 1) words[i] = Math.floor(Math.random() * 0x100000000);
    return Array.from(words, (w) => w.toString(16).padStart(8, '0')).join('');
  })();
  let counter = 0;
  const waiting = new Map();
  const settle = (key, id, text) => {
    if (key !== token) return;
    const entry = waiting.get(id);
    if (!entry) return;
    waiting.delete(id);
    let reply;
    try { reply = parse(text); } catch (e) { entry.reject(asError(e)); return; }
    if (reply.ok) entry.resolve(reply.value);
    else entry.reject(new Error(reply.error));
  };
  Object.defineProperty(window, )JS" + dump_ascii(Json(kSettleName)) + R"JS(, { value: settle, enumerable: false, configurable: false, writable: false });
  const send = (name, args) =>
    new Promise((resolve, reject) => {
      counter += 1;
      const id = mark + '-' + counter;
      const message = stringify({ token, id, name, args });
      waiting.set(id, { resolve, reject });
      Promise.resolve().then(() => post(message)).then(undefined, (e) => {
        if (waiting.delete(id)) reject(asError(e));
      });
    });
  const api = Object.create(null);
  for (const name of names) api[name] = (...args) => send(name, args);
  const bridge = Object.freeze({ api: Object.freeze(api), call: (name, ...args) => send(String(name), args) });
  Object.defineProperty(window, 'quorvane', { value: bridge, enumerable: true, configurable: false, writable: false });
})();
)JS";
}

PageCall parse_page_call(const std::string& message, const std::string& token) {
  // The token check needs a parse, so length and depth come first; the text says nothing
  // of the token.
  if (message.size() > kMaxMessageBytes) {
    throw std::invalid_argument("Page call message is longer than " + std::to_string(kMaxMessageBytes >> 20) + " MiB");
  }
  if (nests_deeper_than(message, kMaxArgumentDepth + 1)) {
    throw std::invalid_argument("Page call arguments are nested more than " + std::to_string(kMaxArgumentDepth) +
                                " levels deep");
  }
  LongValues taken = take_long_values(message);
  Json parsed = Json::parse(taken.values.empty() ? message : taken.rest, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw std::invalid_argument("Malformed page call");
  if (!taken.values.empty()) restore_long_values(parsed, taken);
  auto tok = parsed.find("token");
  if (tok == parsed.end() || !tok->is_string() || tok->get_ref<const std::string&>() != token) {
    throw std::invalid_argument("Page call without the bridge token");
  }
  auto id = parsed.find("id");
  auto name = parsed.find("name");
  auto args = parsed.find("args");
  if (id == parsed.end() || !id->is_string() || !valid_call_id(id->get_ref<const std::string&>()) ||
      name == parsed.end() || !name->is_string() || args == parsed.end() || !args->is_array()) {
    throw std::invalid_argument("Malformed page call");
  }
  return PageCall{id->get<std::string>(), name->get<std::string>(), std::move(*args)};
}

std::string reply_value(const Json& value) { return dump_ascii(Json{{"ok", true}, {"value", value}}); }

std::string reply_error(const std::string& message) {
  return dump_ascii(Json{{"ok", false}, {"error", message}});
}

std::string settle_script(const std::string& token, const std::string& id, const std::string& reply) {
  // The reply goes as a string literal and is parsed by the page: as an object literal a
  // "__proto__" key would set a prototype instead of a field.
  const std::string fn = std::string("window.") + kSettleName;
  return "typeof " + fn + " === 'function' && " + fn + "(" + dump_ascii(Json(token)) + ", " + dump_ascii(Json(id)) +
         ", " + dump_ascii(Json(reply)) + "); void 0;";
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
