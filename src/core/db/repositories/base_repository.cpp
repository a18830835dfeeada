// What the stores share: records, timestamps, search patterns, failure lines.
#include "core/db/repositories/base_repository.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <ctime>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "utils/log.h"

namespace quorvane::core::db {

DbRef& DbRef::operator=(Database* db) {
  ptr_.store(db);
  if (follow_) follow_(db);
  return *this;
}

namespace store {

namespace {

// The clock behind now_timestamp; replaced only by tests, before any store runs.
std::mutex& clock_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::function<std::chrono::system_clock::time_point()>& clock_function() {
  static auto* clock = new std::function<std::chrono::system_clock::time_point()>;
  return *clock;
}

// Code point at `i` of UTF-8 text and its length; a malformed byte reads as itself.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {c, 1};
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 0x2) return {c, 1};
    cp = (cp << 6) | (d & 0x3f);
  }
  return {cp, len};
}

// White space as Python's str.isspace() knows it.
bool is_python_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x20) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

Json to_json(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Integer: return value.as_int();
    case Value::Type::Real: return value.as_real();
    case Value::Type::Text: return value.as_text();
    case Value::Type::Blob: return Json::binary(value.as_blob());
  }
  return nullptr;
}

Json to_record(const Row& row) {
  Json record = Json::object();
  for (const auto& [name, value] : row.items()) record[name] = to_json(value);
  return record;
}

bool has_bytes(const Value& value) {
  auto bytes = value.opt_bytes();
  return bytes && !bytes->empty();
}

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  std::time_t seconds = system_clock::to_time_t(when - microseconds(micros));
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  std::string text(buffer, n);
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
    text += buffer;
  }
  return text;
}

std::string now_timestamp() {
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    std::lock_guard guard(clock_mutex());
    clock = clock_function();
  }
  return format_timestamp(clock ? clock() : std::chrono::system_clock::now());
}

void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard guard(clock_mutex());
  clock_function() = std::move(clock);
}

std::string_view strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, len] = next_code_point(text, begin);
    if (!is_python_space(cp)) break;
    begin += len;
  }
  std::size_t end = begin;  // one past the last non-space code point
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, len] = next_code_point(text, i);
    i += len;
    if (!is_python_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::string lower_text(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::string upper_text(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

std::optional<std::string> text_form(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

std::optional<std::string> search_pattern(const Json& search) {
  // An empty text, zero, false, an empty list or map: no search, as the page's falsy values.
  if (search.is_null() || (search.is_string() && search.get_ref<const std::string&>().empty()) ||
      (search.is_boolean() && !search.get<bool>()) || (search.is_number() && search.get<double>() == 0) ||
      (search.is_structured() && search.empty()))
    return std::nullopt;
  auto text = text_form(search);
  if (!text || strip(*text).empty()) return std::nullopt;
  std::string pattern = "%";
  pattern += lower_text(*text);
  pattern += '%';
  return pattern;
}

std::unique_lock<std::recursive_mutex> lock_for_update(Database& db) {
  (void)db.get_connection();
  return db.lock_statements();
}

void log_failure(spdlog::logger& logger, std::string_view doing, std::string_view where, const std::exception& e) {
  logger.error("Error {}: {}", doing, utils::log_safe(e.what()));
  detail::log_trace(logger, where, e);
}

}  // namespace store
}  // namespace quorvane::core::db
