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
// The LIKE pattern "%<search lower-cased>%" when a search applies (a true-like value whose
// text form is not blank once stripped); built from the unstripped text, with "%", "_" and
// the escape character itself escaped, so the text matches as typed. Every LIKE it is bound
// to carries kLikeEscape.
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
