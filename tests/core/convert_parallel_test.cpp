// A conversion whose payees' bank details open on many threads gives the export, job row,
// vendor book and log lines of one that opens them one after another; one due date and one
// date per run, even across midnight.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/db/store_bindings.h"
#include "support/convert_fixtures.h"
#include "support/frozen_clock.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::testing {
namespace {

using core::EFTConverter;
using Strings = std::vector<std::string>;

// Everything a run leaves that must not depend on how many threads opened the bank details.
struct RunTrace {
  bool success = false;
  Strings errors;
  Strings missing_vendors;
  std::string export_text;      // the export file's bytes, "" when none was written
  std::string job_row;          // the job row without its id and time stamps
  Strings vendor_book;          // every vendor: id, name and opened numbers
  Strings log_lines;            // every product log line, time stamps and run folder taken out
};

// Field by field, so that a difference shows where it is.
void expect_same(const RunTrace& got, const RunTrace& want) {
  EXPECT_EQ(got.success, want.success);
  EXPECT_EQ(got.errors, want.errors);
  EXPECT_EQ(got.missing_vendors, want.missing_vendors);
  EXPECT_EQ(got.export_text, want.export_text);
  EXPECT_EQ(got.job_row, want.job_row);
  EXPECT_EQ(got.vendor_book, want.vendor_book);
  EXPECT_EQ(got.log_lines.size(), want.log_lines.size());
  for (std::size_t i = 0; i < std::min(got.log_lines.size(), want.log_lines.size()); ++i) {
    ASSERT_EQ(got.log_lines[i], want.log_lines[i]) << "log line " << i;
  }
}

class ConvertParallelTest : public ConvertTest {
 protected:
  // A fresh signed-in book in its own folder, as `build` fills it, and one job of `report`.
  std::int64_t fresh_book(const std::string& folder, const std::function<void()>& build, const PaymentReport& report) {
    run_folder_ = root() / folder;
    fs::create_directories(run_folder_ / "db");
    db = std::make_shared<core::db::Database>((run_folder_ / "db" / "prod-jobs.db").string());
    for (const auto& binding : core::db::store_bindings()) binding.attach(*db);
    db->set_crypto(std::string("correct horse battery"), std::string("test-machine-id"));
    set_setting("export_folder", (run_folder_ / "exports").string());
    set_setting("due_date_mode", "fixed");
    set_setting("due_date_fixed", "2025-03-14");
    build();
    return insert_report_job(report, "Payments.xlsx");
  }

  RunTrace convert(std::int64_t job_id, std::size_t threads) {
    const fs::path log_file = run_folder_ / "run.log";
    utils::WorkerPool pool(threads);
    const auto level = utils::root_level();
    utils::set_root_level(spdlog::level::debug);
    utils::add_file_output(log_file, spdlog::level::debug);
    const auto result = EFTConverter(db, false, &pool).process_job(job_id, true);
    utils::flush_logs();
    utils::remove_all_outputs();
    utils::set_root_level(level);

    RunTrace t;
    t.success = result.success;
    t.errors = result.errors;
    t.missing_vendors = result.missing_vendors;
    if (result.export_path) t.export_text = read_file(*result.export_path);
    core::db::Json row = job(job_id);
    // The upload's bytes differ (the workbook writer stamps its file); the rest must not.
    for (const char* key : {"id", "input_file", "timestamp", "created_at", "updated_at"}) row.erase(key);
    // A sealed copy is fresh random bytes each time; only its size is the run's.
    for (auto& [key, value] : row.items())
      if (value.is_binary()) value = std::to_string(value.get_binary().size()) + " bytes";
    t.job_row = normalised(row.dump());
    for (const auto& v : db->vendors->get_vendors(1000, 0)) {
      t.vendor_book.push_back(v["id"].dump() + " " + v["name"].dump() + " " + v["institution_number"].dump() + " " +
                              v["transit_number"].dump() + " " + v["account_number"].dump());
    }
    std::ifstream in(log_file);
    for (std::string line; std::getline(in, line);) {
      // "[YYYY-MM-DD HH:MM:SS,mmm] " starts every line.
      t.log_lines.push_back(normalised(line.substr(line.find("] ") + 2)));
    }
    return t;
  }

  // Paths of the run's own folder and the export name's time stamp read the same in every run.
  std::string normalised(std::string text) const {
    const std::string folder = run_folder_.string();
    for (std::size_t at; (at = text.find(folder)) != std::string::npos;) text.replace(at, folder.size(), "<run>");
    static const std::regex stamp("_[0-9]{8}_[0-9]{6}");
    return std::regex_replace(text, stamp, "_<stamp>");
  }

  void add_payees() {
    for (int i = 0; i < 12; ++i) {
      add_vendor("Payee " + std::to_string(i), "0" + std::to_string(10 + i), std::to_string(20000 + i),
                 std::to_string(3000000 + i * 11));
    }
  }

  fs::path run_folder_;
};

// Twelve payees over sixty rows, each payee first met at a different place.
PaymentReport many_payees(const Strings& extra) {
  PaymentReport r;
  for (int row = 0; row < 60; ++row) {
    if (row % 8 == 0) r.audit(std::to_string(500 + row / 8));
    r.payment("Payee " + std::to_string((row * 7) % 12), 10.0 + row * 1.25, std::to_string(9000 + row));
    if (row % 20 == 5) {
      for (const auto& name : extra) r.payment(name, 42, std::to_string(row));
    }
  }
  return r;
}

TEST_F(ConvertParallelTest, AConvertedReportIsTheSameOnOneThreadAndOnMany) {
  std::vector<RunTrace> traces;
  for (std::size_t threads : {1u, 8u}) {
    const auto job_id = fresh_book("run" + std::to_string(threads), [&] { add_payees(); }, many_payees({}));
    traces.push_back(convert(job_id, threads));
  }
  const RunTrace& serial = traces[0];
  EXPECT_TRUE(serial.success);
  EXPECT_EQ(std::count(serial.export_text.begin(), serial.export_text.end(), '\n'), 59);
  EXPECT_NE(serial.export_text.find(",140325,"), std::string::npos);
  expect_same(traces[1], serial);
}

TEST_F(ConvertParallelTest, PayeesLackingDetailsAreTheSameOnOneThreadAndOnMany) {
  const Strings extra = {"Not On File", "Half Done", "Sealed Elsewhere", "Not On File"};
  auto build = [&] {
    add_payees();
    add_vendor("Half Done", "004", std::nullopt, "5555555");
    db->set_crypto(std::string("an older password"), std::string("test-machine-id"));
    add_vendor("Sealed Elsewhere", "005", "66666", "7777777");  // does not open under the current key
    db->set_crypto(std::string("correct horse battery"), std::string("test-machine-id"));
  };
  std::vector<RunTrace> traces;
  for (std::size_t threads : {1u, 8u}) {
    traces.push_back(convert(fresh_book("run" + std::to_string(threads), build, many_payees(extra)), threads));
  }
  const RunTrace& serial = traces[0];
  EXPECT_FALSE(serial.success);
  EXPECT_EQ(serial.missing_vendors.size(), 12u);  // three rows of four payees, report order
  EXPECT_EQ(serial.missing_vendors[0], "Not On File");
  EXPECT_EQ(serial.vendor_book.size(), 15u);  // "Not On File" added once
  expect_same(traces[1], serial);
}

// A report long enough to be built and checked in many chunks: each line is its own row's,
// in report order, and the amount errors keep report order, on one thread as on many.
TEST_F(ConvertParallelTest, ALongReportKeepsReportOrderAcrossChunks) {
  constexpr int kRows = 5000;
  auto long_report = [](bool bad_amounts, Strings& expected) {
    PaymentReport r;
    for (int row = 0; row < kRows; ++row) {
      if (row % 700 == 0) r.audit(std::to_string(800 + row / 700));
      const std::string payee = "Payee " + std::to_string((row * 5) % 12);
      // Cent fractions at and around the chunk edges.
      const bool bad = bad_amounts && (row % 1024 == 0 || row % 1024 == 1023 || row == kRows - 1);
      const double amount = bad ? 3.125 + row : 2.5 + row;
      r.payment(payee, amount, std::to_string(40000 + row));
      if (bad) {
        expected.push_back("Invalid amount (not exact cents) for vendor '" + payee + "': " +
                           utils::text::float_repr(amount));
      } else if (!bad_amounts) {
        expected.push_back(std::to_string(800 + row / 700) + "X" + std::to_string(40000 + row) + "," + payee + ",");
      }
    }
    return r;
  };
  for (const bool bad_amounts : {false, true}) {
    Strings expected;
    const PaymentReport report = long_report(bad_amounts, expected);
    std::vector<RunTrace> traces;
    for (std::size_t threads : {1u, 8u}) {
      const std::string folder = "long" + std::to_string(bad_amounts) + "_" + std::to_string(threads);
      traces.push_back(convert(fresh_book(folder, [&] { add_payees(); }, report), threads));
    }
    const RunTrace& serial = traces[0];
    if (bad_amounts) {
      EXPECT_FALSE(serial.success);
      EXPECT_EQ(serial.errors, expected);
    } else {
      ASSERT_TRUE(serial.success);
      std::istringstream lines(serial.export_text);
      std::size_t n = 0;
      for (std::string line; std::getline(lines, line); ++n) {
        ASSERT_LT(n, expected.size());
        ASSERT_NE(line.find("," + expected[n]), std::string::npos) << "line " << n << ": " << line;
      }
      EXPECT_EQ(n, expected.size());
    }
    expect_same(traces[1], serial);
  }
}

// How often each unset setting was looked for in the lines of `log_file`.
std::map<std::string, int> unset_reads(const fs::path& log_file) {
  static const std::regex warning("WARNING core\\.db\\.settings_ops: Setting with key '([a-z_0-9]+)' not found");
  std::map<std::string, int> reads;
  std::ifstream in(log_file);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, warning)) ++reads[m[1].str()];
  return reads;
}

TEST_F(ConvertParallelTest, ARunReadsEachSettingOnceAndHasOneDueDate) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  PaymentReport payments;
  payments.audit("1");
  for (int row = 0; row < 30; ++row) payments.payment("Acme Ltd", 5 + row, std::to_string(row));
  PaymentReport nothing;  // no payment rows: the no-records message reads the filter again
  nothing.audit("2");
  struct Case {
    const char* name;
    const PaymentReport& report;
    bool success;
  };
  for (const Case& c : {Case{"payments", payments, true}, Case{"nothing", nothing, false}}) {
    const auto job_id = insert_report_job(c.report, "Payments.xlsx");
    const fs::path log_file = root() / (std::string(c.name) + ".log");
    utils::add_file_output(log_file, spdlog::level::debug);
    const auto result = EFTConverter(db).process_job(job_id, true);
    utils::flush_logs();
    utils::remove_all_outputs();
    EXPECT_EQ(result.success, c.success) << c.name;

    const auto reads = unset_reads(log_file);
    EXPECT_TRUE(reads.contains("filter_column_enabled")) << c.name;
    for (const auto& [key, count] : reads) EXPECT_EQ(count, 1) << c.name << ": " << key;
    if (c.success) {
      for (const char* key : {"due_date_mode", "due_date_fixed", "due_date_offset_days"})
        EXPECT_EQ(reads.count(key), 1u) << key;
      // Unset, the due date is today's for every record.
      const std::string csv = read_file(*result.export_path);
      std::size_t records = 0;
      for (std::size_t at = 0; (at = csv.find("," + EFTConverter::format_date() + ",", at)) != std::string::npos; ++at)
        ++records;
      EXPECT_EQ(records, 30u);
    } else {
      EXPECT_EQ(result.errors, Strings{"No valid records found for conversion."});
    }
  }
}

// A run that crosses midnight takes its date from one reading of the clock: every record
// carries one memo date, and the due date and the export's name agree with it, however the
// work is spread. Each round lets the clock pass midnight at a later reading: at the first,
// second, ... of as many readings as a run could take (one per chunk of payments, the due
// date, the file name).
TEST_F(ConvertParallelTest, ARunAcrossMidnightCarriesOneDate) {
  constexpr int kRows = 2100;  // three chunks of payments
  PaymentReport report;
  for (int row = 0; row < kRows; ++row) report.payment("Payee " + std::to_string(row % 12), 10 + row, std::to_string(row));
  for (std::size_t threads : {1u, 14u}) {
    const auto job_id = fresh_book("midnight" + std::to_string(threads), [&] { add_payees(); }, report);
    set_setting("due_date_mode", "today");
    utils::WorkerPool pool(threads);
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", round " + std::to_string(round));
      std::string name;
      std::string csv;
      {
        TickingClock clock(TickingClock::local(2026, 12, 31, 23, 59, 59) - round);
        const auto result = EFTConverter(db, false, &pool).process_job(job_id);
        ASSERT_TRUE(result.success) << ::testing::PrintToString(result.errors);
        name = fs::path(*result.export_path).filename().string();
        csv = read_file(*result.export_path);
      }
      std::set<std::string> memo_dates;
      std::set<std::string> due_dates;
      std::size_t records = 0;
      std::istringstream lines(csv);
      for (std::string line; std::getline(lines, line); ++records) {
        Strings fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        ASSERT_EQ(fields.size(), 10u) << line;
        due_dates.insert(fields[3]);
        memo_dates.insert(fields[6]);
      }
      EXPECT_EQ(records, static_cast<std::size_t>(kRows));
      ASSERT_EQ(memo_dates.size(), 1u) << ::testing::PrintToString(memo_dates);
      const std::string memo = *memo_dates.begin();  // YYYYMMDD
      EXPECT_EQ(due_dates, (std::set<std::string>{memo.substr(6, 2) + memo.substr(4, 2) + memo.substr(2, 2)}));
      EXPECT_EQ(name.substr(0, 18), "Payments_" + memo + "_") << name;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
