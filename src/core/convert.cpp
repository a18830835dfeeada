// The conversion engine's set-up: the field order, the settings a run reads, the helpers
// its steps share, and a stored job run end to end.
#include "core/convert.h"

#include <algorithm>
#include <iostream>

#include "core/convert_internal.h"
#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/settings_ops.h"
#include "platform/xlsx/reader.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core {

namespace fs = std::filesystem;
namespace text = utils::text;
using utils::Cell;

// Prepares a conversion and wraps a stored job's run. Construction picks the database and the
// field order; the readers then turn stored text settings into column positions, a collapse count
// and a row filter, falling back to defaults when a value is unset, unparsable or cannot be read.
// They share read_setting, which keeps values only while in_run_ is set. process_job loads the
// job's input, hands it to run_job, and on an exception removes the export before recording the
// failure.
const std::vector<std::string> EFT_FIELD_ORDER = {
    "Debit/credit",
    "Transaction code",
    "Amount",
    "Due date",
    "Memo 2 (Sundry data)",
    "Receiver name",
    "Memo 1 (Cross reference)",
    "Receiver bank number",
    "Receiver transit number",
    "Receiver account number",
};

namespace convert_detail {

// The shared_ptr is allocated once and never deleted, so the returned reference stays valid even
// while other statics are being destroyed at exit.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.convert"));
  return **logger;
}

// ---- text -----------------------------------------------------------------------------

std::string strip(std::string_view s) { return std::string(text::strip(s)); }
std::string lower(std::string_view s) { return text::lower(s); }


// Counts characters but copies their whole byte ranges, so a multi-byte character is never split:
// "aéb" cut to 2 gives "aé", which is three bytes in UTF-8.
std::string cut_chars(const std::string& s, std::size_t max_chars) {
  std::size_t chars = 0;
  std::string out;
  text::for_each_char(s, [&](char32_t, std::size_t pos, std::size_t size) {
    if (chars++ < max_chars) out.append(s, pos, size);
  });
  return out;
}

// Empty text needs its own refusal, because the walk would visit nothing and leave ok true.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  bool ok = true;
  text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) { ok = ok && text::is_digit(cp); });
  return ok;
}

void say(const std::string& line) { std::cout << utils::log_text(line) << std::endl; }

// ---- cells ----------------------------------------------------------------------------

std::string cell_repr(const Cell& cell) {
  if (cell.is_text()) return "'" + utils::log_safe(cell.as_text()) + "'";
  if (cell.is_date()) return "Timestamp('" + utils::text_form(cell) + "')";
  return utils::text_form(cell);
}


// ---- stored records -------------------------------------------------------------------

std::optional<std::string> json_text(const db::Json& record, const char* key) {
  // A missing key, a null and a number all give nullopt, so get never meets a wrong type; an empty
  // string still counts as present.
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Arguments left out stay nullopt in the update, which is how the failure path passes only a
// status and an error text.
void update_job(db::Database& db, std::int64_t job_id, std::optional<std::string> status,
                std::optional<std::string> errors, std::optional<std::string> csv_output,
                std::optional<std::string> export_path) {
  db::JobUpdate update;
  update.status = std::move(status);
  update.errors = std::move(errors);
  update.csv_output = std::move(csv_output);
  update.export_path = std::move(export_path);
  (void)attached(db.jobs, "jobs").update_job(job_id, update);
}

}  // namespace convert_detail

using namespace convert_detail;

// ---- details --------------------------------------------------------------------------

nlohmann::ordered_json ConversionDetails::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preview_ready"] = preview_ready;
  if (!export_written) return out;
  out["export_written"] = *export_written;
  out["blocked_error_code"] = blocked_error_code ? nlohmann::ordered_json(*blocked_error_code) : nullptr;
  return out;
}

// ---- converter set-up -----------------------------------------------------------------

EFTConverter::EFTConverter(std::shared_ptr<db::Database> db, bool test_mode, utils::WorkerPool* pool)
    : test_mode_(test_mode), pool_(pool) {
  // A database handed in is used in test mode too; only a non-test converter without one asks the
  // factory. This sits outside the try below, so a connection failure reaches the caller.
  if (db) db_ = std::move(db);
  else if (!test_mode_) db_ = db::get_db_instance();
  if (test_mode_) {
    field_order_ = EFT_FIELD_ORDER;
  } else {
    validator_.emplace();
    field_order_ = validator_->field_order;
  }
  // Keys must be lower case, because the setting is lower-cased before the lookup.
  output_profiles_ = {{"standard", field_order_}, {"atb_cpa005", field_order_}};
  if (!db_) return;
  try {
    const auto stored = read_setting("eft_output_profile");
    // Unset or empty text means "standard", and " ATB_CPA005 " becomes "atb_cpa005". An unknown
    // name, or one made only of spaces, misses the map and also ends at "standard".
    const std::string name = lower(text::strip((stored && !stored->empty()) ? *stored : std::string("standard")));
    const auto it = output_profiles_.find(name);
    field_order_ = it == output_profiles_.end() ? output_profiles_.at("standard") : it->second;
  } catch (const std::exception&) {
    // The built-in order stays.
  }
}

std::optional<std::string> EFTConverter::read_setting(const std::string& key) const {
  // Outside a run nothing is kept, so a changed setting is seen at the next read. Callers must
  // have checked db_ first, since it is dereferenced here without a test.
  if (!in_run_) return attached(db_->settings, "settings").get_setting(key);
  if (auto known = run_settings_.find(key); known != run_settings_.end()) return known->second;
  auto value = attached(db_->settings, "settings").get_setting(key);  // a failed read is not kept
  // An unset setting is stored as nullopt too, so the find above answers for it without another
  // read.
  run_settings_.emplace(key, value);
  return value;
}

// ---- settings of a run ----------------------------------------------------------------

EFTConverter::ColumnPositions EFTConverter::read_column_positions() const {
  ColumnPositions columns;
  if (!db_) return columns;
  // Each position has its own try, so one unreadable or non-numeric setting keeps its default
  // without affecting the other two.
  auto read = [&](const char* key, std::int64_t& target) {
    try {
      if (const auto v = read_setting(key)) {
        if (const auto n = text::parse_int(*v)) target = *n;
      }
    } catch (const std::exception&) {
      // The default position stays.
    }
  };
  read("column_vendor_name_index", columns.name_idx);
  read("column_amount_index", columns.amount_idx);
  read("column_reference_index", columns.reference_idx);
  return columns;
}

std::int64_t EFTConverter::read_collapse_n() const {
  if (!db_) return 1;
  try {
    const auto v = read_setting("collapse_repeat_block_n");
    const auto n = v ? text::parse_int(*v) : std::nullopt;
    // The count never drops below 1: "4" gives 4, while "0", "-3", "abc" and an unset value all
    // give 1.
    return n ? std::max<std::int64_t>(1, *n) : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

RowFilter EFTConverter::read_filter(const ColumnPositions& columns) const {
  RowFilter filter;
  filter.name_idx = columns.name_idx;
  filter.amount_idx = columns.amount_idx;
  if (!db_) return filter;
  const std::optional<std::string> on("true");
  try {
    // The match is exact, so "True", "1" and an unset value all leave the filter off. One try
    // covers all the reads, so their order matters: if the index read throws, the switch and token
    // stay set while both include flags remain false.
    filter.enabled = read_setting("filter_column_enabled") == on;
    const auto token = read_setting("filter_column_string");
    // Unset or empty text becomes "eft", but a token of spaces strips to empty text, with which
    // every row passes.
    filter.filter_string = lower(text::strip((token && !token->empty()) ? *token : std::string("eft")));
    const auto index = read_setting("filter_column_index");
    filter.filter_index = index ? text::parse_int(*index) : std::nullopt;
    filter.include_name = read_setting("filter_vendor_name_enabled") == on;
    filter.include_total = read_setting("filter_payment_total_enabled") == on;
  } catch (const std::exception&) {
    // What was read stays; the rest keeps its start value.
  }
  return filter;
}

// ---- a stored job ---------------------------------------------------------------------

namespace {

ProcessJobResult error_answer(std::string message) {
  ProcessJobResult r;
  r.errors = {std::move(message)};
  return r;
}

// An export written by a run that then failed: no job names this file now, so nothing
// would ever remove it.
void discard_export(const std::optional<std::string>& written_export) {
  if (!written_export) return;
  std::error_code ec;
  // The error_code form does not throw on a file system error, so the original failure still gets
  // recorded; a file already gone is no error.
  fs::remove(*written_export, ec);
  if (ec) log().warn("Could not remove the export file of a failed conversion: {}", ec.message());
}

}  // namespace

ProcessJobResult EFTConverter::process_job(std::int64_t job_id, bool return_details) {
  if (!db_) throw std::logic_error("process_job needs a database");
  const std::tm today = local_now();  // the run's one reading of the clock
  // Every answer carries its details when they are asked for, so a caller never has to
  // run the conversion a second time to learn its outcome.
  auto answer = [return_details](ProcessJobResult r) {
    // Default details are the failure form, so early answers and caught exceptions report
    // preview_ready as false; details set by the run are kept.
    if (return_details && !r.details) r.details = ConversionDetails{};
    if (!return_details) r.details.reset();
    return r;
  };
  // Only what the run reads: the workbook and its name, never the stored CSV.
  const auto job = attached(db_->jobs, "jobs").get_job_input(job_id);
  // This answer and the next return before the guarded run, so neither changes the job's stored
  // status.
  if (!job) return answer(error_answer("Job with ID " + std::to_string(job_id) + " not found."));
  if (!job->input_file || job->input_file->empty()) return answer(error_answer("Job has no input file."));

  // The reader takes the stored bytes as they are: no copy of the report is written anywhere.
  std::optional<std::string> written_export;
  // written_export is declared outside the try and passed by reference, so the handler can still
  // see a path that run_job set before throwing.
  ProcessJobResult result;
  try {
    result = run_job(job_id, *job->input_file, job->input_filename, return_details, today, written_export);
  } catch (const std::exception& e) {
    const std::string error_msg = std::string("Error processing job: ") + e.what();
    // Removal comes before the job update because that update can itself throw, which would leave
    // the file behind.
    discard_export(written_export);
    // Being inside the handler, a failure here is not caught again and goes to the caller instead
    // of becoming an error answer.
    update_job(*db_, job_id, "failed", error_msg);
    result = error_answer(error_msg);
  }
  return answer(std::move(result));
}

}  // namespace quorvane::core
