// The CSV reading shared by the EFT validations and the vendor import: one line alone, a
// whole text as records, or a text read record by record in constant memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// A record the CSV reader refuses (a carriage return inside an unquoted field that more
// text follows, a field past the reader's limit), or a file that cannot be opened or is
// not UTF-8 text.
class CsvReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Comma separator, double-quote quoting with doubled quotes inside, no escape character,
// not strict, fields of at most kCsvFieldLimit characters (Python's csv module, default dialect).
inline constexpr std::size_t kCsvFieldLimit = 131072;

// One line read alone, as validate_csv_content reads each line. Throws CsvReadError.
[[nodiscard]] std::vector<std::string> read_csv_line(std::string_view line);
// A whole text as records, as validate_csv reads a file: "\n", "\r" and "\r\n" end a
// record outside quotes and are data inside them; a blank line is a record of no fields.
// Throws CsvReadError "Record {n} ..." naming the refused record (blank lines counted).
[[nodiscard]] std::vector<std::vector<std::string>> read_csv_records(std::string_view text);

// The records of a text one at a time, as read_csv_records reads them, holding only the
// field being read: each field is handed to the caller as soon as it ends. The text must
// outlive the stream.
class CsvRecordStream {
 public:
  // Called with each field of a record in order: its index in the record and its text,
  // which the callee may move from.
  using FieldSink = std::function<void(std::size_t index, std::string& field)>;

  explicit CsvRecordStream(std::string_view text);
  ~CsvRecordStream();
  CsvRecordStream(const CsvRecordStream&) = delete;
  CsvRecordStream& operator=(const CsvRecordStream&) = delete;

  // Reads the next record, handing its fields to `on_field`; answers its number of fields
  // (0 for a blank line), or nullopt once the text is used up. Throws the CsvReadError
  // read_csv_records throws for the same text.
  [[nodiscard]] std::optional<std::size_t> next(const FieldSink& on_field);

  // Records read so far, blank lines included.
  [[nodiscard]] std::size_t records_read() const { return records_; }

 private:
  friend std::vector<std::string> read_csv_line(std::string_view line);
  class Reader;
  std::string_view rest_;           // the text not yet fed to the reader
  std::unique_ptr<Reader> reader_;  // the state of the record being read; never null
  bool finished_ = false;           // the end of the text was handed to the reader
  std::size_t records_ = 0;         // records completed, blank lines included
};

}  // namespace quorvane::core
