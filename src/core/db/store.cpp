// What every store shares: record forms, stored timestamps, search patterns and failure lines.
#include "core/db/store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "utils/json_size.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core::db {

namespace store {

namespace {

// The clock behind now_timestamp; replaced only by tests, before any store runs.
std::mutex& clock_mutex() {
  // Allocated on first use and never freed, so code that still asks for a timestamp during static
  // destruction finds a live mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::function<std::chrono::system_clock::time_point()>& clock_function() {
  // Starts as an empty function, which now_timestamp takes to mean the system clock.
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
    // Bytes may not be valid UTF-8, and the JSON library throws when it writes out a string that
    // is not.
    case Value::Type::Blob: return Json::binary(value.as_blob());
  }
  return nullptr;
}

Json to_record(const Row& row) {
  Json record = Json::object();
  // When two columns share a name, the later value replaces the earlier one in its place, so a
  // join selecting two "id" columns yields one.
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
    // The clock is copied under the mutex and called after its release: the mutex is not
    // recursive, so a clock that itself called set_clock would otherwise deadlock.
    clock = clock_function();
  }
  return format_timestamp(clock ? clock() : std::chrono::system_clock::now());
}

void set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard guard(clock_mutex());
  clock_function() = std::move(clock);
}

std::string_view strip(std::string_view text) { return utils::text::strip(text); }

namespace {

// No text of MAX_SEARCH_CHARACTERS characters takes more octets than this in UTF-8.
constexpr std::size_t kMaxSearchOctets = 4 * MAX_SEARCH_CHARACTERS;

// Counts code points without validating the text: "é" is the octets C3 A9, of which C3 is counted
// and A9 is not, giving 1.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xc0) != 0x80;  // every octet but UTF-8's continuations
  return count;
}

bool text_longer(std::string_view text) {
  // The size test comes first so a huge text is refused without being walked. 200 four-octet
  // characters make exactly 800 octets and pass both tests; 201 ASCII letters pass the first and
  // fail the second.
  return text.size() > kMaxSearchOctets || characters(text) > MAX_SEARCH_CHARACTERS;
}

}  // namespace

void check_search_length(const Json& search) {
  bool longer = false;
  if (search.is_string()) {
    longer = text_longer(search.get_ref<const std::string&>());
  } else if (search.is_structured()) {
    // Only a value short enough in that count is written out, to be measured exactly.
    longer = utils::json_larger_than(search, kMaxSearchOctets) || text_longer(utils::page::text_form(search));
  }
  // Numbers, booleans and null reach this point unmeasured, with `longer` still false.
  if (longer) {
    throw std::invalid_argument("The search text is longer than " + std::to_string(MAX_SEARCH_CHARACTERS) +
                                " characters");
  }
}

std::optional<std::string> search_pattern(const Json& search) {
  // Comes first because text_form below copies the whole value.
  check_search_length(search);
  // A false-like value (empty text, zero, false, an empty list or map) is no search.
  if (!utils::page::truthy(search)) return std::nullopt;
  const std::string text = utils::page::text_form(search);
  // Stripping only decides whether there is a search; " ab " still becomes "% ab %", spaces
  // included.
  if (strip(text).empty()) return std::nullopt;
  std::string pattern = "%";
  for (char c : utils::text::lower(text)) {
    // "50%_A" becomes "%50\%\_a%". Going octet by octet cannot split a character, since every
    // octet of a multi-octet UTF-8 character is 0x80 or above and so never equals one of these
    // three.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::optional<std::string> too_many_ids(const Json& ids, std::string_view what) {
  // Exactly MAX_IDS_PER_CALL ids still pass.
  if (!ids.is_array() || ids.size() <= MAX_IDS_PER_CALL) return std::nullopt;
  return "Too many " + std::string(what) + ": at most " + std::to_string(MAX_IDS_PER_CALL) + " in one call";
}

std::vector<Row> rows_with_ids(Database& db, std::string_view select, const std::vector<std::int64_t>& ids) {
  // Well inside SQLite's limit on bound values per statement.
  constexpr std::size_t kPerStatement = 500;
  // Sorting puts equal ids side by side, which std::unique needs. A duplicate left in could fall
  // into two statements and return its row twice.
  std::vector<std::int64_t> distinct = ids;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<Row> rows;
  for (std::size_t start = 0; start < distinct.size(); start += kPerStatement) {
    // 1200 distinct ids run as statements of 500, 500 and 200; an empty list runs none and returns
    // no rows.
    const std::size_t count = std::min(kPerStatement, distinct.size() - start);
    std::string sql(select);
    // `select` enters the SQL as it stands, so it must end where a WHERE clause can follow; the
    // ids themselves are bound.
    sql += " WHERE id IN (";
    Params params;
    params.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      sql += i ? ",?" : "?";
      params.emplace_back(distinct[start + i]);
    }
    sql += ")";
    auto found = db.execute_query(sql, params).fetchall();
    rows.insert(rows.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return rows;
}

std::unique_lock<std::recursive_mutex> lock_for_update(Database& db) {
  (void)db.get_connection();
  // The lock is held until the caller drops the returned object. It is recursive, so the holder
  // can take it again on the same thread.
  return db.lock_statements();
}

void log_failure(spdlog::logger& logger, std::string_view doing, std::string_view where, const std::exception& e) {
  logger.error("Error {}: {}", doing, utils::log_safe(e.what()));
  detail::log_trace(logger, where, e);
}

}  // namespace store
}  // namespace quorvane::core::db
