// Writing and reading the records of the vendor CSV file.
#include "ui/vendors/operations/vendor_csv.h"

#include <cstdio>
#include <stdexcept>

#include "utils/text.h"

namespace quorvane::ui::vendors::csv {

namespace {

// Turns vendor cells into CSV record text, and CSV text back into rows whose cells sit at their
// column's index in kColumns. The reader's constructor consumes the header to learn where each
// column stands, and next() then files each field of a record under that position.
// check_vendor_text runs a whole text through the same kind of record stream without building
// rows, so text the reader refuses is found before a row is used.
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
    // The comma is already written, so a null cell keeps its place: "A", null, "B" gives A,,B.
    if (!fields[i]) continue;
    const std::string& field = *fields[i];
    // An empty text needs no quotes, so in the file it looks the same as a null cell.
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

namespace {

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  return text;
}

}  // namespace

VendorRowReader::VendorRowReader(std::string_view text) : records_(without_byte_order_mark(text)) {
  // Where each column's cell stands; the later of two equal header names wins.
  (void)records_.next([&](std::size_t i, std::string& name) {
    for (std::size_t c = 0; c < kColumns.size(); ++c)
      if (name == kColumns[c]) position_[c] = i;
  });
}

std::optional<VendorRow> VendorRowReader::next() {
  VendorRow row;
  const core::CsvRecordStream::FieldSink keep = [&](std::size_t i, std::string& field) {
    // A column the header lacks has an empty position, which equals no index, so its cell stays
    // nullopt. Column names differ, so a field is moved into one cell at most.
    for (std::size_t c = 0; c < kColumns.size(); ++c)
      if (position_[c] == i) row.cells[c] = std::move(field);
  };
  for (;;) {
    const auto fields = records_.next(keep);
    if (!fields) return std::nullopt;
    if (*fields == 0) continue;  // a blank line
    row.number = ++rows_;
    return row;
  }
}

void check_vendor_text(std::string_view text) {
  // The mark is dropped first, so the position in a UTF-8 error counts from the byte after it.
  text = without_byte_order_mark(text);
  require_utf8(text);
  core::CsvRecordStream records(text);
  const core::CsvRecordStream::FieldSink ignore = [](std::size_t, std::string&) {};
  while (records.next(ignore)) {
  }
}

}  // namespace quorvane::ui::vendors::csv
