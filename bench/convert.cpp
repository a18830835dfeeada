// The main road of a conversion: a 1,000-row payment report over 100 vendors with bank
// details, end to end through process_job; one vendor lookup; the reader alone on 100,000 rows.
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
#include "platform/xlsx/reader.h"
#include "support/convert_fixtures.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using quorvane::testing::PaymentReport;
using quorvane::testing::TempDir;

std::string vendor_name(int i) { return "Prairie Supply " + std::to_string(100 + i) + " Ltd."; }

// A signed-in database with 100 vendors and one stored 1,000-row report.
struct ConversionSetup {
  TempDir dir;
  std::shared_ptr<quorvane::core::db::Database> db;
  std::int64_t job_id = 0;

  ConversionSetup() {
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir = old;
    ::setenv("TMPDIR", dir.path().c_str(), 1);  // the workbook copies of the runs land here
    db = std::make_shared<quorvane::core::db::Database>((dir.path() / "bench.db").string());
    for (const auto& binding : quorvane::core::db::store_bindings()) binding.attach(*db);
    db->set_crypto(std::string("bench password"), std::string("bench-machine"));
    (void)db->settings->set_setting("export_folder", (dir.path() / "exports").string());
    for (int i = 0; i < 100; ++i) {
      quorvane::core::db::VendorData v;
      v.name = vendor_name(i);
      v.institution_number = "003";
      v.transit_number = std::to_string(10000 + i);
      v.account_number = std::to_string(1000000 + i * 37);
      (void)db->vendors->insert_vendor(v);
    }
    PaymentReport report;
    for (int row = 0; row < 1000; ++row) {
      if (row % 25 == 0) report.audit(std::to_string(20000 + row / 25));
      report.payment(vendor_name(row % 100), 100.0 + row * 0.25, std::to_string(7000 + row));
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

  std::optional<std::string> saved_tmpdir;
};

void BM_ProcessJob1000Rows(benchmark::State& state) {
  ConversionSetup setup;
  for (auto _ : state) {
    auto result = quorvane::core::EFTConverter(setup.db).process_job(setup.job_id, true);
    if (!result.success || !result.export_path) {
      state.SkipWithError("conversion failed");
      break;
    }
    state.PauseTiming();
    fs::remove(*result.export_path);
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProcessJob1000Rows)->Unit(benchmark::kMillisecond)->Iterations(3);

// What one payment row costs in the vendor book: the exact-name lookup that opens the
// vendor's sealed bank details (one password-key derivation).
void BM_VendorLookupWithBankDetails(benchmark::State& state) {
  ConversionSetup setup;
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
