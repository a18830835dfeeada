// The main road of a conversion, end to end through process_job: 1,000 rows over 100 vendors,
// 10,000 rows over 1,000 vendors and 100,000 rows over 1,000 vendors, each beside its floor
// (the derivations of opening the payees' bank details, shared by the pool's threads) and the
// same conversion on a book whose numbers are not sealed; one vendor lookup; the reader alone
// on 100,000 rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/convert.h"
#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "floor.h"
#include "platform/xlsx/reader.h"
#include "support/convert_fixtures.h"
#include "support/test_env.h"
#include "utils/worker_pool.h"

namespace {

namespace fs = std::filesystem;
using quorvane::testing::PaymentReport;
using quorvane::testing::TempDir;

std::string vendor_name(int i) { return "Prairie Supply " + std::to_string(100 + i) + " Ltd."; }

// A signed-in database with `vendors` vendors, their numbers sealed or (an older book) in the
// plain columns, and one stored report of `rows` payments paying them in turn.
struct ConversionSetup {
  TempDir dir;
  std::shared_ptr<quorvane::core::db::Database> db;
  std::int64_t job_id = 0;

  ConversionSetup(int rows, int vendors, bool sealed) {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);  // the workbook copies of the runs land here
    db = std::make_shared<quorvane::core::db::Database>((dir.path() / "bench.db").string());
    for (const auto& binding : quorvane::core::db::store_bindings()) binding.attach(*db);
    db->set_crypto(std::string("bench password"), std::string("bench-machine"));
    (void)db->settings->set_setting("export_folder", (dir.path() / "exports").string());
    auto add = [&](std::size_t i) {
      const int n = static_cast<int>(i);
      const std::string transit = std::to_string(10000 + n % 90000);
      const std::string account = std::to_string(1000000 + n * 37);
      if (sealed) {
        quorvane::core::db::VendorData v;
        v.name = vendor_name(n);
        v.institution_number = "003";
        v.transit_number = transit;
        v.account_number = account;
        (void)db->vendors->insert_vendor(v);
      } else {
        (void)db->execute_query(
            "INSERT INTO vendors (name, institution_number, transit_number, account_number, created_at, updated_at) "
            "VALUES (?, '003', ?, ?, 't', 't')",
            {vendor_name(n), transit, account});
      }
    };
    // Sealing costs a derivation per vendor: the book is filled on every core.
    quorvane::utils::WorkerPool::shared().parallel_for(static_cast<std::size_t>(vendors), add);
    PaymentReport report;
    for (int row = 0; row < rows; ++row) {
      if (row % 25 == 0) report.audit(std::to_string(20000 + row / 25));
      report.payment(vendor_name(row % vendors), 100.0 + (row % 4000) * 0.25, std::to_string(7000 + row));
    }
    const fs::path path = dir.path() / "report.xlsx";
    report.write(path);
    quorvane::core::db::NewJob job;
    job.input_file = quorvane::testing::file_bytes(path);
    job.input_filename = "Payments.xlsx";
    job_id = db->jobs->insert_job(job);
  }
  ~ConversionSetup() {
    db.reset();
    quorvane::core::db::Database::close_all();
    if (saved_tmpdir) ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // One conversion; false when it did not export.
  bool convert() {
    auto result = quorvane::core::EFTConverter(db).process_job(job_id, true);
    if (!result.success || !result.export_path) return false;
    fs::remove(*result.export_path);
    return true;
  }

  std::optional<std::string> saved_tmpdir;
};

// Arguments: rows, vendors. Counters (milliseconds, medians of the conversion and its floors
// measured in turn): the conversion, its floor (one derivation in lanes x the payees and the
// sealed output / threads), the same derivations run on the pool now, and the same work on an
// unsealed book.
void BM_ProcessJob(benchmark::State& state) {
  const auto rows = static_cast<int>(state.range(0));
  const auto vendors = static_cast<int>(state.range(1));
  double plain_ms = 0;
  {
    ConversionSetup plain(rows, vendors, false);
    bool ok = true;
    plain_ms = quorvane::bench::fastest_ms(3, [&] { ok = plain.convert() && ok; });
    if (!ok) {
      state.SkipWithError("conversion of the unsealed book failed");
      return;
    }
  }
  ConversionSetup setup(rows, vendors, true);
  const std::size_t derivations = static_cast<std::size_t>(vendors) + 1;
  quorvane::bench::Figures figures;
  for (auto _ : state) {
    if (!quorvane::bench::interleaved(5, derivations, [&] { return setup.convert(); }, figures)) {
      state.SkipWithError("conversion failed");
      break;
    }
  }
  quorvane::bench::report(state, figures, derivations);
  state.counters["unsealed_ms"] = plain_ms;
}
BENCHMARK(BM_ProcessJob)->Args({1000, 100})->Args({10000, 1000})->Args({100000, 1000})
    ->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseRealTime();

// What one payee costs alone in the vendor book: the exact-name lookup that opens the
// vendor's sealed bank details (one password-key derivation).
void BM_VendorLookupWithBankDetails(benchmark::State& state) {
  ConversionSetup setup(100, 100, true);
  int i = 0;
  for (auto _ : state) {
    auto vendor = setup.db->vendors->get_vendor_by_name(vendor_name(i++ % 100));
    benchmark::DoNotOptimize(vendor);
  }
}
BENCHMARK(BM_VendorLookupWithBankDetails)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_ReadSheet100000Rows(benchmark::State& state) {
  TempDir dir;
  PaymentReport report;
  for (int row = 0; row < 100000; ++row) {
    if (row % 50 == 0) report.audit(std::to_string(30000 + row / 50));
    else report.payment(vendor_name(row % 100), 10.0 + (row % 1000) * 0.01, std::to_string(row));
  }
  const fs::path path = dir.path() / "big.xlsx";
  report.write(path, quorvane::testing::WbOptions{true});
  std::size_t rows = 0;
  for (auto _ : state) {
    auto sheet = quorvane::platform::xlsx::read_first_sheet(path);
    rows = sheet.rows.size();
    benchmark::DoNotOptimize(sheet);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadSheet100000Rows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
