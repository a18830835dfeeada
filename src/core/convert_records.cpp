// Building the records: the amount, due date, memo and name fields of each payment, the
// payee's bank details from the vendor book, the row filter and the record's CSV line.
#include "core/convert.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string_view>
#include <unordered_map>

#include "core/convert_internal.h"
#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_records.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "platform/xlsx/cell_reference.h"
#include "platform/xlsx/reader.h"
#include "utils/constants.h"
#include "utils/money.h"
#include "utils/name_cleaning.h"
#include "utils/text.h"
#include "utils/wipe.h"
#include "utils/worker_pool.h"

namespace quorvane::core {

namespace constants = utils::constants;
namespace text = utils::text;
using utils::Cell;
using namespace convert_detail;

namespace {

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

// The due date of the settings read: a valid fixed date, today shifted by the offset when
// that stays within the years 1 to 9999, or else today.
std::string due_date_from(const std::string& mode, const std::optional<std::string>& fixed, std::int64_t offset,
                          const std::chrono::year_month_day& base) {
  if (mode == "fixed" && fixed && !fixed->empty()) {
    const auto date = parse_iso_date(*fixed);
    return ddmmyy(date ? *date : base);
  }
  if (mode != "offset") return ddmmyy(base);
  // Past about eleven thousand years either way no day of the years 1 to 9999 is reachable.
  if (offset > 4'000'000 || offset < -4'000'000) return ddmmyy(base);
  const std::chrono::year_month_day shifted{std::chrono::sys_days{base} + std::chrono::days{offset}};
  const int year = static_cast<int>(shifted.year());
  return ddmmyy(year >= 1 && year <= 9999 ? shifted : base);
}

// The three bank-number fields of a payee, wiped when the run lets them go.
struct BankDetails {
  std::string institution;
  std::string transit;
  std::string account;
  ~BankDetails() {
    for (std::string* number : {&institution, &transit, &account}) utils::wipe_text(*number);
  }
};

// The payees of a run: each name once, in the order of its first payment, with its
// look-up; a look-up is taken (and its lines written) when its payee's first row is reached.
struct Payee {
  const std::string* name = nullptr;          // the payments' vendor name
  std::string receiver_name;                  // the name cleaned for the record
  bool taken = false;                         // the look-up was taken into `vendor`
  std::optional<db::Json> vendor;             // the vendor book's record; nullopt when it has none
  std::optional<BankDetails> bank;            // set from `vendor` when all three numbers are there
  Payee() = default;
  Payee(Payee&&) = default;  // a moved record leaves no copy of its numbers behind
  Payee& operator=(Payee&&) = default;
  ~Payee() {
    if (vendor) db::wipe_vendor_record(*vendor);  // its opened numbers
  }
};

// The bank details of a vendor record: nullopt when any is blank.
std::optional<BankDetails> details_of(const std::optional<db::Json>& vendor) {
  if (!vendor) return std::nullopt;
  auto account = json_text(*vendor, "account_number");
  auto institution = json_text(*vendor, "institution_number");
  auto transit = json_text(*vendor, "transit_number");
  std::optional<BankDetails> details;
  if (!blank_field(account) && !blank_field(institution) && !blank_field(transit))
    details.emplace(*institution, *transit, *account);
  for (auto* copy : {&account, &institution, &transit})
    if (*copy) utils::wipe_text(**copy);
  return details;
}

// Adds a payee the vendor book lacks, without bank details; later rows of the run find it
// on file, still without them. A failed insert is tried again at the payee's next row.
void add_missing_vendor(db::VendorRepository& vendors, const std::string& name, std::optional<db::Json>& cached) {
  try {
    db::VendorData data;
    data.name = name;
    (void)vendors.insert_vendor(data);
    cached = db::Json::object();
  } catch (const std::exception& e) {
    say("Error creating vendor '" + name + "': " + e.what());
  }
}

// Payments built per task when the pool shares the work.
constexpr std::size_t kPaymentsPerTask = 1024;

// Runs fn(begin, end) over [0, count) in chunks on the pool (on this thread alone when small).
void in_chunks(utils::WorkerPool& pool, std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn) {
  if (count <= kPaymentsPerTask) {
    if (count) fn(0, count);
    return;
  }
  const std::size_t chunks = (count + kPaymentsPerTask - 1) / kPaymentsPerTask;
  pool.parallel_for(chunks, [&](std::size_t c) {
    fn(c * kPaymentsPerTask, std::min(count, (c + 1) * kPaymentsPerTask));
  });
}

// The start of the audit number that Memo 2 can show: the field takes at most 15 of its
// letters and digits, so a megabyte-long number is never copied whole for each record.
std::optional<std::string> memo_audit(const std::shared_ptr<const std::string>& audit) {
  if (!audit) return std::nullopt;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < audit->size(); ++i) {
    const char c = (*audit)[i];
    if (((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && ++kept == 15) {
      return audit->substr(0, i + 1);
    }
  }
  return *audit;
}

// True when the row of the record passes the filter; a failing predicate lets it through.
bool passes_filter(const RowFilter& filter, const ReportRow& row) {
  if (!filter.enabled) return true;
  try {
    return filter.row_matches_filters(row);
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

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
  return index < 0 ? std::string() : platform::xlsx::column_letters(static_cast<std::uint64_t>(index));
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

// ---- field builders -------------------------------------------------------------------

std::string EFTConverter::compute_due_date_ddmmyy() const {
  try {
    // Each setting is read on its own; one that cannot be read keeps its default.
    const auto setting = [this](const char* key) -> std::optional<std::string> {
      if (!db_) return std::nullopt;
      try {
        return read_setting(key);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    const auto mode = setting("due_date_mode");
    const auto fixed = setting("due_date_fixed");
    const auto offset = setting("due_date_offset_days");
    std::int64_t days = 0;
    if (offset && !text::is_blank(*offset)) days = text::parse_int(*offset).value_or(0);
    return due_date_from(lower(text::strip((mode && !mode->empty()) ? *mode : std::string("today"))), fixed, days,
                         to_ymd(local_now()));
  } catch (...) {
    return format_date();
  }
}

const std::string& EFTConverter::run_due_date() const {
  if (!run_due_date_) run_due_date_ = compute_due_date_ddmmyy();
  return *run_due_date_;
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
  return cut_chars(text::format_time(date_obj, "%Y%m%d"), max_length);
}

std::string EFTConverter::clean_name(const std::string& name, std::size_t max_length) {
  return utils::clean_receiver_name(text::Scalar(name), static_cast<int>(max_length));
}

std::string EFTConverter::format_date() { return text::format_time(local_now(), "%d%m%y"); }

// ---- the records of a run -------------------------------------------------------------


std::vector<std::string> EFTConverter::line_fields(const EftRecord& record) const {
  std::vector<std::string> fields;
  fields.reserve(field_order_.size());
  for (const std::string& name : field_order_) {
    const auto it = record.find(name);
    fields.push_back(it != record.end() ? it->second : std::string());
  }
  return fields;
}

std::string EFTConverter::join_line(const EftRecord& record) const { return text::join(line_fields(record), ","); }

EftRecord EFTConverter::placeholder_record(const std::vector<Transaction>& transactions) const {
  return {{"Debit/credit", constants::DEFAULT_DEBIT_CREDIT},
          {"Transaction code", constants::DEFAULT_TRANSACTION_CODE},
          {"Amount", "100"},
          {"Due date", run_due_date()},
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

std::vector<bool> EFTConverter::filter_verdicts(const std::vector<Transaction>& transactions,
                                                const std::vector<ReportRow>& sheet, const RowFilter& filter) {
  std::vector<bool> passes;
  passes.reserve(transactions.size());
  for (const Transaction& t : transactions) passes.push_back(passes_filter(filter, sheet[t.row]));
  return passes;
}

std::vector<std::vector<std::string>> EFTConverter::build_lines(const std::vector<Transaction>& transactions,
                                                                const std::vector<bool>& passes,
                                                                ConversionResult& out) const {
  utils::WorkerPool& pool = pool_ ? *pool_ : utils::WorkerPool::shared();
  // Each payee once, in the order of its first payment.
  std::vector<Payee> payees;
  std::vector<std::size_t> payee_of(transactions.size());
  {
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t k = 0; k < transactions.size(); ++k) {
      const auto [it, fresh] = index.emplace(transactions[k].vendor_name, payees.size());
      if (fresh) {
        payees.emplace_back();
        payees.back().name = &transactions[k].vendor_name;
      }
      payee_of[k] = it->second;
    }
  }
  in_chunks(pool, payees.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) payees[p].receiver_name = clean_name(*payees[p].name);
  });

  // Each line's slot: the position of its field among the ten, -1 for a name the profile
  // does not know (left empty).
  enum Slot { kDebitCredit, kCode, kAmount, kDueDate, kMemo2, kName, kMemo1, kBank, kTransit, kAccount };
  std::vector<int> slots;
  for (const std::string& name : field_order_) {
    const auto it = std::find(EFT_FIELD_ORDER.begin(), EFT_FIELD_ORDER.end(), name);
    slots.push_back(it == EFT_FIELD_ORDER.end() ? -1 : static_cast<int>(it - EFT_FIELD_ORDER.begin()));
  }
  // What needs no bank details goes into every payment's line first: it depends on the
  // payment alone. The due date and the bank numbers are filled in later. The lines are
  // made on this thread with their longer texts and finished on the pool with short ones
  // only: what this thread freed (the sheet) is taken again, rather than every worker
  // growing a heap of its own that outlives the run.
  // Each text is copied in at its size, so the heap blocks the sheet's texts left are used again.
  std::vector<std::vector<std::string>> lines;
  lines.reserve(transactions.size());
  for (std::size_t k = 0; k < transactions.size(); ++k) {
    std::vector<std::string>& line = lines.emplace_back();
    line.reserve(slots.size());
    for (const int slot : slots) {
      if (slot == kDebitCredit) line.push_back(constants::DEFAULT_DEBIT_CREDIT);
      else if (slot == kCode) line.push_back(constants::DEFAULT_TRANSACTION_CODE);
      else if (slot == kName) line.push_back(payees[payee_of[k]].receiver_name);
      else line.emplace_back();
    }
  }
  std::vector<char> exact_cents(transactions.size());
  in_chunks(pool, transactions.size(), [&](std::size_t begin, std::size_t end) {
    const std::string memo1 = create_memo1(local_now());
    for (std::size_t k = begin; k < end; ++k) {
      const Transaction& t = transactions[k];
      std::optional<std::string> cents = amount_field(t.amount);
      exact_cents[k] = cents.has_value();
      std::vector<std::string>& line = lines[k];
      for (std::size_t f = 0; f < slots.size(); ++f) {
        switch (slots[f]) {
          case kAmount: line[f] = cents.value_or(""); break;
          case kMemo2: line[f] = create_memo2(memo_audit(t.audit), t.reference); break;
          case kMemo1: line[f] = memo1; break;
          default: break;
        }
      }
    }
  });

  db::VendorLookups lookups;
  if (db_ && !transactions.empty()) {
    std::vector<std::string> names;
    names.reserve(payees.size());
    for (const Payee& p : payees) names.push_back(*p.name);
    lookups = attached(db_->vendors, "vendors").query_repo.find_vendors_by_name(names, pool_);
  }

  // In payment order: the look-ups' lines, the payees noted as missing, the vendors added
  // and the amount errors, as each payment is reached. The lines kept move to the front.
  static const BankDetails kSampleBank{"001", "12345", "1234567890"};  // every payee's without a database
  std::vector<const BankDetails*> kept_banks;  // the bank details of each kept line
  const std::string* due_date = nullptr;       // the run's one due date, from its first record
  for (std::size_t k = 0; k < transactions.size(); ++k) {
    const Transaction& t = transactions[k];
    const BankDetails* bank = &kSampleBank;
    if (db_) {
      db::VendorRepository& vendors = attached(db_->vendors, "vendors");
      Payee& payee = payees[payee_of[k]];
      if (!payee.taken) {
        payee.vendor = lookups.take(payee_of[k]);
        payee.taken = true;
        payee.bank = details_of(payee.vendor);
      }
      if (!payee.bank) {
        out.missing_vendors.push_back(t.vendor_name);
        if (!payee.vendor) add_missing_vendor(vendors, t.vendor_name, payee.vendor);
        continue;
      }
      bank = &*payee.bank;
    }
    if (!exact_cents[k]) {
      out.errors.push_back("Invalid amount (not exact cents) for vendor '" + t.vendor_name +
                           "': " + utils::text_form(t.amount));
      continue;
    }
    due_date = &run_due_date();
    if (!passes[k]) continue;
    if (kept_banks.size() != k) lines[kept_banks.size()] = std::move(lines[k]);
    kept_banks.push_back(bank);
  }
  lines.resize(kept_banks.size());
  in_chunks(pool, lines.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t f = 0; f < slots.size(); ++f) {
        switch (slots[f]) {
          case kDueDate: lines[i][f] = *due_date; break;
          case kBank: lines[i][f] = kept_banks[i]->institution; break;
          case kTransit: lines[i][f] = kept_banks[i]->transit; break;
          case kAccount: lines[i][f] = kept_banks[i]->account; break;
          default: break;
        }
      }
    }
  });
  return lines;
}

}  // namespace quorvane::core
