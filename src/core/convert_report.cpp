// Reading the payment report: the sheet's rows, the audit groups and the payment rows
// they hold, collapsed as the run's settings ask.
#include "core/convert.h"

#include <utility>

#include "core/convert_internal.h"
#include "platform/xlsx/reader.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core {

namespace text = utils::text;
using utils::Cell;
using namespace convert_detail;

namespace {

// The audit number of an audit header row: cell 0 is text beginning "Audit #:", with every
// "Audit #:" taken out and the rest stripped.
std::optional<std::string> audit_number(const ReportRow& row) {
  // Both tests must precede the read: an empty row has no cell 0, and a number or empty cell there
  // has no text to compare.
  if (row.empty() || !row[0].is_text()) return std::nullopt;
  const std::string& s = row[0].as_text();
  // A search from position 0 backwards can match only at the very start, so a cell with other text
  // before the marker is no header here. survey looks for such cells separately.
  if (s.rfind(kAuditMarker, 0) != 0) return std::nullopt;
  std::string rest;
  // Copies the stretches between markers. For "Audit #:12Audit #:7" the first hit is at 0 and adds
  // nothing, the next at 10 adds "12", and the last search fails and adds "7", giving "127". A
  // cell holding the marker alone gives an empty number, which still counts as a header.
  for (std::size_t pos = 0;;) {
    const std::size_t hit = s.find(kAuditMarker, pos);
    rest.append(s, pos, hit == std::string::npos ? std::string::npos : hit - pos);
    if (hit == std::string::npos) break;
    pos = hit + kAuditMarker.size();
  }
  return strip(rest);
}

// One line for the test-run log, in the style of a Python dict. `row` must be the row the
// transaction was read from, since the transaction itself keeps only its index.
std::string transaction_repr(const Transaction& t, const ReportRow& row) {
  std::string out = "{'vendor_name': '" + utils::log_safe(t.vendor_name) + "', 'audit': ";
  out += t.audit ? "'" + utils::log_safe(*t.audit) + "'" : std::string("None");
  out += ", 'amount': " + cell_repr(t.amount) + ", 'reference': " + cell_repr(t.reference) + ", 'row': [";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + cell_repr(row[i]);
  return out + "]}";
}

// Two audit numbers are one audit when their texts are equal (or both are absent).
bool same_audit(const std::shared_ptr<const std::string>& a, const std::shared_ptr<const std::string>& b) {
  // Compares texts, not pointers, because collect_transactions makes a new string for each header.
  // Two headers in a row with the same number therefore form one run in collapse.
  return (!a && !b) || (a && b && *a == *b);
}

// Keeps positions 0, n, 2n, ... of every run of transactions under one audit.
std::vector<Transaction> collapse(std::vector<Transaction> transactions, std::int64_t n) {
  // Also keeps a zero divisor away from the modulo below.
  if (n <= 1) return transactions;
  std::vector<Transaction> kept;
  std::int64_t position = 0;
  std::shared_ptr<const std::string> run_audit;
  for (std::size_t i = 0; i < transactions.size(); ++i) {
    // Only the run just before counts: audits A, B, A make three runs, and the second A starts
    // again at position 0. The pointer is copied before the transaction is moved from, so the
    // comparison stays valid.
    if (i == 0 || !same_audit(transactions[i].audit, run_audit)) {
      run_audit = transactions[i].audit;
      position = 0;
    }
    // With n = 3 and seven payments under one audit, positions 0, 3 and 6 are kept. The first
    // payment of a run is kept whatever n is.
    if (position % n == 0) kept.push_back(std::move(transactions[i]));
    ++position;
  }
  return kept;
}

}  // namespace

// Writes to the log only; the payments are gathered independently by collect_transactions. Row
// numbers count from the first data row, as read_report has dropped the column names by then.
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
      // A group is closed by the header that follows it, so the last one has to be closed after
      // the loop.
      if (current && !rows.empty()) groups.push_back({*current, rows});
      rows.clear();
      current = std::move(audit);
      // The header's own index opens its group. Rows above the first header belong to no group.
      rows.push_back(i);
    } else if (current) {
      rows.push_back(i);
    }
  }
  if (current && !rows.empty()) groups.push_back({*current, rows});
  // This search only reports where the marker stands; it adds no group, so the count logged below
  // remains 0.
  if (groups.empty()) {
    say("DEBUG: No audit groups found with standard method, trying alternative detection");
    for (std::size_t i = 0; i < sheet.size(); ++i) {
      for (std::size_t col = 0; col < sheet[i].size(); ++col) {
        const Cell& cell = sheet[i][col];
        if (cell.is_text() && cell.as_text().find(kAuditMarker) != std::string::npos) {
          say("DEBUG: Found audit header at row " + std::to_string(i) + ", column " + std::to_string(col) + ": " +
              utils::log_safe(cell.as_text()));
        }
      }
    }
  }
  say("DEBUG: Found " + std::to_string(groups.size()) + " audit groups:");
  for (std::size_t k = 0; k < groups.size(); ++k) {
    std::vector<std::string> numbers;
    for (const std::size_t r : groups[k].rows) numbers.push_back(std::to_string(r));
    say("  Group " + std::to_string(k + 1) + ": Audit " + utils::log_safe(groups[k].audit) + " - Rows [" +
        text::join(numbers, ", ") + "]");
  }
}

// Walks the sheet once in order. A payment needs a non-blank text name and a numeric amount; other
// rows are passed over without an error. Payments above the first header carry a null audit.
std::vector<Transaction> EFTConverter::collect_transactions(const std::vector<ReportRow>& sheet,
                                                            const ColumnPositions& columns) const {
  std::vector<Transaction> transactions;
  std::shared_ptr<const std::string> current_audit;  // one copy, however many payments it heads
  auto shown = [](const ReportRow& row, std::size_t pos) {
    return row.size() > pos ? cell_repr(row[pos]) : std::string("N/A");
  };
  for (std::size_t i = 0; i < sheet.size(); ++i) {
    const ReportRow& row = sheet[i];
    // Only test runs write the row diagnostics; the label is not built otherwise.
    const auto row_label = [i] { return "  DEBUG: Row " + std::to_string(i) + ": "; };
    if (auto audit = audit_number(row)) {
      // Later payments share this string until the next header replaces the pointer; those already
      // collected keep the old one alive.
      current_audit = std::make_shared<const std::string>(std::move(*audit));
      if (test_mode_) say(row_label() + "Found audit header -> " + utils::log_safe(*current_audit));
      continue;
    }
    // in_row comes first so that cell_at is asked only for positions the row has.
    const bool has_name = in_row(row, columns.name_idx) && cell_at(row, columns.name_idx).is_text() &&
                          !text::is_blank(cell_at(row, columns.name_idx).as_text());
    if (!has_name) {
      if (test_mode_) say(row_label() + "No vendor name found - " + shown(row, 2));
      continue;
    }
    // An amount stored as text is not converted: the row is skipped, even if the text looks like a
    // number.
    if (!in_row(row, columns.amount_idx) || !cell_at(row, columns.amount_idx).is_number()) {
      if (test_mode_) say(row_label() + "No amount found - " + shown(row, 12));
      continue;
    }
    Transaction t;
    t.vendor_name = strip(cell_at(row, columns.name_idx).as_text());
    t.audit = current_audit;
    t.amount = cell_at(row, columns.amount_idx);
    // The reference is optional: a missing or empty cell is replaced by a text cell and does not
    // drop the payment.
    t.reference = in_row(row, columns.reference_idx) && !cell_at(row, columns.reference_idx).is_empty()
                      ? cell_at(row, columns.reference_idx)
                      : Cell::text("");
    // An index into this same `sheet`; gather_transactions uses it to find the row again.
    t.row = i;
    if (test_mode_) say(row_label() + "Added transaction " + transaction_repr(t, row));
    transactions.push_back(std::move(t));
  }
  return transactions;
}

std::vector<ReportRow> EFTConverter::read_report(const WorkbookSource& workbook) const {
  // The sheet's first row holds the column names and is never data.
  std::vector<ReportRow> sheet =
      std::visit([](const auto& source) { return std::move(platform::xlsx::read_first_sheet(source).rows); }, workbook);
  // Erasing from an empty vector is undefined, hence the check. Every row index used afterwards is
  // one less than the row's position in the rows the reader returned.
  if (!sheet.empty()) sheet.erase(sheet.begin());
  if (test_mode_) survey(sheet);
  return sheet;
}

// `sheet` must be the one the transactions are collected from, as their row indexes are looked up
// in it.
std::vector<Transaction> EFTConverter::gather_transactions(const std::vector<ReportRow>& sheet,
                                                           const ColumnPositions& columns) const {
  std::vector<Transaction> transactions = collect_transactions(sheet, columns);
  // Logged before the collapse, so the list also shows the payments that the collapse drops.
  if (test_mode_) {
    say("DEBUG: Total vendor_transactions collected: " + std::to_string(transactions.size()));
    for (std::size_t k = 0; k < transactions.size(); ++k) {
      say("  Transaction " + std::to_string(k + 1) + ": " + transaction_repr(transactions[k], sheet[transactions[k].row]));
    }
  }
  return collapse(std::move(transactions), read_collapse_n());
}

}  // namespace quorvane::core
