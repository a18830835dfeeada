// What every store shares: record forms, stored timestamps, search patterns and failure lines.
#include "core/db/store.h"

#include <cstdio>
#include <ctime>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core::db {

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
  return utils::text::iso_local_timestamp(when);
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

std::string_view strip(std::string_view text) { return utils::text::strip(text); }

std::optional<std::string> search_pattern(const Json& search) {
  // A false-like value (empty text, zero, false, an empty list or map) is no search.
  if (!utils::page::truthy(search)) return std::nullopt;
  const std::string text = utils::page::text_form(search);
  if (strip(text).empty()) return std::nullopt;
  std::string pattern = "%";
  for (char c : utils::text::lower(text)) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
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
