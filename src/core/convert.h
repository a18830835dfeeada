// The conversion engine: a payment-report workbook becomes the bank's ten-field EFT
// upload CSV, the job records its outcome, and the export file lands in the export folder.
#pragma once

#include <nlohmann/json.hpp>

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/validate.h"
#include "utils/cell.h"

namespace quorvane::utils {
class WorkerPool;
}

namespace quorvane::core {

namespace db {
class Database;
}

// A data row of the report: one cell per column of the sheet.
using ReportRow = std::vector<utils::Cell>;

// The ten field names of an EFT record, in line order.
extern const std::vector<std::string> EFT_FIELD_ORDER;

// One payment: field name -> value text (all ten fields).
using EftRecord = std::map<std::string, std::string>;

// One payment row of the report, before its vendor is looked up.
struct Transaction {
  std::string vendor_name;           // the name cell stripped of white space; never empty
  std::shared_ptr<const std::string> audit;  // audit number of the nearest audit header row above, one copy
                                             // shared by all its payments; null when none
  utils::Cell amount;     // an integer or floating-point cell, as read
  utils::Cell reference;  // the reference cell as read; empty text when the cell is empty or missing
  std::size_t row = 0;               // data-row number (0 is the row under the header row)
};

// The answer of convert_excel_to_eft.
struct ConversionResult {
  std::string csv_content;                   // the upload CSV text, the placeholder line, or ""
  std::vector<std::string> errors;           // messages in the order they arose
  std::vector<std::string> missing_vendors;  // one entry per payment row whose payee lacks bank details
};

// What the screen needs beyond the four items of a job conversion.
struct ConversionDetails {
  bool preview_ready = false;                     // CSV text exists and an export was attempted
  std::optional<bool> export_written;             // nullopt in the failure form, which carries preview_ready only
  std::optional<std::string> blocked_error_code;  // "EXPORT_FAILED" when the export file could not be written

  // {"preview_ready": false} in the failure form; otherwise the three keys in this order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The hidden export staging files (".quorvane-export-XXXXXX") in `folder` that a killed
// run left behind: each is held under an flock while in use, so only an abandoned one (a
// regular file of this user that nobody holds locked) is ever taken. An export runs this
// on its folder first, and the sign-out clean-up on the export folder. Answers how many
// files went and never throws; what cannot be removed is logged and left.
std::size_t remove_stale_export_staging(const std::filesystem::path& folder);

// The answer of process_job.
struct ProcessJobResult {
  bool success = false;
  std::vector<std::string> errors;
  std::vector<std::string> missing_vendors;      // as the workbook names them, report order, repeats kept
  std::optional<std::string> export_path;        // full path of the written export file
  std::optional<ConversionDetails> details;      // present whenever details were asked for
};

// The report-row filter of one conversion: settings read once, then asked about each row.
class RowFilter {
 public:
  bool enabled = false;                       // filter_column_enabled is exactly "true"
  std::optional<std::string> filter_string;   // the token, already stripped and lower-cased
  std::optional<std::int64_t> filter_index;   // zero-based column tested, nullopt for none
  bool include_name = false;                  // the vendor-name cell is also a candidate
  bool include_total = false;                 // the two-decimal amount is also a candidate
  std::int64_t name_idx = 2;                  // the run's vendor-name column
  std::int64_t amount_idx = 12;               // the run's amount column

  // True when the row passes (always when the filter is off or the token is empty).
  [[nodiscard]] bool row_matches_filters(const ReportRow& row) const;
};

// The Amount field of an amount cell: whole cents as decimal digits, never rounded (past
// 64 bits too); nullopt when the amount is not a whole number of cents or not finite.
[[nodiscard]] std::optional<std::string> amount_field(const utils::Cell& amount);
// The amount cell rounded half-up to two decimals ("1234.50"); nullopt when the value is
// not finite or needs more than 28 significant digits.
[[nodiscard]] std::optional<std::string> two_decimal_total(const utils::Cell& cell);
// Spreadsheet column letters of a zero-based position: 0 -> "A", 25 -> "Z", 26 -> "AA".
[[nodiscard]] std::string column_letter(std::int64_t index);

// The object of one conversion run; built on the shared Database by the payments logic.
class EFTConverter {
 public:
  // Without a database outside test mode, the calling thread's Database is taken from the
  // factory (its ConnectionError reaches the caller). The output profile is read here.
  // `pool` opens the payees' bank details; null means the program's shared pool.
  explicit EFTConverter(std::shared_ptr<db::Database> db = nullptr, bool test_mode = false,
                        utils::WorkerPool* pool = nullptr);

  // The due date (DDMMYY) from the due-date settings, read afresh at each call; never fails.
  [[nodiscard]] std::string compute_due_date_ddmmyy() const;
  // Audit part, "X", reference part; cut to max_length characters.
  [[nodiscard]] static std::string create_memo2(const std::optional<std::string>& audit, const utils::Cell& ref,
                                                std::size_t max_length = 15);
  // The date as YYYYMMDD, cut to max_length characters.
  [[nodiscard]] static std::string create_memo1(const std::tm& date_obj, std::size_t max_length = 16);
  // The receiver-name cleaning, unchanged.
  [[nodiscard]] static std::string clean_name(const std::string& name, std::size_t max_length = 30);
  // Today as DDMMYY.
  [[nodiscard]] static std::string format_date();

  // Reads the workbook, builds, filters and validates the records and stores the outcome
  // on the job (when job_id is given and not 0). The clock is read once, at the start: every
  // record carries that day's memo date and the due date worked out from it. Only a failure
  // of the job update inside the failure path is thrown.
  ConversionResult convert_excel_to_eft(const std::string& excel_file, std::optional<std::int64_t> job_id = std::nullopt);

  // Runs a stored job end to end and writes the export file
  // "<upload base name>_<YYYYmmdd_HHMMSS>_Quorvane.csv" (0600) in the export folder, with
  // "_1", "_2", ... before the suffix rather than replace another export. With
  // return_details every answer carries its details. The stored workbook is read in
  // memory. The clock is read once, at the start: the memo dates, the due date and the file
  // name's time all come from that reading, even for a run that crosses midnight. Throws only
  // for a failed job read or a failed job update inside the guard.
  ProcessJobResult process_job(std::int64_t job_id, bool return_details = false);

  // Writes the text to output_path (folders created), through a temporary file in the same
  // folder renamed over any file of that name. Never throws; a failure prints
  // "Error exporting CSV: {e}" and leaves no file behind.
  static bool export_csv_to_file(const std::string& csv_content, const std::string& output_path);

  [[nodiscard]] bool test_mode() const { return test_mode_; }
  [[nodiscard]] const std::shared_ptr<db::Database>& db() const { return db_; }
  [[nodiscard]] const std::vector<std::string>& field_order() const { return field_order_; }
  [[nodiscard]] const std::map<std::string, std::vector<std::string>>& output_profiles() const {
    return output_profiles_;
  }
  [[nodiscard]] const std::optional<EFTValidator>& validator() const { return validator_; }

 private:
  struct ColumnPositions {
    std::int64_t name_idx = 2;
    std::int64_t amount_idx = 12;
    std::int64_t reference_idx = 1;
  };

  [[nodiscard]] std::optional<std::string> read_setting(const std::string& key) const;
  [[nodiscard]] ColumnPositions read_column_positions() const;
  [[nodiscard]] std::int64_t read_collapse_n() const;
  [[nodiscard]] RowFilter read_filter(const ColumnPositions& columns) const;
  [[nodiscard]] std::vector<Transaction> collect_transactions(const std::vector<ReportRow>& sheet,
                                                              const ColumnPositions& columns) const;
  void survey(const std::vector<ReportRow>& sheet) const;
  // Where a run reads its workbook: a file's path, or a stored job's bytes in memory.
  using WorkbookSource = std::variant<std::string, std::span<const std::uint8_t>>;

  // The sheet's data rows (the header row dropped).
  [[nodiscard]] std::vector<ReportRow> read_report(const WorkbookSource& workbook) const;
  // convert_excel_to_eft over either source, dated `today`.
  ConversionResult convert_workbook(const WorkbookSource& workbook, std::optional<std::int64_t> job_id,
                                    const std::tm& today);
  // The payment rows of the sheet, collapsed as the settings ask.
  [[nodiscard]] std::vector<Transaction> gather_transactions(const std::vector<ReportRow>& sheet,
                                                             const ColumnPositions& columns) const;
  // Whether the row of each payment passes the filter (a filter that fails on a row passes it).
  [[nodiscard]] static std::vector<bool> filter_verdicts(const std::vector<Transaction>& transactions,
                                                         const std::vector<ReportRow>& sheet, const RowFilter& filter);
  // The fields, in line order, of each payment that has bank details, an exact amount and
  // passes the filter (`passes`, one verdict per payment); payees lacking details and bad
  // amounts are noted in `out`.
  [[nodiscard]] std::vector<std::vector<std::string>> build_lines(const std::vector<Transaction>& transactions,
                                                                  const std::vector<bool>& passes,
                                                                  ConversionResult& out) const;
  // The CSV text of the lines (validated), or the placeholder line or the no-records error.
  void finish_csv(const std::vector<std::vector<std::string>>& lines, const std::vector<Transaction>& transactions,
                  const RowFilter& filter, ConversionResult& out);
  // Stores a conversion that produced CSV text on its job.
  void store_conversion(std::optional<std::int64_t> job_id, const ConversionResult& out) const;
  [[nodiscard]] std::string join_line(const EftRecord& record) const;
  // The record's values in the profile's field order ("" for a field it lacks).
  [[nodiscard]] std::vector<std::string> line_fields(const EftRecord& record) const;
  [[nodiscard]] EftRecord placeholder_record(const std::vector<Transaction>& transactions) const;
  // The due date of the settings for the day `today`; never fails.
  [[nodiscard]] std::string due_date_on(const std::tm& today) const;
  // The due date of the running conversion: the settings read at its first use only.
  [[nodiscard]] const std::string& run_due_date() const;
  [[nodiscard]] std::string no_records_message(const RowFilter& filter) const;
  // One run over the workbook; `today` is the one reading of the clock that its memo and
  // due dates come from.
  void run_conversion(const WorkbookSource& workbook, std::optional<std::int64_t> job_id, const std::tm& today,
                      ConversionResult& out);
  ProcessJobResult run_job(std::int64_t job_id, std::span<const std::uint8_t> workbook,
                           const std::optional<std::string>& input_filename, bool return_details, const std::tm& today,
                           std::optional<std::string>& written_export);
  void raise_processed_total(const std::string& csv_content) const;

  bool test_mode_ = false;                       // the constructor's flag
  std::shared_ptr<db::Database> db_;             // the stores of the run; null only in test mode without one
  std::optional<EFTValidator> validator_;        // absent in test mode
  std::vector<std::string> field_order_;         // the ten names, in the chosen profile's order
  std::map<std::string, std::vector<std::string>> output_profiles_;  // "standard" and "atb_cpa005"
  utils::WorkerPool* pool_ = nullptr;            // opens bank details; null: the shared pool
  // While a conversion runs (run_conversion), each setting is read once and kept here, so
  // that an unset one logs its warning once; empty between runs.
  bool in_run_ = false;
  mutable std::map<std::string, std::optional<std::string>> run_settings_;
  mutable std::optional<std::string> run_due_date_;  // the run's due date, from its first use
  std::tm run_today_{};                           // the running conversion's one clock reading (local time)
};

}  // namespace quorvane::core
