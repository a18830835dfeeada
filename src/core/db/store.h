// What every store shares: the record form of result rows, the stored timestamp form,
// search patterns and failure lines.
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/value.h"
#include "utils/page_values.h"

namespace quorvane::core::db {

class Database;

// Records handed out by the stores and values taken from the page.
using Json = nlohmann::ordered_json;

namespace store {

// A column value as a record holds it: null, integer, real, text, or bytes as a JSON
// binary value (never as text).
[[nodiscard]] Json to_json(const Value& value);
// A result row as a record: every column keyed by its name, in the row's column order.
[[nodiscard]] Json to_record(const Row& row);

// True for a text or blob value of at least one byte.
[[nodiscard]] bool has_bytes(const Value& value);

// The stored time form: local time "YYYY-MM-DDTHH:MM:SS.ffffff", the point and the six
// digits left out when the microseconds are zero.
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point when);
// The stored form of the clock's current time.
[[nodiscard]] std::string now_timestamp();
// Replaces the clock behind now_timestamp (tests); an empty function restores the system clock.
void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

// Python's str.strip(): removes Unicode white space at both ends of UTF-8 text.
[[nodiscard]] std::string_view strip(std::string_view text);
// The row a page value names as an id, read the way the stores' "id = ?" matches it.
using utils::page::row_id;
// The most ids one call takes (a batch deletion). The page sends the ids of rows one
// screen showed; a longer list names rows no screen showed and would only cost time.
inline constexpr std::size_t MAX_IDS_PER_CALL = 10000;
// "Too many <what>: at most 10000 in one call" for a list longer than MAX_IDS_PER_CALL,
// nullopt for any other value. Nothing is walked.
[[nodiscard]] std::optional<std::string> too_many_ids(const Json& ids, std::string_view what);
// The rows of "<select> WHERE id IN (...)" for the distinct `ids`, a few hundred ids to
// a statement, in no particular order. Errors pass on as execute_query raises them.
[[nodiscard]] std::vector<Row> rows_with_ids(Database& db, std::string_view select,
                                             const std::vector<std::int64_t>& ids);

// The longest search a list takes, in characters (Unicode code points of its text form,
// at most four octets each). No search box needs more; a longer text only costs time and memory, and past 50,000
// octets of pattern SQLite refuses the LIKE.
inline constexpr std::size_t MAX_SEARCH_CHARACTERS = 200;
// Refuses a search whose text form is longer, before anything copies or escapes it:
// std::invalid_argument "The search text is longer than 200 characters". A structured
// value is measured without writing its text out first.
void check_search_length(const Json& search);
// The LIKE pattern "%<search lower-cased>%" when a search applies (a true-like value whose
// text form is not blank once stripped); built from the unstripped text, with "%", "_" and
// the escape character itself escaped, so the text matches as typed. Every LIKE it is bound
// to carries kLikeEscape. A search past MAX_SEARCH_CHARACTERS throws as check_search_length.
[[nodiscard]] std::optional<std::string> search_pattern(const Json& search);
// The ESCAPE clause that goes with search_pattern.
inline constexpr std::string_view kLikeEscape = " ESCAPE '\\'";

// Holds the process-wide statement lock for a read-then-write pair, having first made
// sure the calling thread's connection is open (the lock is never held while one opens).
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_for_update(Database& db);

// The two ERROR records of a caught failure: "Error <doing>: <text>", then its trace.
void log_failure(spdlog::logger& logger, std::string_view doing, std::string_view where, const std::exception& e);

// "True" or "False", as result lines print a flag.
[[nodiscard]] inline const char* flag_text(bool value) { return value ? "True" : "False"; }

}  // namespace store
}  // namespace quorvane::core::db
