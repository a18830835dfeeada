// SQL values, rows and cursors.
#include "core/db/value.h"

#include <stdexcept>

namespace quorvane::core::db {

double Value::as_real() const {
  // Integers beyond 2^53 may be rounded by this conversion. Null, text and blob go on to std::get,
  // which throws.
  if (is_int()) return static_cast<double>(as_int());
  return std::get<double>(v_);
}

std::optional<std::int64_t> Value::opt_int() const {
  if (is_null()) return std::nullopt;
  return as_int();
}

std::optional<std::string> Value::opt_text() const {
  if (is_null()) return std::nullopt;
  return as_text();
}

std::optional<Blob> Value::opt_blob() const {
  if (is_null()) return std::nullopt;
  return as_blob();
}

std::optional<Blob> Value::opt_bytes() const {
  if (is_null()) return std::nullopt;
  // The bytes are taken as they stand, so "ab" becomes 0x61 0x62. as_text() returns a reference,
  // so both iterators belong to the same string.
  if (is_text()) return Blob(as_text().begin(), as_text().end());
  return as_blob();
}

std::string Value::summary() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Integer: return "int";
    case Type::Real: return "real";
    case Type::Text: return "text(" + std::to_string(as_text().size()) + ")";
    case Type::Blob: return "blob(" + std::to_string(as_blob().size()) + ")";
  }
  // A variant left valueless by a throwing assignment matches no case and ends here.
  return "unknown";
}

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
    : columns_(std::move(columns)), values_(std::move(values)) {
  // columns() and find() dereference the pointer unchecked, so a null one is replaced by an empty
  // list.
  if (!columns_) columns_ = std::make_shared<const std::vector<std::string>>();
}

const Value& Row::operator[](std::size_t index) const {
  if (index >= values_.size()) throw std::out_of_range("No column at index " + std::to_string(index));
  return values_[index];
}

const Value& Row::operator[](std::string_view name) const {
  auto index = find(name);
  if (!index) throw std::out_of_range("No item with that key: " + std::string(name));
  return values_[*index];
}

bool Row::has(std::string_view name) const { return find(name).has_value(); }

std::vector<std::pair<std::string, Value>> Row::items() const {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(values_.size());
  // Stops at the shorter list, so a value without a column name is left out.
  for (std::size_t i = 0; i < values_.size() && i < columns_->size(); ++i) out.emplace_back((*columns_)[i], values_[i]);
  return out;
}

std::optional<std::size_t> Row::find(std::string_view name) const {
  const auto& cols = *columns_;
  // The exact pass runs over all columns first: with columns "ID" and "id", asking for "id" gives
  // index 1, not 0. Among equal names the first wins.
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] == name) return i;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const auto& col = cols[i];
    if (col.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < col.size() && same; ++k) same = lower(col[k]) == lower(name[k]);
    if (same) return i;
  }
  return std::nullopt;
}

Cursor::Cursor(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows,
               std::int64_t lastrowid, std::int64_t rowcount)
    : columns_(std::move(columns)), rows_(std::move(rows)), lastrowid_(lastrowid), rowcount_(rowcount) {}

std::optional<Row> Cursor::fetchone() {
  if (next_ >= rows_.size()) return std::nullopt;
  // Returns a copy; the row stays in rows_ and only next_ moves on.
  return rows_[next_++];
}

std::vector<Row> Cursor::fetchall() {
  // After one fetchone() on three rows this returns the last two, and a second call returns none.
  std::vector<Row> out(rows_.begin() + static_cast<std::ptrdiff_t>(next_), rows_.end());
  next_ = rows_.size();
  return out;
}

const std::vector<std::string>& Cursor::columns() const {
  // Static, so the returned reference stays valid after the call.
  static const std::vector<std::string> none;
  return columns_ ? *columns_ : none;
}

}  // namespace quorvane::core::db
