// EFT validation: the rules of the ten fields of an EFT record, and the checks of a CSV
// text, a CSV file and a stored job against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv_records.h"
#include "utils/banking_validation.h"

namespace quorvane::utils {
class WorkerPool;
}

namespace quorvane::core {

namespace db {
class Database;
}

enum class FieldFormat { Alphanumeric, AlphanumericWithSpacesPeriods, Numeric };

// The rule of one field. A key the field's rule does not have is empty here.
struct FieldRule {
  FieldFormat format = FieldFormat::Alphanumeric;
  std::size_t max_length = 0;                 // in characters (code points)
  bool required = false;                      // an empty value is an error
  std::vector<std::string> valid_values;      // "Debit/credit" only
  std::vector<int> valid_cpa_codes;           // "Transaction code" only
  std::optional<std::int64_t> min_value;      // "Amount": must be greater than this
  std::optional<int> implied_decimals;        // "Amount"; informative, never tested
  const std::vector<std::string>* valid_bank_codes = nullptr;  // "Receiver bank number": the
                                                               // constants' list; never tested
};

// The record under test, field name -> value text.
using EftRow = std::map<std::string, std::string>;

// The field rules and the record checks. A validation reads the rules only, so several
// may run at once on one validator while nobody changes spec or field_order.
class EFTValidator {
 public:
  EFTValidator();

  std::map<std::string, FieldRule> spec;  // field name -> rule; exactly the ten EFT fields
  std::vector<std::string> field_order;   // the ten names in record order; a record has this many fields
  std::optional<EftRow> current_row;      // the record validate_field reads the bank number of;
                                          // the record checks never set it

  // Letters and digits of any script (numeric forms included); with the flag also spaces
  // and periods. Without it spaces pass anywhere but a value of spaces alone fails.
  // No value and "" pass.
  [[nodiscard]] bool is_alphanumeric(std::optional<std::string_view> value, bool allow_spaces_periods = false) const;
  // Digits of any script (decimal or digit forms); "" passes.
  [[nodiscard]] bool is_numeric(std::string_view value) const;
  // DDMMYY naming a real day of 2000..2099.
  [[nodiscard]] bool validate_date(std::string_view date_str) const;
  // The first failing test's message, or nullopt when the value passes.
  [[nodiscard]] std::optional<std::string> validate_field(std::string_view field_name,
                                                          std::optional<std::string_view> value) const;

  // Every line of the text against the field and bank-detail rules: ["CSV content is
  // valid!"], ["CSV content is empty. No records to validate."] or the findings, each
  // beginning "Row <n>". Throws CsvReadError for a line the CSV reader refuses.
  [[nodiscard]] std::vector<std::string> validate_csv_content(std::optional<std::string_view> csv_content);
  // The answer of validate_csv_content(csv_content) for a text built from `records` (fields
  // joined by ",", records by "\n"): records whose text reads back as exactly their fields
  // are checked as they are, without reading the text again; any other falls back to it.
  // With a pool the records are checked in chunks on it; the findings keep record order.
  [[nodiscard]] std::vector<std::string> validate_built_csv(const std::vector<std::vector<std::string>>& records,
                                                            std::string_view csv_content,
                                                            utils::WorkerPool* pool = nullptr);
  // The three bank fields of one record together: "Banking details: ..." messages, or none.
  [[nodiscard]] std::vector<std::string> validate_banking_details(const EftRow& row) const;

  // An EFT upload file, record by record (a quoted field may span lines): ["CSV file is
  // valid!"] or the findings. Nothing is trimmed; a blank line is a record of no fields.
  // Throws CsvReadError when the file cannot be opened or read, is not UTF-8, or holds a
  // record the reader refuses.
  [[nodiscard]] std::vector<std::string> validate_csv(const std::filesystem::path& file_path);

 private:
  // Which field's own test a rule gets beyond its format.
  enum class FieldKind { Other, DebitCredit, TransactionCode, Amount, DueDate, Institution, Transit, Account };
  // The rules of field_order resolved once for a validation, so that each record is
  // checked by position.
  struct RecordPlan {
    struct Position {
      const std::string* name = nullptr;  // field_order's name
      const FieldRule* rule = nullptr;    // null for a name spec lacks
      FieldKind kind = FieldKind::Other;
      std::optional<std::size_t> institution;  // an earlier position holding the bank number
    };
    std::vector<Position> positions;               // one per field_order entry
    std::optional<std::size_t> bank_fields[3];     // last positions of the bank, transit and account numbers
  };
  [[nodiscard]] RecordPlan plan() const;
  [[nodiscard]] static FieldKind kind_of(std::string_view field_name);
  // The first failing test of one value under its rule; `bank_check` is the bank-number
  // check of this very value when the caller already has it.
  [[nodiscard]] std::optional<std::string> check_value(std::string_view field_name, const FieldRule& rule,
                                                       FieldKind kind, std::optional<std::string_view> value,
                                                       const std::optional<std::string>& institution,
                                                       const utils::CheckResult* bank_check) const;
  // Adds the findings of one read record (row number `row`) to `messages`.
  void check_record(const RecordPlan& plan, std::size_t row, const std::vector<std::string>& fields,
                    std::vector<std::string>& messages) const;
};

// ---- Job validation ---------------------------------------------------------------------------

// What validate_job reads of the job store: the job's stored CSV text.
struct StoredJobCsv {
  std::optional<std::string> csv_output;  // the CSV text in clear; nullopt when the job has none
                                          // or its stored text could not be opened
};

// The seam to the job store, so validation needs no database of its own. The adapter over
// `Database::jobs` (get_job) answers nullopt for an id with no job, and throws what the
// store throws, also when the stored CSV is not text (a database without the signed-in keys).
class JobCsvSource {
 public:
  virtual ~JobCsvSource() = default;
  [[nodiscard]] virtual std::optional<StoredJobCsv> find_job_csv(std::int64_t job_id) = 0;
};

// The stored CSV text of a job, checked as validate_csv_content checks it; reads only.
// ["Job with ID <id> not found."], ["Job has no CSV output to validate."] or the answer of
// a fresh validator's validate_csv_content. Errors of the source pass through.
[[nodiscard]] std::vector<std::string> validate_job(std::int64_t job_id, JobCsvSource& jobs);
// The same over a database's job store (the calling thread's database when `db` is null).
[[nodiscard]] std::vector<std::string> validate_job(std::int64_t job_id, db::Database* db = nullptr);

}  // namespace quorvane::core
