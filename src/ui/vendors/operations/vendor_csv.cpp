// Writing and reading the records of the vendor CSV file.
#include "ui/vendors/operations/vendor_csv.h"

#include <cstdio>
#include <stdexcept>

#include "core/validate.h"
#include "utils/text.h"

namespace quorvane::ui::vendors::csv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

// Refuses text that is not UTF-8, naming the first bad byte as Python's decoder does.
void require_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = utils::text::decode_at(text, pos);
    if (c.cp == utils::text::kInvalidByte) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[pos]));
      throw std::runtime_error(std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                               std::to_string(pos));
    }
    pos += c.size;
  }
}

}  // namespace

std::string format_record(const std::vector<std::optional<std::string>>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    if (!fields[i]) continue;
    const std::string& field = *fields[i];
    if (!needs_quotes(field)) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
  return out;
}

std::vector<VendorRow> read_vendor_rows(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  require_utf8(text);
  const auto records = core::read_csv_records(text);
  if (records.empty()) return {};

  // Where each column's cell stands; the later of two equal header names wins.
  std::array<std::optional<std::size_t>, kColumns.size()> position;
  const auto& header = records.front();
  for (std::size_t i = 0; i < header.size(); ++i)
    for (std::size_t c = 0; c < kColumns.size(); ++c)
      if (header[i] == kColumns[c]) position[c] = i;

  std::vector<VendorRow> rows;
  rows.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) {
    const auto& record = records[r];
    if (record.empty()) continue;  // a blank line
    VendorRow row;
    row.number = rows.size() + 1;
    for (std::size_t c = 0; c < kColumns.size(); ++c)
      if (position[c] && *position[c] < record.size()) row.cells[c] = record[*position[c]];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace quorvane::ui::vendors::csv
