// The conversion engine: records from the payment report, the row filter, the CSV text,
// the job's outcome and the export file.
#include "core/convert.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <limits>
#include <regex>
#include <system_error>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "utils/system_facts.h"
#include "platform/xlsx/reader.h"
#include "utils/constants.h"
#include "utils/log.h"
#include "utils/money.h"
#include "utils/name_cleaning.h"
#include "utils/text.h"

namespace quorvane::core {

namespace fs = std::filesystem;
namespace constants = utils::constants;
namespace text = utils::text;
using utils::Cell;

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

namespace {

const std::string kAuditMarker = "Audit #:";
const std::string kExportSuffix = "_Quorvane.csv";
const std::string kValidAnswer = "CSV content is valid!";

spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.convert"));
  return **logger;
}

// ---- text -----------------------------------------------------------------------------

std::string strip(std::string_view s) { return std::string(text::strip(s)); }
std::string lower(std::string_view s) { return db::store::lower_text(s); }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The first `max_chars` characters (code points) of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t max_chars) {
  std::size_t chars = 0;
  std::string out;
  text::for_each_char(s, [&](char32_t, std::size_t pos, std::size_t size) {
    if (chars++ < max_chars) out.append(s, pos, size);
  });
  return out;
}

// str.isdigit(): at least one character, every one a digit of any script.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  bool ok = true;
  text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) { ok = ok && text::is_digit(cp); });
  return ok;
}

// A line of the standard output (the converter's diagnostics), with control characters
// of workbook values escaped so one cell cannot forge lines.
void say(const std::string& line) { std::cout << utils::log_safe(line) << std::endl; }

// ---- cells ----------------------------------------------------------------------------

bool in_row(const ReportRow& row, std::int64_t index) {
  return index >= 0 && static_cast<std::uint64_t>(index) < row.size();
}

const Cell& cell_at(const ReportRow& row, std::int64_t index) { return row[static_cast<std::size_t>(index)]; }

// The cell as an exact decimal: a number through its text form, text as written.
std::optional<utils::Decimal> decimal_of(const Cell& cell) {
  if (cell.is_int()) return utils::Decimal::from_int(cell.as_int());
  if (cell.is_float()) return utils::Decimal::from_double(cell.as_float());
  if (cell.is_text()) return utils::Decimal::parse(cell.as_text());
  return std::nullopt;
}

// The integer digits of a whole decimal (never in exponent form).
std::string integer_digits(const utils::Decimal& d) {
  std::string digits = d.coefficient();
  if (d.exponent() >= 0) {
    digits.append(static_cast<std::size_t>(d.exponent()), '0');
  } else {
    const auto drop = static_cast<std::size_t>(-d.exponent());
    digits = drop >= digits.size() ? "0" : digits.substr(0, digits.size() - drop);
  }
  if (digits == "0") return digits;
  return (d.is_negative() ? "-" : "") + digits;
}

// The cell in the diagnostics: text quoted, None-like empty cells as "nan".
std::string cell_repr(const Cell& cell) {
  if (cell.is_text()) return "'" + cell.as_text() + "'";
  if (cell.is_date()) return "Timestamp('" + utils::text_form(cell) + "')";
  return utils::text_form(cell);
}

// ---- dates ----------------------------------------------------------------------------

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::chrono::year_month_day to_ymd(const std::tm& tm) {
  return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                     std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                     std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

std::string ddmmyy(const std::chrono::year_month_day& ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u%02u%02d", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()),
                static_cast<int>(ymd.year()) % 100);
  return buf;
}

// YYYY-MM-DD: a four-digit year, a month and a day of one or two digits, nothing around.
std::optional<std::chrono::year_month_day> parse_iso_date(const std::string& s) {
  static const std::regex pattern("([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})");
  std::smatch m;
  if (!std::regex_match(s, m, pattern)) return std::nullopt;
  const int year = std::stoi(m[1].str());
  if (year < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(std::stoi(m[2].str()))},
                                        std::chrono::day{static_cast<unsigned>(std::stoi(m[3].str()))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// ---- files ----------------------------------------------------------------------------

std::string errno_text(int err) { return std::generic_category().message(err); }

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
    done += static_cast<std::size_t>(n);
  }
}

// The workbook copy of one job run: a 0600 file in the system temporary folder, removed
// when the object goes unless remove() did it first.
class TempWorkbook {
 public:
  TempWorkbook(const std::string& suffix, const db::Blob& bytes) {
    std::string pattern = (fs::temp_directory_path() / ("quorvane-job-XXXXXX" + suffix)).string();
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) throw std::runtime_error("Cannot create temporary workbook file: " + errno_text(errno));
    // The destructor never runs for a constructor that throws: a partial copy of the
    // payment report is removed here.
    try {
      write_all(fd, bytes.data(), bytes.size());
    } catch (const std::system_error& e) {
      ::close(fd);
      ::unlink(pattern.c_str());
      throw std::runtime_error("Cannot write temporary workbook file: " + e.code().message());
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(pattern.c_str());
      throw std::runtime_error("Cannot write temporary workbook file: " + errno_text(err));
    }
    path_ = pattern;
  }
  ~TempWorkbook() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) log().warn("Could not remove temporary workbook file: {}", ec.message());
  }
  TempWorkbook(const TempWorkbook&) = delete;
  TempWorkbook& operator=(const TempWorkbook&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  // Removes the file now; a failure comes back in `ec` and the file is not tried again.
  void remove(std::error_code& ec) {
    fs::remove(path_, ec);
    path_.clear();
  }

 private:
  std::string path_;  // the file while this object owns it; empty once removed
};

// The folder made absolute and created with its parents; an existing file there fails.
fs::path prepare_folder(const fs::path& folder) {
  const fs::path absolute = fs::absolute(folder);
  fs::create_directories(absolute);
  if (!fs::is_directory(absolute)) throw std::runtime_error("Not a folder: " + absolute.string());
  return absolute;
}

// A 0600 file in the folder holding the whole text, flushed to disk. Its name never ends
// in the export suffix, so a partly written file is never taken for an export.
std::string write_staging_file(const fs::path& folder, const std::string& content) {
  std::string pattern = (folder / ".quorvane-export-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file in " + folder.string());
  try {
    write_all(fd, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw std::system_error(errno, std::generic_category());
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(pattern.c_str());
    throw std::system_error(e.code(), "Cannot write " + pattern);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(pattern.c_str());
    throw std::system_error(err, std::generic_category(), "Cannot write " + pattern);
  }
  return pattern;
}

// Moves `from` to `to` only when nothing has that name yet; false when the name is taken.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw std::system_error(err, std::generic_category(), to);
  // The file system cannot rename without replacing; a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  if (err != EPERM && err != ENOTSUP) throw std::system_error(err, std::generic_category(), to);
  // Neither is offered (some removable media): test the name, then rename.
  if (::access(to.c_str(), F_OK) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), to);
  return true;
}

// Writes the text as `stem` + "_Quorvane.csv" in the folder, or, when another export
// already has that name, as `stem` + "_1_Quorvane.csv", "_2_..."; answers the full path.
std::string write_new_export(const std::string& csv_content, const fs::path& folder, const std::string& stem) {
  const fs::path absolute = prepare_folder(folder);
  const std::string staging = write_staging_file(absolute, csv_content);
  try {
    for (int counter = 0; counter < 10000; ++counter) {
      const std::string name = stem + (counter == 0 ? "" : "_" + std::to_string(counter)) + kExportSuffix;
      const std::string target = (absolute / name).string();
      if (rename_no_replace(staging, target)) return target;
    }
    throw std::runtime_error("No free export file name for " + stem);
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
}

// ---- stored upload names --------------------------------------------------------------

// The last component of a stored upload name (either slash separates).
std::string last_component(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// From the last dot on; a name whose dots all lead it has no extension.
std::string extension_of(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return {};
  return name.substr(dot);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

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

// ---- stored records -------------------------------------------------------------------

std::optional<std::string> json_text(const db::Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<db::Blob> json_bytes(const db::Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  if (it->is_binary()) return db::Blob(it->get_binary().begin(), it->get_binary().end());
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    return db::Blob(s.begin(), s.end());
  }
  return std::nullopt;
}

bool blank_field(const std::optional<std::string>& value) { return !value || value->empty(); }

// A store of the Database; one that was never attached fails like any store call.
template <class Store>
Store& attached(const std::shared_ptr<Store>& store, const char* name) {
  if (!store) throw std::runtime_error(std::string("The database has no ") + name + " store");
  return *store;
}

void update_job(db::Database& db, std::int64_t job_id, std::optional<std::string> status,
                std::optional<std::string> errors, std::optional<std::string> csv_output = std::nullopt,
                std::optional<std::string> export_path = std::nullopt) {
  db::JobUpdate update;
  update.status = std::move(status);
  update.errors = std::move(errors);
  update.csv_output = std::move(csv_output);
  update.export_path = std::move(export_path);
  (void)attached(db.jobs, "jobs").update_job(job_id, update);
}

}  // namespace

// ---- details --------------------------------------------------------------------------

nlohmann::ordered_json ConversionDetails::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["preview_ready"] = preview_ready;
  if (!export_written) return out;
  out["export_written"] = *export_written;
  out["blocked_error_code"] = blocked_error_code ? nlohmann::ordered_json(*blocked_error_code) : nullptr;
  return out;
}

// ---- amounts ----------------------------------------------------------------------------

std::optional<std::string> amount_field(const Cell& amount) {
  try {
    if (amount.is_int()) return std::to_string(utils::to_cents_exact(amount.as_int()));
    if (amount.is_float()) return std::to_string(utils::to_cents_exact(amount.as_float()));
  } catch (const std::exception&) {
    // Checked once more on the amount's own text: a whole product past 64 bits still counts.
  }
  const auto value = decimal_of(amount);
  if (!value || !value->is_finite()) return std::nullopt;
  try {
    const utils::Decimal product = utils::multiply(*value, utils::Decimal::from_int(100));
    if (!product.is_finite() || !product.is_integral()) return std::nullopt;
    return integer_digits(product);
  } catch (const utils::DecimalError&) {
    return std::nullopt;
  }
}

// ---- filter ---------------------------------------------------------------------------

std::optional<std::string> two_decimal_total(const Cell& cell) {
  const auto value = decimal_of(cell);
  if (!value || !value->is_finite()) return std::nullopt;
  try {
    return utils::quantize(*value, -2, utils::Rounding::HalfUp).to_string();
  } catch (const utils::DecimalError&) {
    return std::nullopt;  // more than 28 digits with two decimals
  }
}

std::string column_letter(std::int64_t index) {
  std::string letters;
  for (std::int64_t n = index + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

bool RowFilter::row_matches_filters(const ReportRow& row) const {
  if (!enabled) return true;
  const std::string token = lower(filter_string.value_or(""));
  if (token.empty()) return true;
  std::vector<std::string> candidates;
  auto add = [&](auto&& make) {
    try {
      if (std::optional<std::string> candidate = make()) candidates.push_back(std::move(*candidate));
    } catch (const std::exception&) {
      // A candidate that cannot be formed is left out.
    }
  };
  if (filter_index && in_row(row, *filter_index)) {
    add([&] { return std::optional(utils::text_form(cell_at(row, *filter_index))); });
  }
  if (include_name && in_row(row, name_idx)) {
    add([&] { return std::optional(utils::text_form(cell_at(row, name_idx))); });
  }
  if (include_total && in_row(row, amount_idx) && !cell_at(row, amount_idx).is_empty()) {
    add([&] { return two_decimal_total(cell_at(row, amount_idx)); });
  }
  return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
    return lower(text::strip(candidate)).find(token) != std::string::npos;
  });
}

// ---- converter set-up -----------------------------------------------------------------

EFTConverter::EFTConverter(std::shared_ptr<db::Database> db, bool test_mode) : test_mode_(test_mode) {
  if (db) db_ = std::move(db);
  else if (!test_mode_) db_ = db::get_db_instance();
  if (test_mode_) {
    field_order_ = EFT_FIELD_ORDER;
  } else {
    validator_.emplace();
    field_order_ = validator_->field_order;
  }
  output_profiles_ = {{"standard", field_order_}, {"atb_cpa005", field_order_}};
  if (!db_) return;
  try {
    const auto stored = read_setting("eft_output_profile");
    const std::string name = lower(text::strip((stored && !stored->empty()) ? *stored : std::string("standard")));
    const auto it = output_profiles_.find(name);
    field_order_ = it == output_profiles_.end() ? output_profiles_.at("standard") : it->second;
  } catch (const std::exception&) {
    // The built-in order stays.
  }
}

std::optional<std::string> EFTConverter::read_setting(const std::string& key) const {
  return attached(db_->settings, "settings").get_setting(key);
}

// ---- field builders -------------------------------------------------------------------

std::string EFTConverter::compute_due_date_ddmmyy() const {
  try {
    std::string mode = "today";
    std::optional<std::string> fixed;
    std::int64_t offset = 0;
    if (db_) {
      try {
        const auto v = read_setting("due_date_mode");
        mode = lower(text::strip((v && !v->empty()) ? *v : std::string("today")));
      } catch (const std::exception&) {
      }
      try {
        fixed = read_setting("due_date_fixed");
      } catch (const std::exception&) {
      }
      try {
        const auto v = read_setting("due_date_offset_days");
        if (v && !text::is_blank(*v)) offset = text::parse_int(*v).value_or(0);
      } catch (const std::exception&) {
      }
    }
    const auto base = to_ymd(local_now());
    if (mode == "fixed" && fixed && !fixed->empty()) {
      const auto date = parse_iso_date(*fixed);
      return ddmmyy(date ? *date : base);
    }
    if (mode == "offset") {
      // Past about eleven thousand years either way no day of the years 1 to 9999 is reachable.
      if (offset > 4'000'000 || offset < -4'000'000) return ddmmyy(base);
      const std::chrono::year_month_day shifted{std::chrono::sys_days{base} + std::chrono::days{offset}};
      const int year = static_cast<int>(shifted.year());
      return ddmmyy(year >= 1 && year <= 9999 ? shifted : base);
    }
    return ddmmyy(base);
  } catch (...) {
    return format_date();
  }
}

std::string EFTConverter::create_memo2(const std::optional<std::string>& audit, const Cell& ref,
                                       std::size_t max_length) {
  std::string audit_part;
  if (!audit || audit->empty()) {
    audit_part = "A000";
  } else {
    for (const char c : *audit) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) audit_part += c;
    }
  }
  // The number 0 (a false flag included) and an empty cell or text give no reference.
  const bool zero = (ref.is_int() && ref.as_int() == 0) || (ref.is_float() && ref.as_float() == 0.0) ||
                    (ref.is_bool() && !ref.as_bool());
  const bool empty = ref.is_empty() || (ref.is_text() && ref.as_text().empty());
  std::string ref_part = "0000";
  if (!zero && !empty) {
    const std::string form = utils::text_form(ref);
    if (all_digits(form)) ref_part = form;
  }
  return cut_chars(audit_part + "X" + ref_part, max_length);
}

std::string EFTConverter::create_memo1(const std::tm& date_obj, std::size_t max_length) {
  return cut_chars(strftime_text(date_obj, "%Y%m%d"), max_length);
}

std::string EFTConverter::clean_name(const std::string& name, std::size_t max_length) {
  return utils::clean_receiver_name(text::Scalar(name), static_cast<int>(max_length));
}

std::string EFTConverter::format_date() { return strftime_text(local_now(), "%d%m%y"); }

// ---- settings of a run ----------------------------------------------------------------

EFTConverter::ColumnPositions EFTConverter::read_column_positions() const {
  ColumnPositions columns;
  if (!db_) return columns;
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
    filter.enabled = read_setting("filter_column_enabled") == on;
    const auto token = read_setting("filter_column_string");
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

// ---- reading the report ---------------------------------------------------------------

namespace {

// The audit number of an audit header row: cell 0 is text beginning "Audit #:", with every
// "Audit #:" taken out and the rest stripped.
std::optional<std::string> audit_number(const ReportRow& row) {
  if (row.empty() || !row[0].is_text()) return std::nullopt;
  const std::string& s = row[0].as_text();
  if (s.rfind(kAuditMarker, 0) != 0) return std::nullopt;
  std::string rest;
  for (std::size_t pos = 0;;) {
    const std::size_t hit = s.find(kAuditMarker, pos);
    rest.append(s, pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) break;
    pos = hit + kAuditMarker.size();
  }
  return strip(rest);
}

std::string transaction_repr(const Transaction& t, const ReportRow& row) {
  std::string out = "{'vendor_name': '" + t.vendor_name + "', 'audit': ";
  out += t.audit ? "'" + *t.audit + "'" : std::string("None");
  out += ", 'amount': " + cell_repr(t.amount) + ", 'reference': " + cell_repr(t.reference) + ", 'row': [";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + cell_repr(row[i]);
  return out + "]}";
}

// Keeps positions 0, n, 2n, ... of every run of transactions under one audit.
std::vector<Transaction> collapse(std::vector<Transaction> transactions, std::int64_t n) {
  if (n <= 1) return transactions;
  std::vector<Transaction> kept;
  std::int64_t position = 0;
  std::optional<std::string> run_audit;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    if (i == 0 || transactions[i].audit != run_audit) {
      run_audit = transactions[i].audit;
      position = 0;
    }
    if (position % n == 0) kept.push_back(std::move(transactions[i]));
    ++position;
  }
  return kept;
}

}  // namespace

void EFTConverter::survey(const std::vector<ReportRow>& sheet) const {
  struct Group {
    std::string audit;
    std::vector<std::size_t> rows;
  };
  std::vector<Group> groups;
  std::optional<std::string> current;
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    if (auto audit = audit_number(sheet[i])) {
      if (current && !rows.empty()) groups.push_back({*current, rows});
      rows.clear();
      current = std::move(audit);
      rows.push_back(i);
    } else if (current) {
      rows.push_back(i);
    }
  }
  if (current && !rows.empty()) groups.push_back({*current, rows});
  if (groups.empty()) {
    say("DEBUG: No audit groups found with standard method, trying alternative detection");
    for (std::size_t i = 0; i < sheet.size(); ++i) {
      for (std::size_t col = 0; col < sheet[i].size(); ++col) {
        const Cell& cell = sheet[i][col];
        if (cell.is_text() && cell.as_text().find(kAuditMarker) != std::string::npos) {
          say("DEBUG: Found audit header at row " + std::to_string(i) + ", column " + std::to_string(col) + ": " +
              cell.as_text());
        }
      }
    }
  }
  say("DEBUG: Found " + std::to_string(groups.size()) + " audit groups:");
  for (std::size_t k = 0; k < groups.size(); ++k) {
    std::vector<std::string> numbers;
    for (const std::size_t r : groups[k].rows) numbers.push_back(std::to_string(r));
    say("  Group " + std::to_string(k + 1) + ": Audit " + groups[k].audit + " - Rows [" + join(numbers, ", ") + "]");
  }
}

std::vector<Transaction> EFTConverter::collect_transactions(const std::vector<ReportRow>& sheet,
                                                            const ColumnPositions& columns) const {
  std::vector<Transaction> transactions;
  std::optional<std::string> current_audit;
  auto shown = [](const ReportRow& row, std::size_t pos) {
    return row.size() > pos ? cell_repr(row[pos]) : std::string("N/A");
  };
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    const ReportRow& row = sheet[i];
    const std::string row_label = "  DEBUG: Row " + std::to_string(i) + ": ";
    if (auto audit = audit_number(row)) {
      current_audit = std::move(audit);
      if (test_mode_) say(row_label + "Found audit header -> " + *current_audit);
      continue;
    }
    const bool has_name = in_row(row, columns.name_idx) && cell_at(row, columns.name_idx).is_text() &&
                          !text::is_blank(cell_at(row, columns.name_idx).as_text());
    if (!has_name) {
      if (test_mode_) say(row_label + "No vendor name found - " + shown(row, 2));
      continue;
    }
    if (!in_row(row, columns.amount_idx) || !cell_at(row, columns.amount_idx).is_number()) {
      if (test_mode_) say(row_label + "No amount found - " + shown(row, 12));
      continue;
    }
    Transaction t;
    t.vendor_name = strip(cell_at(row, columns.name_idx).as_text());
    t.audit = current_audit;
    t.amount = cell_at(row, columns.amount_idx);
    t.reference = in_row(row, columns.reference_idx) && !cell_at(row, columns.reference_idx).is_empty()
                      ? cell_at(row, columns.reference_idx)
                      : Cell::text("");
    t.row = i;
    if (test_mode_) say(row_label + "Added transaction " + transaction_repr(t, row));
    transactions.push_back(std::move(t));
  }
  return transactions;
}

// ---- the run --------------------------------------------------------------------------

std::string EFTConverter::join_line(const EftRecord& record) const {
  std::string line;
  for (std::size_t i = 0; i < field_order_.size(); ++i) {
    if (i) line += ',';
    const auto it = record.find(field_order_[i]);
    if (it != record.end()) line += it->second;
  }
  return line;
}

EftRecord EFTConverter::placeholder_record(const std::vector<Transaction>& transactions) const {
  return {{"Debit/credit", constants::DEFAULT_DEBIT_CREDIT},
          {"Transaction code", constants::DEFAULT_TRANSACTION_CODE},
          {"Amount", "100"},
          {"Due date", compute_due_date_ddmmyy()},
          {"Memo 2 (Sundry data)", "A000X0000"},
          {"Receiver name", transactions.empty() ? utils::PLACEHOLDER_CO : clean_name(transactions[0].vendor_name)},
          {"Memo 1 (Cross reference)", create_memo1(local_now())},
          {"Receiver bank number", "001"},
          {"Receiver transit number", "12345"},
          {"Receiver account number", "1234567890"}};
}

std::string EFTConverter::no_records_message(const RowFilter& filter) const {
  std::optional<std::string> enabled;
  std::optional<std::string> token;
  if (db_) {
    try {
      enabled = read_setting("filter_column_enabled");
      if (enabled == std::optional<std::string>("true")) token = read_setting("filter_column_string");
    } catch (const std::exception&) {
      enabled.reset();
    }
  }
  if (enabled != std::optional<std::string>("true")) return "No valid records found for conversion.";
  const std::string shown = (token && !token->empty()) ? *token : std::string("eft");
  // Name the column the filter really tests; without a usable one, the default column B.
  const std::string column =
      filter.filter_index && *filter.filter_index >= 0 ? column_letter(*filter.filter_index) : std::string("B");
  return "No records match the filter criteria '" + shown + "' in column " + column +
         ". Please check your filter settings.";
}

void EFTConverter::run_conversion(const std::string& excel_file, std::optional<std::int64_t> job_id,
                                  ConversionResult& out) {
  // The sheet's first row holds the column names and is never data.
  std::vector<ReportRow> sheet = std::move(platform::xlsx::read_first_sheet(excel_file).rows);
  if (!sheet.empty()) sheet.erase(sheet.begin());
  if (test_mode_) survey(sheet);

  const ColumnPositions columns = read_column_positions();
  std::vector<Transaction> transactions = collect_transactions(sheet, columns);
  if (test_mode_) {
    say("DEBUG: Total vendor_transactions collected: " + std::to_string(transactions.size()));
    for (std::size_t k = 0; k < transactions.size(); ++k) {
      say("  Transaction " + std::to_string(k + 1) + ": " + transaction_repr(transactions[k], sheet[transactions[k].row]));
    }
  }
  transactions = collapse(std::move(transactions), read_collapse_n());
  const RowFilter filter = read_filter(columns);

  std::vector<std::string> lines;
  // Each payee's record is read once per run: opening its bank details costs a key
  // derivation, and a report pays the same vendor on many rows.
  std::map<std::string, std::optional<db::Json>> vendor_records;
  for (const Transaction& t : transactions) {
    std::string institution = "001", transit = "12345", account = "1234567890";
    if (db_) {
      db::VendorRepository& vendors = attached(db_->vendors, "vendors");
      auto known = vendor_records.find(t.vendor_name);
      if (known == vendor_records.end()) {
        known = vendor_records.emplace(t.vendor_name, vendors.get_vendor_by_name(t.vendor_name)).first;
      }
      const std::optional<db::Json>& vendor = known->second;
      std::optional<std::string> acc, inst, tr;
      if (vendor) {
        acc = json_text(*vendor, "account_number");
        inst = json_text(*vendor, "institution_number");
        tr = json_text(*vendor, "transit_number");
      }
      if (!vendor || blank_field(acc) || blank_field(inst) || blank_field(tr)) {
        out.missing_vendors.push_back(t.vendor_name);
        if (!vendor) {
          try {
            db::VendorData data;
            data.name = t.vendor_name;
            (void)vendors.insert_vendor(data);
            // Later rows for this payee find it on file, still without bank details.
            known->second = db::Json::object();
          } catch (const std::exception& e) {
            say("Error creating vendor '" + t.vendor_name + "': " + e.what());
          }
        }
        continue;
      }
      institution = *inst;
      transit = *tr;
      account = *acc;
    }
    const auto cents = amount_field(t.amount);
    if (!cents) {
      out.errors.push_back("Invalid amount (not exact cents) for vendor '" + t.vendor_name +
                           "': " + utils::text_form(t.amount));
      continue;
    }
    const std::string due_date = compute_due_date_ddmmyy();
    const std::string receiver = clean_name(t.vendor_name);
    const std::string memo2 = create_memo2(t.audit, t.reference);
    const std::string memo1 = create_memo1(local_now());
    const EftRecord record = {{"Debit/credit", constants::DEFAULT_DEBIT_CREDIT},
                              {"Transaction code", constants::DEFAULT_TRANSACTION_CODE},
                              {"Amount", *cents},
                              {"Due date", due_date},
                              {"Memo 2 (Sundry data)", memo2},
                              {"Receiver name", receiver},
                              {"Memo 1 (Cross reference)", memo1},
                              {"Receiver bank number", institution},
                              {"Receiver transit number", transit},
                              {"Receiver account number", account}};
    if (filter.enabled) {
      bool keep = true;
      try {
        keep = filter.row_matches_filters(sheet[t.row]);
      } catch (const std::exception&) {
        keep = true;  // a failing predicate lets the record through
      }
      if (!keep) continue;
    }
    lines.push_back(join_line(record));
  }

  if (!out.missing_vendors.empty() && !test_mode_) return;

  if (lines.empty()) {
    const bool test_env = utils::system_facts().env("QUORVANE_TEST_MODE") == std::optional<std::string>("1");
    if (test_mode_ || test_env) {
      out.csv_content = join_line(placeholder_record(transactions));
      out.errors.clear();
    } else {
      out.errors.push_back(no_records_message(filter));
    }
  } else {
    out.csv_content = join(lines, "\n");
    if (validator_) {
      const auto findings = validator_->validate_csv_content(out.csv_content);
      if (!(findings.size() == 1 && findings[0] == kValidAnswer)) {
        out.errors.insert(out.errors.end(), findings.begin(), findings.end());
      }
    }
  }

  if (job_id && *job_id != 0 && !out.csv_content.empty() && db_) {
    update_job(*db_, *job_id, out.errors.empty() ? "converted" : "validation_failed", join(out.errors, "\n"),
               out.csv_content);
  }
}

ConversionResult EFTConverter::convert_excel_to_eft(const std::string& excel_file, std::optional<std::int64_t> job_id) {
  ConversionResult out;
  try {
    run_conversion(excel_file, job_id, out);
  } catch (const std::exception& e) {
    const std::string error_msg = std::string("Error converting Excel to EFT: ") + e.what();
    out.errors.push_back(error_msg);
    if (job_id && *job_id != 0 && db_) update_job(*db_, *job_id, "failed", error_msg);
  }
  return out;
}

// ---- export ---------------------------------------------------------------------------

bool EFTConverter::export_csv_to_file(const std::string& csv_content, const std::string& output_path) {
  try {
    const fs::path target = fs::absolute(output_path);
    const fs::path folder = prepare_folder(target.parent_path());
    const std::string staging = write_staging_file(folder, csv_content);
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(staging.c_str());
      throw std::system_error(err, std::generic_category(), target.string());
    }
    return true;
  } catch (const std::exception& e) {
    say(std::string("Error exporting CSV: ") + e.what());
    return false;
  }
}

// ---- job conversion -------------------------------------------------------------------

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
    log().warn("Could not raise payments_processed_total: {}", utils::log_safe(e.what()));
  }
}

ProcessJobResult EFTConverter::run_job(std::int64_t job_id, const std::string& temp_path,
                                       const std::optional<std::string>& input_filename, bool return_details,
                                       std::optional<std::string>& written_export) {
  ProcessJobResult result;
  ConversionResult converted = convert_excel_to_eft(temp_path, job_id);

  if (!converted.missing_vendors.empty() && !test_mode_) {
    const std::string message =
        "Missing vendor banking details detected. The following vendor(s) were added to your vendor list and are "
        "awaiting account details: " +
        join(converted.missing_vendors, ", ") +
        ". Open Vendors to fill in Institution, Transit, and Account, then re-run Convert.";
    update_job(*db_, job_id, "missing_vendors", message);
    result.missing_vendors = std::move(converted.missing_vendors);
    return result;
  }
  if (!converted.errors.empty()) {
    update_job(*db_, job_id, "validation_failed", join(converted.errors, "\n"));
    result.errors = std::move(converted.errors);
    return result;
  }

  const auto folder_setting = read_setting("export_folder");
  const std::string folder =
      (folder_setting && !folder_setting->empty()) ? *folder_setting : constants::DEFAULT_EXPORT_FOLDER();
  std::string base_name = "export";
  std::string file_name = last_component(input_filename.value_or(""));
  // The system would end the path at a NUL, dropping the export suffix the clean-ups look for.
  std::erase(file_name, '\0');
  if (!file_name.empty()) base_name = file_name.substr(0, file_name.size() - extension_of(file_name).size());
  const std::string stem = base_name + "_" + strftime_text(local_now(), "%Y%m%d_%H%M%S");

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

ProcessJobResult EFTConverter::process_job(std::int64_t job_id, bool return_details) {
  if (!db_) throw std::logic_error("process_job needs a database");
  // Every answer carries its details when they are asked for, so a caller never has to
  // run the conversion a second time to learn its outcome.
  auto answer = [return_details](ProcessJobResult r) {
    if (return_details && !r.details) r.details = ConversionDetails{};
    if (!return_details) r.details.reset();
    return r;
  };
  const auto job = attached(db_->jobs, "jobs").get_job(job_id);
  if (!job) {
    ProcessJobResult r;
    r.errors = {"Job with ID " + std::to_string(job_id) + " not found."};
    return answer(std::move(r));
  }
  const auto input = json_bytes(*job, "input_file");
  if (!input || input->empty()) {
    ProcessJobResult r;
    r.errors = {"Job has no input file."};
    return answer(std::move(r));
  }
  const std::optional<std::string> input_filename = json_text(*job, "input_filename");
  const std::string extension = ascii_lower(extension_of(last_component(input_filename.value_or(""))));
  const std::string suffix = (extension == ".xlsx" || extension == ".xls") ? extension : ".xlsx";

  TempWorkbook temp(suffix, *input);
  std::optional<std::string> written_export;
  ProcessJobResult result;
  try {
    result = run_job(job_id, temp.path(), input_filename, return_details, written_export);
  } catch (const std::exception& e) {
    const std::string error_msg = std::string("Error processing job: ") + e.what();
    if (written_export) {
      // No job names this file now, so nothing would ever remove it.
      std::error_code ec;
      fs::remove(*written_export, ec);
      if (ec) log().warn("Could not remove the export file of a failed conversion: {}", ec.message());
    }
    update_job(*db_, job_id, "failed", error_msg);
    result = ProcessJobResult{};
    result.errors = {error_msg};
  }
  std::error_code ec;
  temp.remove(ec);
  if (ec) {
    if (!result.success) throw fs::filesystem_error("Cannot remove temporary workbook file", ec);
    log().warn("Could not remove temporary workbook file: {}", ec.message());
  }
  return answer(std::move(result));
}

}  // namespace quorvane::core
