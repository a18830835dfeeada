// The CSV record reader: a character state machine fed line by line, with its three ways
// of use (one line, a whole text, a stream of records).
#include "core/csv_records.h"

namespace quorvane::core {

namespace {

// The longest field the reader takes, in characters (the common CSV readers' default).
constexpr std::size_t kFieldLimit = kCsvFieldLimit;

}  // namespace

// Reads CSV records as Python's csv module does with its default dialect: comma
// separator, double-quote quoting with doubled quotes inside, no escape character, not
// strict. Input comes as lines, each followed by an end-of-line event; a record ends at
// the first end of line outside quotes. Each field goes to the sink as it ends.
class CsvRecordStream::Reader {
 public:
  void set_sink(const FieldSink* sink) { sink_ = sink; }

  // Feeds one line (with its line-end characters, if any). True when a record is complete.
  bool feed_line(std::string_view line) {
    for (char c : line) process(c);
    process_eol();
    return state_ == State::StartRecord;
  }

  // At the end of the input: true when an unfinished record remains (a quote never closed).
  bool finish() {
    if (field_chars_ != 0 || state_ == State::InQuotedField) {
      save_field();
      state_ = State::StartRecord;
      return true;
    }
    return false;
  }

  // The number of fields of the record just completed; starts the count of the next.
  std::size_t take_count() {
    const std::size_t count = fields_;
    fields_ = 0;
    return count;
  }

 private:
  enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrnl };

  void add_char(char c) {
    // Count characters, not bytes: continuation bytes of UTF-8 add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (field_chars_ >= kFieldLimit) {
        throw CsvReadError("cannot be read as a CSV record: a field is longer than " + std::to_string(kFieldLimit) +
                           " characters");
      }
      ++field_chars_;
    }
    field_ += c;
  }

  void save_field() {
    (*sink_)(fields_++, field_);
    field_.clear();
    field_chars_ = 0;
  }

  void end_field_at_line_end(char c) {
    save_field();
    state_ = c == '\n' || c == '\r' ? State::EatCrnl : State::StartRecord;
  }

  void process(char c) {
    switch (state_) {
      case State::StartRecord:
        if (c == '\n' || c == '\r') {
          state_ = State::EatCrnl;
          return;
        }
        state_ = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (c == '\n' || c == '\r') {
          end_field_at_line_end(c);
        } else if (c == '"') {
          state_ = State::InQuotedField;
        } else if (c == ',') {
          save_field();
        } else {
          add_char(c);
          state_ = State::InField;
        }
        return;
      case State::InField:
        if (c == '\n' || c == '\r') {
          end_field_at_line_end(c);
        } else if (c == ',') {
          save_field();
          state_ = State::StartField;
        } else {
          add_char(c);
        }
        return;
      case State::InQuotedField:
        if (c == '"') {
          state_ = State::QuoteInQuotedField;
        } else {
          add_char(c);
        }
        return;
      case State::QuoteInQuotedField:
        if (c == '"') {
          add_char(c);
          state_ = State::InQuotedField;
        } else if (c == ',') {
          save_field();
          state_ = State::StartField;
        } else if (c == '\n' || c == '\r') {
          end_field_at_line_end(c);
        } else {
          add_char(c);
          state_ = State::InField;
        }
        return;
      case State::EatCrnl:
        if (c == '\n' || c == '\r') return;
        throw CsvReadError("cannot be read as a CSV record: a line break stands inside an unquoted field");
    }
  }

  void process_eol() {
    switch (state_) {
      case State::StartRecord:
      case State::InQuotedField:
        return;
      case State::StartField:
      case State::InField:
      case State::QuoteInQuotedField:
        save_field();
        state_ = State::StartRecord;
        return;
      case State::EatCrnl:
        state_ = State::StartRecord;
        return;
    }
  }

  State state_ = State::StartRecord;
  const FieldSink* sink_ = nullptr;  // where ended fields go; set before any text is fed
  std::size_t fields_ = 0;           // fields of the record being read handed on so far
  std::string field_;                // the field being read
  std::size_t field_chars_ = 0;      // characters in field_, bounded by kFieldLimit
};

CsvRecordStream::CsvRecordStream(std::string_view text) : rest_(text), reader_(std::make_unique<Reader>()) {}

CsvRecordStream::~CsvRecordStream() = default;

std::optional<std::size_t> CsvRecordStream::next(const FieldSink& on_field) {
  reader_->set_sink(&on_field);
  try {
    // Lines end at "\n", "\r" or "\r\n" and keep their line end, as a text file read
    // without newline translation gives them.
    while (!rest_.empty()) {
      const std::size_t end = rest_.find_first_of("\r\n");
      std::size_t length = rest_.size();
      if (end != std::string_view::npos)
        length = rest_[end] == '\r' && end + 1 < rest_.size() && rest_[end + 1] == '\n' ? end + 2 : end + 1;
      const std::string_view line = rest_.substr(0, length);
      rest_.remove_prefix(length);
      if (reader_->feed_line(line)) {
        ++records_;
        return reader_->take_count();
      }
    }
    if (!finished_) {
      finished_ = true;
      if (reader_->finish()) {
        ++records_;
        return reader_->take_count();
      }
    }
    return std::nullopt;
  } catch (const CsvReadError& e) {
    rest_ = {};
    finished_ = true;
    throw CsvReadError("Record " + std::to_string(records_ + 1) + " " + e.what());
  }
}

std::vector<std::string> read_csv_line(std::string_view line) {
  std::vector<std::string> record;
  const CsvRecordStream::FieldSink sink = [&](std::size_t, std::string& field) { record.push_back(std::move(field)); };
  CsvRecordStream::Reader reader;
  reader.set_sink(&sink);
  try {
    if (!reader.feed_line(line)) (void)reader.finish();
  } catch (const CsvReadError& e) {
    throw CsvReadError(std::string("The line ") + e.what());
  }
  return record;
}

std::vector<std::vector<std::string>> read_csv_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  const CsvRecordStream::FieldSink sink = [&](std::size_t, std::string& field) { record.push_back(std::move(field)); };
  CsvRecordStream stream(text);
  while (stream.next(sink)) records.push_back(std::move(record)), record.clear();
  return records;
}

}  // namespace quorvane::core
