// SQL values, result rows and the cursor that hands a finished statement's results back.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::core::db {

// Bytes of a BLOB column; the same type as utils::Bytes, so sealed values pass straight through.
using Blob = std::vector<std::uint8_t>;

// One SQL value: null, integer, real, text or blob. Converts implicitly from the C++
// kinds so that parameter lists read `{id, name, std::nullopt}`; bools bind as 0/1.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
  enum class Type { Null, Integer, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <std::integral T>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  [[nodiscard]] Type type() const { return static_cast<Type>(v_.index()); }
  [[nodiscard]] bool is_null() const { return type() == Type::Null; }
  [[nodiscard]] bool is_int() const { return type() == Type::Integer; }
  [[nodiscard]] bool is_real() const { return type() == Type::Real; }
  [[nodiscard]] bool is_text() const { return type() == Type::Text; }
  [[nodiscard]] bool is_blob() const { return type() == Type::Blob; }

  // Strict readers: the wrong kind throws std::bad_variant_access (as_real also takes an integer).
  [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_real() const;
  [[nodiscard]] const std::string& as_text() const { return std::get<std::string>(v_); }
  [[nodiscard]] const Blob& as_blob() const { return std::get<Blob>(v_); }

  // Null reads as nullopt; otherwise as the strict readers.
  [[nodiscard]] std::optional<std::int64_t> opt_int() const;
  [[nodiscard]] std::optional<std::string> opt_text() const;
  [[nodiscard]] std::optional<Blob> opt_blob() const;
  // Text or blob as bytes (SQLite may hand either back from an untyped column); null -> nullopt.
  [[nodiscard]] std::optional<Blob> opt_bytes() const;

  // "null", "int", "real", "text(5)", "blob(140)": the only form in which a bound value may
  // appear in an error or a log line, since values can be secrets or bank data.
  [[nodiscard]] std::string summary() const;

  [[nodiscard]] const Variant& variant() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;  // the value; index order matches Type
};

// The values bound to a statement's `?` placeholders, in order.
using Params = std::vector<Value>;
// One statement of a list: its text and its parameters (empty: none bound).
using Statement = std::pair<std::string, Params>;

// One result row: values in the statement's column order, read by position or by
// column name (exact name first, then ignoring ASCII letter case, as SQLite names match).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values);

  [[nodiscard]] std::size_t size() const { return values_.size(); }
  // Throw std::out_of_range for a position or a name the row does not have.
  [[nodiscard]] const Value& operator[](std::size_t index) const;
  [[nodiscard]] const Value& operator[](std::string_view name) const;
  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] const std::vector<std::string>& columns() const { return *columns_; }
  [[nodiscard]] const std::vector<Value>& values() const { return values_; }
  // Column name and value pairs, in column order (the row as a map).
  [[nodiscard]] std::vector<std::pair<std::string, Value>> items() const;

 private:
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;

  std::shared_ptr<const std::vector<std::string>> columns_;  // shared by all rows of one result
  std::vector<Value> values_;                                // one per column
};

// The result of one executed (and already committed) statement. It holds every row, so
// it is read after the statement lock is released and outlives the statement itself.
class Cursor {
 public:
  Cursor() = default;
  Cursor(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows,
         std::int64_t lastrowid, std::int64_t rowcount);

  // The connection's last inserted row id when the statement finished.
  [[nodiscard]] std::int64_t lastrowid() const { return lastrowid_; }
  // Rows the statement changed; -1 for a statement that does not write (a SELECT).
  [[nodiscard]] std::int64_t rowcount() const { return rowcount_; }
  // The next row, or nullopt after the last.
  [[nodiscard]] std::optional<Row> fetchone();
  // All rows not fetched yet.
  [[nodiscard]] std::vector<Row> fetchall();
  // Result column names (empty for a statement without result columns).
  [[nodiscard]] const std::vector<std::string>& columns() const;

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;  // may be null: no result columns
  std::vector<Row> rows_;                                    // every result row, in order
  std::size_t next_ = 0;                                     // index of the next row to fetch; <= rows_.size()
  std::int64_t lastrowid_ = 0;
  std::int64_t rowcount_ = -1;
};

}  // namespace quorvane::core::db
