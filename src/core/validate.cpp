// EFT field rules and the validation of CSV text, CSV files and stored jobs.
#include "core/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "core/csv_records.h"
#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "utils/banking_validation.h"
#include "utils/constants.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::core {

namespace txt = utils::text;

namespace {

// ---- Files -------------------------------------------------------------------------------------

class FileDescriptor {
 public:
  // Takes ownership of the result of open, failed or not: -1 is accepted, and the destructor then
  // has nothing to close. Copying is deleted because two owners would close the same number twice.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;  // open descriptor, or -1; closed exactly once, by the destructor
};

// The error number comes in as an argument, so it is fixed at the call, before the string work
// here can change errno.
[[noreturn]] void file_error(const std::filesystem::path& path, int err) {
  throw CsvReadError("Cannot read CSV file '" + path.string() + "': " + std::strerror(err));
}

// Returns the file's bytes unchanged once they have proved to be UTF-8. Failures to open, stat,
// read or decode all end in CsvReadError, and the descriptor is closed on each of those ways out.
std::string read_text_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) file_error(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) file_error(path, errno);
  // Opening a directory read-only can succeed, so it is refused here under its own error before
  // any read is tried.
  if (S_ISDIR(st.st_mode)) file_error(path, EISDIR);

  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before any data arrives; that read is repeated. A short read
      // needs no special care, since the loop goes on until read returns 0.
      if (errno == EINTR) continue;
      file_error(path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  // The walk goes through the whole text, so `valid` also guards `offset`: later bad bytes do not
  // overwrite the position of the first one, which is the byte offset shown in the message.
  std::size_t offset = 0;
  bool valid = true;
  txt::for_each_char(data, [&](char32_t cp, std::size_t pos, std::size_t) {
    if (valid && cp == txt::kInvalidByte) {
      valid = false;
      offset = pos;
    }
  });
  if (!valid) {
    throw CsvReadError("CSV file '" + path.string() + "' is not UTF-8 text (invalid byte at offset " +
                       std::to_string(offset) + ")");
  }
  return data;
}

// ---- Field tests --------------------------------------------------------------------------

bool all_chars(std::string_view s, bool (*test)(char32_t)) {
  // True for an empty text. After the first character that fails, `all` stays false and the test
  // is not called again.
  bool all = true;
  txt::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) { all = all && test(cp); });
  return all;
}

// Century years count as leap years only when 400 divides them: 2000 does, 2100 does not.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, because it indexes the table as month - 1. validate_date checks the
// month before it calls this.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Gives texts such as "Field 'Amount' must be numeric (value: '12a')". The value is shown as it
// was passed in.
std::string quoted_value(std::string_view field, std::string_view what, std::string_view value) {
  return "Field '" + std::string(field) + "' " + std::string(what) + " (value: '" + std::string(value) + "')";
}

}  // namespace

// ---- EFTValidator ----------------------------------------------------------------------------

EFTValidator::EFTValidator() {
  // Registers a field in both places: its name goes at the end of `field_order`, its rule into
  // `spec`. The order of the calls below is therefore the column order of a record, and
  // check_record matches fields to rules by that position. The returned reference lets a call add
  // limits that belong to one field.
  auto add = [&](const std::string& name, FieldFormat format, std::size_t max_length, bool required) -> FieldRule& {
    field_order.push_back(name);
    FieldRule& rule = spec[name];
    rule.format = format;
    rule.max_length = max_length;
    rule.required = required;
    return rule;
  };
  add("Debit/credit", FieldFormat::Alphanumeric, 1, true).valid_values = {"C", "D"};
  add("Transaction code", FieldFormat::Numeric, 3, true).valid_cpa_codes = {200, 430};
  FieldRule& amount = add("Amount", FieldFormat::Numeric, 10, true);
  // The minimum itself is refused, since check_value rejects amounts less than or equal to it: 0
  // fails and 1, one cent, passes.
  amount.min_value = 0;
  amount.implied_decimals = 2;
  add("Due date", FieldFormat::Alphanumeric, 6, true);
  add("Memo 2 (Sundry data)", FieldFormat::Alphanumeric, 15, false);
  add("Receiver name", FieldFormat::AlphanumericWithSpacesPeriods, 30, true);
  add("Memo 1 (Cross reference)", FieldFormat::Alphanumeric, 16, false);
  // The bank number stands before the account number on purpose of the account check: plan() gives
  // an account column the bank number column that precedes it.
  add("Receiver bank number", FieldFormat::Alphanumeric, 3, true).valid_bank_codes = &utils::constants::VALID_BANK_CODES;
  add("Receiver transit number", FieldFormat::Alphanumeric, 5, true);
  add("Receiver account number", FieldFormat::Alphanumeric, 12, true);
}

// An absent or empty value passes; whether a field may be empty is decided in check_value. By
// default spaces are ignored, so "AB 12" is tested as "AB12". With `allow_spaces_periods`, spaces
// and periods count as permitted characters themselves.
bool EFTValidator::is_alphanumeric(std::optional<std::string_view> value, bool allow_spaces_periods) const {
  if (!value || value->empty()) return true;
  if (allow_spaces_periods) {
    return all_chars(*value, [](char32_t cp) { return cp == U' ' || cp == U'.' || txt::is_alnum(cp); });
  }
  // The spaces go before the text is read as characters, as bytes: without any, the value
  // itself is what is read.
  if (value->find(' ') == std::string_view::npos) return all_chars(*value, txt::is_alnum);
  std::string without_spaces;
  std::remove_copy(value->begin(), value->end(), std::back_inserter(without_spaces), ' ');
  // A value made up of spaces alone has nothing left here and fails, whereas the branch for spaces
  // and periods above would accept it.
  return !without_spaces.empty() && all_chars(without_spaces, txt::is_alnum);
}

// An empty text passes too, so callers rule that out first. Signs and decimal points are not
// digits: "-5" and "12.50" fail.
bool EFTValidator::is_numeric(std::string_view value) const { return all_chars(value, txt::is_digit); }

// Reads DDMMYY and checks that the day exists. "290224" gives day 29, month 2, year 2024, a leap
// year, and passes; "290223" fails because February 2023 has 28 days.
bool EFTValidator::validate_date(std::string_view date_str) const {
  std::optional<std::int64_t> day, month, year2;
  const auto ascii_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (date_str.size() == 6 && std::all_of(date_str.begin(), date_str.end(), ascii_digit)) {
    // Six ASCII digits: each pair reads as int() reads it.
    auto pair = [&](std::size_t i) { return std::int64_t{(date_str[i] - '0') * 10 + (date_str[i + 1] - '0')}; };
    day = pair(0);
    month = pair(2);
    year2 = pair(4);
  } else {
    // Digits of other scripts take several bytes each, so the six positions are counted in
    // characters here. Each entry is a slice of `date_str`, and two neighbouring slices are joined
    // before they are parsed.
    std::vector<std::string_view> chars;
    txt::for_each_char(date_str,
                       [&](char32_t, std::size_t pos, std::size_t size) { chars.push_back(date_str.substr(pos, size)); });
    if (chars.size() != 6) return false;
    auto pair = [&](std::size_t i) { return txt::parse_int(std::string(chars[i]) + std::string(chars[i + 1])); };
    day = pair(0);
    month = pair(2);
    year2 = pair(4);
  }
  if (!day || !month || !year2) return false;
  // Two-digit years belong to the 2000s: "99" is 2099, not 1999.
  const std::int64_t year = 2000 + *year2;
  // The month has to be tested before the day, because days_in_month uses it as a table index.
  if (*month < 1 || *month > 12) return false;
  if (*day < 1 || *day > days_in_month(static_cast<int>(year), static_cast<int>(*month))) return false;
  return true;
}

// Names are compared exactly, including case. A name not listed here, such as "Receiver name" or a
// memo field, becomes Other and gets just the required, length and format tests.
EFTValidator::FieldKind EFTValidator::kind_of(std::string_view f) {
  if (f == "Debit/credit") return FieldKind::DebitCredit;
  if (f == "Transaction code") return FieldKind::TransactionCode;
  if (f == "Amount") return FieldKind::Amount;
  if (f == "Due date") return FieldKind::DueDate;
  if (f == "Receiver bank number") return FieldKind::Institution;
  if (f == "Receiver transit number") return FieldKind::Transit;
  if (f == "Receiver account number") return FieldKind::Account;
  return FieldKind::Other;
}

// Checks one field on its own; nullopt means it passed. An unknown name is answered with a
// message, not an exception. With no precomputed bank check to hand over, check_value runs the
// bank test itself.
std::optional<std::string> EFTValidator::validate_field(std::string_view field_name,
                                                        std::optional<std::string_view> value) const {
  const auto it = spec.find(std::string(field_name));
  if (it == spec.end()) return "Unknown field: " + std::string(field_name);
  const FieldKind kind = kind_of(field_name);
  std::optional<std::string> institution;
  // The account test can depend on the bank. Without a current row, or when the row lacks a bank
  // number, `institution` stays empty and the account is checked without it.
  if (kind == FieldKind::Account && current_row && !current_row->empty()) {
    if (const auto bank = current_row->find("Receiver bank number"); bank != current_row->end()) {
      institution = bank->second;
    }
  }
  return check_value(field_name, it->second, kind, value, institution, nullptr);
}

// The tests run from general to specific: presence, length, format, then the field's own rule. The
// first failure is returned, so a field yields at most one message here. When `bank_check` is
// given, it must be the result for this same value and, for an account, this same institution; it
// is used without being recomputed.
std::optional<std::string> EFTValidator::check_value(std::string_view f, const FieldRule& rule, FieldKind kind,
                                                     std::optional<std::string_view> value,
                                                     const std::optional<std::string>& institution,
                                                     const utils::CheckResult* bank_check) const {
  // An empty optional field, such as a memo, is accepted at once and skips all later tests.
  if (!value || value->empty()) {
    if (rule.required) return "Field '" + std::string(f) + "' is required but missing or empty.";
    return std::nullopt;
  }
  const std::string_view v = *value;

  // The limit counts characters, not bytes: a receiver name of 30 accented letters fits its limit
  // of 30 although it takes 60 bytes in UTF-8.
  if (txt::char_count(v) > rule.max_length) {
    return quoted_value(f, "exceeds maximum length of " + std::to_string(rule.max_length), v);
  }
  switch (rule.format) {
    case FieldFormat::Alphanumeric:
      if (!is_alphanumeric(v)) return quoted_value(f, "must be alphanumeric", v);
      break;
    case FieldFormat::AlphanumericWithSpacesPeriods:
      if (!is_alphanumeric(v, true)) return quoted_value(f, "must be alphanumeric with spaces and periods", v);
      break;
    case FieldFormat::Numeric:
      if (!is_numeric(v)) return quoted_value(f, "must be numeric", v);
      break;
  }

  // Digit forms without a decimal value (superscripts) pass is_numeric but read as no
  // number; the code and amount tests then report their own message.
  const auto number = [&]() -> std::optional<std::int64_t> {
    // The digit test comes first so that a text which is not all digits never counts as a number,
    // whatever parse_int would make of it.
    if (!is_numeric(v)) return std::nullopt;
    return txt::parse_int(v);
  };
  auto bank_message = [&](const utils::CheckResult& check) -> std::optional<std::string> {
    if (check.valid) return std::nullopt;
    return "Field '" + std::string(f) + "': " + check.message.value_or("") + " (value: '" + std::string(v) + "')";
  };

  switch (kind) {
    case FieldKind::DebitCredit:
      // The comparison is exact, so a lower-case "c" is refused.
      if (std::find(rule.valid_values.begin(), rule.valid_values.end(), v) == rule.valid_values.end()) {
        return quoted_value(f, "must be 'C' or 'D'", v);
      }
      break;
    case FieldKind::TransactionCode: {
      const auto code = number();
      if (!code ||
          std::find(rule.valid_cpa_codes.begin(), rule.valid_cpa_codes.end(), *code) == rule.valid_cpa_codes.end()) {
        return quoted_value(f, "must be a valid CPA code (e.g., 200, 430)", v);
      }
      break;
    }
    case FieldKind::Amount: {
      const auto amount = number();
      // The value is in cents: "1250" means 12.50. "0000000000" passes the numeric format but
      // reads as 0 and is refused here. A rule without a minimum is treated as having 0.
      if (!amount || *amount <= rule.min_value.value_or(0)) {
        return quoted_value(f, "must be a numeric value greater than 0 with two implied decimals", v);
      }
      break;
    }
    case FieldKind::DueDate:
      if (!validate_date(v)) return quoted_value(f, "must be a valid date in DDMMYY format", v);
      break;
    case FieldKind::Institution:
      return bank_message(bank_check ? *bank_check : utils::validate_institution_number(std::string(v)));
    case FieldKind::Transit:
      return bank_message(bank_check ? *bank_check : utils::validate_transit_number(std::string(v)));
    case FieldKind::Account:
      return bank_message(bank_check ? *bank_check : utils::validate_account_number(std::string(v), institution));
    case FieldKind::Other:
      break;
  }
  return std::nullopt;
}

// Checks the three bank numbers of a row together. A missing column is passed on as an empty text,
// so it is judged by the bank checks and does not throw.
std::vector<std::string> EFTValidator::validate_banking_details(const EftRow& row) const {
  auto get = [&](const char* key) {
    const auto it = row.find(key);
    return it == row.end() ? std::string() : it->second;
  };
  const utils::DetailsResult details = utils::validate_banking_details(
      get("Receiver bank number"), get("Receiver transit number"), get("Receiver account number"));
  std::vector<std::string> out;
  for (const std::string& e : details.errors) out.push_back("Banking details: " + e);
  return out;
}

// Looks up each column's rule and kind once, so that check_record needs no name lookups per
// record. The plan points into `field_order` and `spec`: it must not outlive the validator, nor be
// used after either has changed. With the built-in fields, the bank columns are 7, 8 and 9,
// counted from 0, and the account column's `institution` is 7.
EFTValidator::RecordPlan EFTValidator::plan() const {
  RecordPlan plan;
  plan.positions.resize(field_order.size());
  std::optional<std::size_t> institution;
  for (std::size_t i = 0; i < field_order.size(); ++i) {
    RecordPlan::Position& p = plan.positions[i];
    p.name = &field_order[i];
    const auto it = spec.find(field_order[i]);
    p.rule = it == spec.end() ? nullptr : &it->second;
    p.kind = kind_of(field_order[i]);
    // A record is read into a name -> value table in order: a name seen twice keeps its
    // later value, and the account check sees the bank number read before it.
    p.institution = institution;
    if (p.kind == FieldKind::Institution) institution = i;
    if (p.kind == FieldKind::Institution) plan.bank_fields[0] = i;
    if (p.kind == FieldKind::Transit) plan.bank_fields[1] = i;
    if (p.kind == FieldKind::Account) plan.bank_fields[2] = i;
  }
  return plan;
}

// Appends the findings of one record to `messages`: first the field messages in column order, then
// those of the bank checks. A bad bank number can thus be reported twice, once for its field and
// once under "Banking details".
void EFTValidator::check_record(const RecordPlan& plan, std::size_t row, const std::vector<std::string>& fields,
                                std::vector<std::string>& messages) const {
  const auto prefix = [row] { return "Row " + std::to_string(row); };
  // With a wrong count the fields can't be matched to columns, so this is the record's one
  // message: nine fields in row 3 give "Row 3 has incorrect number of fields. Expected 10, got 9".
  if (fields.size() != plan.positions.size()) {
    messages.push_back(prefix() + " has incorrect number of fields. Expected " + std::to_string(plan.positions.size()) +
                       ", got " + std::to_string(fields.size()));
    return;
  }
  const auto value_at = [&](const std::optional<std::size_t>& pos) { return pos ? fields[*pos] : std::string(); };
  // The three bank-number checks of the whole record, each made once: a bank field's own
  // test is the same check of the same value.
  const std::string institution = value_at(plan.bank_fields[0]);
  const utils::CheckResult checks[3] = {
      utils::validate_institution_number(institution),
      utils::validate_transit_number(value_at(plan.bank_fields[1])),
      utils::validate_account_number(value_at(plan.bank_fields[2]), institution),
  };
  for (std::size_t i = 0; i < plan.positions.size(); ++i) {
    const RecordPlan::Position& p = plan.positions[i];
    if (!p.rule) {
      messages.push_back(prefix() + ", Unknown field: " + *p.name);
      continue;
    }
    std::optional<std::string> earlier_institution;
    if (p.institution) earlier_institution = fields[*p.institution];
    // A shared result is handed over just for the column it was computed from. Where a bank
    // field's name occurs twice, the earlier column holds another value and is checked afresh.
    const utils::CheckResult* bank_check = nullptr;
    if (p.kind == FieldKind::Institution && plan.bank_fields[0] == i) bank_check = &checks[0];
    if (p.kind == FieldKind::Transit && plan.bank_fields[1] == i) bank_check = &checks[1];
    // The account result also depends on the bank number. If the bank column read before this one
    // is not the one used for `checks`, the shared result would answer a different question, so
    // the test is run again.
    if (p.kind == FieldKind::Account && plan.bank_fields[2] == i && p.institution == plan.bank_fields[0]) {
      bank_check = &checks[2];
    }
    if (auto message = check_value(*p.name, *p.rule, p.kind, fields[i], earlier_institution, bank_check)) {
      messages.push_back(prefix() + ", " + *message);
    }
  }
  for (const utils::CheckResult& check : checks) {
    if (!check.valid) messages.push_back(prefix() + ", Banking details: " + *check.message);
  }
}

// The answer is never empty: success is the single text "CSV content is valid!", so callers must
// compare the text, not test for an empty list. Text the CSV reader refuses throws CsvReadError
// instead.
std::vector<std::string> EFTValidator::validate_csv_content(std::optional<std::string_view> csv_content) {
  if (!csv_content || txt::is_blank(*csv_content)) return {"CSV content is empty. No records to validate."};
  // Without this, the line end after the last record would open one more, empty record and report
  // it as having no fields.
  const std::string_view text = txt::strip(*csv_content);

  const RecordPlan record_plan = plan();
  std::vector<std::string> messages;
  std::size_t row = 0;
  std::size_t start = 0;
  for (;;) {
    // Records are cut at each line feed, even one inside quotes. An empty line between two records
    // still counts as a row and is reported with "got 0" fields.
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ++row;
    std::vector<std::string> fields;
    try {
      fields = read_csv_line(line);
    } catch (const CsvReadError& e) {
      // The row number is added because the reader sees a single line. The exception ends the run,
      // and findings from earlier rows are not returned.
      throw CsvReadError("Row " + std::to_string(row) + ": " + e.what());
    }
    check_record(record_plan, row, fields, messages);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (messages.empty()) return {"CSV content is valid!"};
  return messages;
}

namespace {

// Whether the CSV reader gives back exactly these fields from their text joined by ",":
// no field holds a separator, a quote or a line end, none is near the field limit, and the
// line is not empty (which reads as no fields at all).
bool reads_back_unchanged(const std::vector<std::string>& fields) {
  // One empty field joins to an empty line and would be lost, while two empty fields join to ","
  // and come back as two.
  if (fields.empty() || (fields.size() == 1 && fields[0].empty())) return false;
  return std::all_of(fields.begin(), fields.end(), [](const std::string& field) {
    return field.size() <= kCsvFieldLimit && std::none_of(field.begin(), field.end(), [](char c) {
             return c == ',' || c == '"' || c == '\r' || c == '\n';
           });
  });
}

// Records checked per task when a pool shares the work.
constexpr std::size_t kRecordsPerTask = 2048;

}  // namespace

// Checks records still held as fields, without parsing their text again. `csv_content` must be the
// text built from these same records; then the answer equals that of validate_csv_content, which
// takes over whenever the two readings could differ. `pool` may be null, and the work is then done
// on the calling thread.
std::vector<std::string> EFTValidator::validate_built_csv(const std::vector<std::vector<std::string>>& records,
                                                          std::string_view csv_content, utils::WorkerPool* pool) {
  // The text reading strips the whole text first, which could change its first or last field.
  if (records.empty() || txt::strip(csv_content).size() != csv_content.size()) {
    return validate_csv_content(csv_content);
  }
  const RecordPlan record_plan = plan();
  // Each chunk keeps its own findings; joined in chunk order they are in record order. A
  // record whose text would read back otherwise sends the whole text to the reading.
  const std::size_t chunks = (records.size() + kRecordsPerTask - 1) / kRecordsPerTask;
  // Each chunk writes to its own slot, so tasks need no lock for their findings. 5000 records make
  // three chunks, the last holding records 4096 to 4999.
  std::vector<std::vector<std::string>> found(chunks);
  // Shared by all tasks and changed in one direction only, from true to false, so it does not
  // matter which task clears it first.
  std::atomic<bool> same_reading{true};
  const auto check_chunk = [&](std::size_t c) {
    const std::size_t begin = c * kRecordsPerTask;
    const std::size_t end = std::min(records.size(), begin + kRecordsPerTask);
    for (std::size_t i = begin; i < end; ++i) {
      if (!reads_back_unchanged(records[i])) same_reading = false;
    }
    // Row numbers start at 1, as in the text reading. The loop gives up once any chunk has cleared
    // the flag, since all findings are dropped in that case.
    for (std::size_t i = begin; i < end && same_reading; ++i) check_record(record_plan, i + 1, records[i], found[c]);
  };
  if (pool && chunks > 1) {
    // The flag and the slots are read right after this call, so it must not return before the last
    // chunk is done.
    pool->parallel_for(chunks, check_chunk);
  } else {
    for (std::size_t c = 0; c < chunks && same_reading; ++c) check_chunk(c);
  }
  // Partial findings in `found` are discarded here, and the whole text is checked from the start.
  if (!same_reading) return validate_csv_content(csv_content);
  std::vector<std::string> messages;
  for (auto& chunk : found) std::move(chunk.begin(), chunk.end(), std::back_inserter(messages));
  if (messages.empty()) return {"CSV content is valid!"};
  return messages;
}

// Unlike validate_csv_content, this reads the file's text unstripped and lets the CSV reader split
// it into records, so row numbers count records as that reader delivers them. The success text
// also differs: "CSV file is valid!".
std::vector<std::string> EFTValidator::validate_csv(const std::filesystem::path& file_path) {
  const std::string data = read_text_file(file_path);
  std::vector<std::string> messages;
  std::size_t row = 0;
  const RecordPlan record_plan = plan();
  for (const std::vector<std::string>& record : read_csv_records(data)) check_record(record_plan, ++row, record, messages);
  if (messages.empty()) return {"CSV file is valid!"};
  return messages;
}

// An unknown job and a job without CSV text are reported as messages, like validation findings. A
// CsvReadError from the text passes on to the caller.
std::vector<std::string> validate_job(std::int64_t job_id, JobCsvSource& jobs) {
  const std::optional<StoredJobCsv> job = jobs.find_job_csv(job_id);
  if (!job) return {"Job with ID " + std::to_string(job_id) + " not found."};
  if (!job->csv_output || job->csv_output->empty()) return {"Job has no CSV output to validate."};
  EFTValidator validator;
  return validator.validate_csv_content(*job->csv_output);
}

namespace {

// Reads a job's CSV text through the job store; a CSV that did not open reads as none.
class StoreJobCsvSource final : public JobCsvSource {
 public:
  explicit StoreJobCsvSource(db::Database& db) : db_(db) {}
  // Keeps two cases apart: nullopt means there is no such job, while a result with `csv_output`
  // unset means the job exists but its CSV is missing or null.
  std::optional<StoredJobCsv> find_job_csv(std::int64_t job_id) override {
    const auto job = db_.jobs->get_job(job_id);
    if (!job) return std::nullopt;
    StoredJobCsv stored;
    if (auto it = job->find("csv_output"); it != job->end() && !it->is_null()) {
      // Without the signed-in keys the store hands back the sealed bytes, not text.
      if (!it->is_string()) throw std::runtime_error("the job's CSV output is encrypted; sign in to validate it");
      stored.csv_output = it->get<std::string>();
    }
    return stored;
  }

 private:
  db::Database& db_;
};

}  // namespace

std::vector<std::string> validate_job(std::int64_t job_id, db::Database* db) {
  // Holds the thread's Database for the whole call when none was passed in; `db` and `source`
  // below merely refer to it.
  std::shared_ptr<db::Database> own;
  if (db == nullptr) {
    own = db::get_db_instance();
    db = own.get();
  }
  StoreJobCsvSource source(*db);
  // The argument is a JobCsvSource, so this picks the overload above and does not call itself.
  return validate_job(job_id, source);
}

}  // namespace quorvane::core
