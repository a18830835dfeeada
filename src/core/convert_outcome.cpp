// The outcome of a conversion: the CSV text or the reason there is none, validation, the
// job's stored status, the export of a job run and the processed-payments total.
#include "core/convert.h"

#include <algorithm>
#include <limits>

#include "core/convert_internal.h"
#include "core/db/base.h"
#include "core/db/job_ops.h"
#include "core/db/settings_ops.h"
#include "utils/system_facts.h"
#include "utils/constants.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/file_names.h"
#include "utils/worker_pool.h"

namespace quorvane::core {

namespace constants = utils::constants;
namespace text = utils::text;
using namespace convert_detail;

namespace {

// The non-blank lines of the CSV text.
std::int64_t count_records(const std::string& csv) {
  std::int64_t count = 0;
  std::size_t start = 0;
  while (start <= csv.size()) {
    std::size_t end = csv.find('\n', start);
    if (end == std::string::npos) end = csv.size();
    if (!text::is_blank(std::string_view(csv).substr(start, end - start))) ++count;
    start = end + 1;
  }
  return count;
}

// The CSV text: fields joined by ",", lines by "\n", built in one buffer of its final size,
// its lines copied in chunks on the pool.
std::string join_lines(const std::vector<std::vector<std::string>>& lines, utils::WorkerPool& pool) {
  constexpr std::size_t kLinesPerTask = 4096;
  // Where each line begins, the line end before it included; the last is the size.
  std::vector<std::size_t> starts(lines.size() + 1, 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t size = (i ? 1 : 0) + (lines[i].empty() ? 0 : lines[i].size() - 1);
    for (const auto& field : lines[i]) size += field.size();
    starts[i + 1] = starts[i] + size;
  }
  std::string csv(starts.back(), '\0');
  const auto copy = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      char* out = csv.data() + starts[i];
      if (i) *out++ = '\n';
      for (std::size_t f = 0; f < lines[i].size(); ++f) {
        if (f) *out++ = ',';
        out = std::copy(lines[i][f].begin(), lines[i][f].end(), out);
      }
    }
  };
  const std::size_t chunks = (lines.size() + kLinesPerTask - 1) / kLinesPerTask;
  if (chunks <= 1) {
    copy(0, lines.size());
  } else {
    pool.parallel_for(chunks, [&](std::size_t c) {
      copy(c * kLinesPerTask, std::min(lines.size(), (c + 1) * kLinesPerTask));
    });
  }
  return csv;
}

// The answer of a job run whose workbook names payees without bank details.
ProcessJobResult missing_vendors_answer(db::Database& db, std::int64_t job_id, ConversionResult& converted) {
  // A name of a thousand characters already fills the screen; a workbook's megabyte-long
  // names would otherwise be copied into the job's error, its statement and its log.
  constexpr std::size_t kShownNameChars = 1000;
  std::string message =
      "Missing vendor banking details detected. The following vendor(s) were added to your vendor list and are "
      "awaiting account details: ";
  for (std::size_t i = 0; i < converted.missing_vendors.size(); ++i) {
    if (i) message += ", ";
    const std::string& name = converted.missing_vendors[i];
    const std::string shown = cut_chars(name, kShownNameChars);
    message += shown;
    if (shown.size() < name.size()) message += "\u2026";
  }
  message += ". Open Vendors to fill in Institution, Transit, and Account, then re-run Convert.";
  update_job(db, job_id, "missing_vendors", message);
  ProcessJobResult result;
  result.missing_vendors = std::move(converted.missing_vendors);
  return result;
}

// The answer of a job run whose records did not validate.
ProcessJobResult validation_failed_answer(db::Database& db, std::int64_t job_id, ConversionResult& converted) {
  update_job(db, job_id, "validation_failed", text::join(converted.errors, "\n"));
  ProcessJobResult result;
  result.errors = std::move(converted.errors);
  return result;
}

// "<upload base name>_<YYYYmmdd_HHMMSS>", or "export_..." without a usable upload name.
std::string export_stem(const std::optional<std::string>& input_filename, const std::tm& today) {
  std::string base_name = "export";
  std::string file_name = utils::after_separator(input_filename.value_or(""));
  // The system would end the path at a NUL, dropping the export suffix the clean-ups look for.
  std::erase(file_name, '\0');
  if (!file_name.empty()) base_name = file_name.substr(0, file_name.size() - utils::extension_of(file_name).size());
  return base_name + "_" + text::format_time(today, "%Y%m%d_%H%M%S");
}

}  // namespace

// ---- a conversion ---------------------------------------------------------------------

void EFTConverter::finish_csv(const std::vector<std::vector<std::string>>& lines,
                              const std::vector<Transaction>& transactions,
                              const RowFilter& filter, ConversionResult& out) {
  if (lines.empty()) {
    const bool test_env = utils::system_facts().env("QUORVANE_TEST_MODE") == std::optional<std::string>("1");
    if (test_mode_ || test_env) {
      out.csv_content = join_line(placeholder_record(transactions));
      out.errors.clear();
    } else {
      out.errors.push_back(no_records_message(filter));
    }
    return;
  }
  utils::WorkerPool& pool = pool_ ? *pool_ : utils::WorkerPool::shared();
  out.csv_content = join_lines(lines, pool);
  if (!validator_) return;
  // Checked from the built fields: reading the text just joined would give them back.
  const auto findings = validator_->validate_built_csv(lines, out.csv_content, &pool);
  if (!(findings.size() == 1 && findings[0] == kValidAnswer)) {
    out.errors.insert(out.errors.end(), findings.begin(), findings.end());
  }
}

void EFTConverter::store_conversion(std::optional<std::int64_t> job_id, const ConversionResult& out) const {
  if (!job_id || *job_id == 0 || out.csv_content.empty() || !db_) return;
  update_job(*db_, *job_id, out.errors.empty() ? "converted" : "validation_failed", text::join(out.errors, "\n"),
             out.csv_content);
}

void EFTConverter::run_conversion(const WorkbookSource& workbook, std::optional<std::int64_t> job_id,
                                  const std::tm& today, ConversionResult& out) {
  // The run's settings and due date are read at their first use and forgotten when it ends.
  struct RunScope {
    EFTConverter& converter;
    RunScope(EFTConverter& c, const std::tm& today) : converter(c) {
      forget();
      converter.in_run_ = true;
      converter.run_today_ = today;
    }
    ~RunScope() {
      converter.in_run_ = false;
      forget();
    }
    void forget() {
      converter.run_settings_.clear();
      converter.run_due_date_.reset();
    }
  } scope(*this, today);
  // Each step's input goes as soon as the next step has what it needs: the sheet, the
  // payments and the lines would otherwise all stay until the sealed copy is made.
  std::vector<ReportRow> sheet = read_report(workbook);
  const ColumnPositions columns = read_column_positions();
  std::vector<Transaction> transactions = gather_transactions(sheet, columns);
  const RowFilter filter = read_filter(columns);
  const std::vector<bool> passes = filter_verdicts(transactions, sheet, filter);
  std::vector<ReportRow>().swap(sheet);
  std::vector<std::vector<std::string>> lines = build_lines(transactions, passes, out);
  // Payees without bank details stop the run before any CSV text exists.
  if (!out.missing_vendors.empty() && !test_mode_) return;
  finish_csv(lines, transactions, filter, out);
  std::vector<std::vector<std::string>>().swap(lines);
  std::vector<Transaction>().swap(transactions);
  store_conversion(job_id, out);
}

ConversionResult EFTConverter::convert_excel_to_eft(const std::string& excel_file, std::optional<std::int64_t> job_id) {
  return convert_workbook(excel_file, job_id, local_now());
}

ConversionResult EFTConverter::convert_workbook(const WorkbookSource& workbook, std::optional<std::int64_t> job_id,
                                                const std::tm& today) {
  ConversionResult out;
  try {
    run_conversion(workbook, job_id, today, out);
  } catch (const std::exception& e) {
    const std::string error_msg = std::string("Error converting Excel to EFT: ") + e.what();
    out.errors.push_back(error_msg);
    if (job_id && *job_id != 0 && db_) update_job(*db_, *job_id, "failed", error_msg);
  }
  return out;
}

// ---- a job run ------------------------------------------------------------------------

void EFTConverter::raise_processed_total(const std::string& csv_content) const {
  const std::int64_t records = count_records(csv_content);
  if (records == 0) return;
  try {
    (void)attached(db_->settings, "settings").modify_setting(
        "payments_processed_total", [records](const std::optional<std::string>& raw) -> std::optional<std::string> {
          std::int64_t current = 0;
          if (raw && !text::is_blank(*raw)) current = text::parse_int(*raw).value_or(0);
          current = std::max<std::int64_t>(0, current);
          if (current > std::numeric_limits<std::int64_t>::max() - records) return std::nullopt;
          return std::to_string(current + records);
        });
  } catch (const std::exception& e) {
    log().warn("Could not raise payments_processed_total: {}", utils::log_text(e.what()));
  }
}

ProcessJobResult EFTConverter::run_job(std::int64_t job_id, std::span<const std::uint8_t> workbook,
                                       const std::optional<std::string>& input_filename, bool return_details,
                                       const std::tm& today, std::optional<std::string>& written_export) {
  ConversionResult converted = convert_workbook(workbook, job_id, today);
  if (!converted.missing_vendors.empty() && !test_mode_) return missing_vendors_answer(*db_, job_id, converted);
  if (!converted.errors.empty()) return validation_failed_answer(*db_, job_id, converted);

  const auto folder_setting = read_setting("export_folder");
  const std::string folder =
      (folder_setting && !folder_setting->empty()) ? *folder_setting : constants::DEFAULT_EXPORT_FOLDER();
  const std::string stem = export_stem(input_filename, today);

  ProcessJobResult result;
  ConversionDetails details;
  details.preview_ready = true;
  details.export_written = false;
  result.success = true;
  try {
    written_export = write_new_export(converted.csv_content, folder, stem);
  } catch (const std::exception& e) {
    say(std::string("Error exporting CSV: ") + e.what());
  }
  if (!written_export) {
    details.blocked_error_code = "EXPORT_FAILED";
  } else {
    update_job(*db_, job_id, "converted", std::nullopt, std::nullopt, *written_export);
    details.export_written = true;
    raise_processed_total(converted.csv_content);
    result.export_path = written_export;
  }
  if (return_details) result.details = details;
  return result;
}

}  // namespace quorvane::core
