// The vendor CSV export and import of 2,000 vendors with bank details, next to the cost
// they are bound by: one key derivation per opened or sealed package, spread over the pool.
// The page call's import is measured interleaved with that floor, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <chrono>
#include <string>
#include <vector>

#include "api/api.h"

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "floor.h"
#include "support/test_env.h"
#include "ui/vendors/operations/vendor_operations.h"
#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace {

namespace db = quorvane::core::db;
namespace vendors = quorvane::ui::vendors;

constexpr int kVendors = 2000;
constexpr const char* kPassword = "bench password";
constexpr const char* kMachine = "bench-machine";

// A vendor CSV file of kVendors vendors, each with all three bank numbers.
std::string book_csv() {
  std::string text = "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n";
  for (int i = 0; i < kVendors; ++i)
    text += "Vendor " + std::to_string(i) + ",ap" + std::to_string(i) + "@example.com,Contact,004,12345," +
            std::to_string(1000000 + i) + ",\r\n";
  return text;
}

// A signed-in database file in a private folder, with the vendor operations on it.
struct Book {
  quorvane::testing::TempDir dir;
  std::shared_ptr<db::Database> database;
  std::unique_ptr<vendors::VendorOperations> ops;
  std::string csv = (dir.path() / "book.csv").string();
  std::string out = (dir.path() / "export.csv").string();

  Book() {
    database = std::make_shared<db::Database>((dir.path() / "prod-jobs.db").string());
    for (const auto& binding : db::store_bindings()) binding.attach(*database);
    database->set_crypto(kPassword, kMachine);
    ops = std::make_unique<vendors::VendorOperations>(*database);
    quorvane::testing::write_file(csv, book_csv());
  }
  ~Book() {
    ops.reset();
    database.reset();
    db::connection::close_all_connections();
  }
  void fill() {
    auto result = ops->import_vendors_from_csv(csv);
    if (result.stats.added != kVendors) throw std::runtime_error(result.message);
  }
  void empty() { (void)database->execute_query("DELETE FROM vendors"); }
};

// Counters (milliseconds, medians of the work and its floors measured in turn): the export or
// import, its floor (2,000 derivations in lanes / threads), the same derivations on the pool.
void BM_Export2000VendorsWithBankDetails(benchmark::State& state) {
  Book book;
  book.fill();
  quorvane::bench::Figures figures;
  for (auto _ : state) {
    if (!quorvane::bench::interleaved(3, kVendors, [&] { return book.ops->export_vendors_to_csv(book.out).success; },
                                      figures)) {
      state.SkipWithError("export failed");
      break;
    }
  }
  quorvane::bench::report(state, figures, kVendors);
}
BENCHMARK(BM_Export2000VendorsWithBankDetails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Import2000VendorsWithBankDetailsIntoAnEmptyBook(benchmark::State& state) {
  Book book;
  quorvane::bench::Figures figures;
  for (auto _ : state) {
    bool ok = true;
    std::vector<double> work_ms, floor_ms, pool_ms;
    for (int i = 0; i < 3 && ok; ++i) {
      book.empty();  // not the import's work: before the clock starts
      const auto start = std::chrono::steady_clock::now();
      ok = book.ops->import_vendors_from_csv(book.csv).stats.added == kVendors;
      work_ms.push_back(quorvane::bench::since_ms(start));
      floor_ms.push_back(quorvane::bench::lane_derivation_ms() * kVendors /
                         static_cast<double>(quorvane::bench::opening_threads()));
      pool_ms.push_back(quorvane::bench::pool_derivations_ms(kVendors));
    }
    if (!ok) {
      state.SkipWithError("import failed");
      break;
    }
    figures = {quorvane::bench::median(work_ms), quorvane::bench::median(floor_ms), quorvane::bench::median(pool_ms)};
  }
  quorvane::bench::report(state, figures, kVendors);
}
BENCHMARK(BM_Import2000VendorsWithBankDetailsIntoAnEmptyBook)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same file again: each record opens the stored package and seals a new one.
void BM_Reimport2000VendorsOntoTheSameBook(benchmark::State& state) {
  Book book;
  book.fill();
  for (auto _ : state) {
    auto result = book.ops->import_vendors_from_csv(book.csv);
    if (result.stats.updated != kVendors) state.SkipWithError(result.message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kVendors);
}
BENCHMARK(BM_Reimport2000VendorsOntoTheSameBook)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// An Api on a private HOME and database file, signed in, as the page finds it.
struct PageBook {
  quorvane::testing::TempDir dir;
  std::string db_path = (dir.path() / "db" / "jobs.db").string();
  std::string csv = (dir.path() / "book.csv").string();
  std::unique_ptr<quorvane::api::Api> api;

  PageBook() {
    std::filesystem::create_directories(dir.path() / "home");
    std::filesystem::create_directories(dir.path() / "db");
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::setenv(quorvane::api::TEST_DB_PATH_ENV.c_str(), db_path.c_str(), 1);
    api = std::make_unique<quorvane::api::Api>();
    if (api->reset_password(kPassword)["success"] != true || api->login("admin", kPassword)["success"] != true)
      throw std::runtime_error("sign-in failed");
    quorvane::testing::write_file(csv, book_csv());
  }
  ~PageBook() {
    api.reset();
    db::close_all_db_instances();
  }
  void empty() const {
    db::Database side(db_path);
    (void)side.execute_query("DELETE FROM vendors");
  }
  // Milliseconds of one import of the file through the page call.
  double import() const {
    const auto start = std::chrono::steady_clock::now();
    const auto answer = api->import_vendors_from_csv(csv);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (answer["stats"]["added"] != kVendors) throw std::runtime_error(answer.dump());
    return ms;
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The import of 2,000 vendors with bank details through Api.import_vendors_from_csv, beside
// its floors (2,000 derivations: one derivation's cost in lanes x 2,000 / threads, and the same
// derivations run on the pool in lane groups), measured in turns: import, floors, import,
// floors, ...; counters are the medians (ms), the ratios and the load average over the run.
void BM_PageImport2000VendorsBesideItsFloor(benchmark::State& state) {
  constexpr int kTurns = 7;
  try {
    PageBook book;
    std::vector<double> work, floor, pool_floor;
    double load_before[3] = {0, 0, 0};
    ::getloadavg(load_before, 3);
    for (auto _ : state) {
      for (int turn = 0; turn < kTurns; ++turn) {
        state.PauseTiming();
        book.empty();
        state.ResumeTiming();
        work.push_back(book.import());
        floor.push_back(quorvane::bench::lane_derivation_ms() * kVendors /
                        static_cast<double>(quorvane::bench::opening_threads()));
        pool_floor.push_back(quorvane::bench::pool_derivations_ms(kVendors));
      }
    }
    double load_after[3] = {0, 0, 0};
    ::getloadavg(load_after, 3);
    state.counters["import_ms"] = median(work);
    state.counters["floor_ms"] = median(floor);
    state.counters["ratio"] = median(work) / median(floor);
    state.counters["pool_floor_ms"] = median(pool_floor);
    state.counters["x_pool_floor"] = median(work) / median(pool_floor);
    state.counters["threads"] = static_cast<double>(quorvane::bench::opening_threads());
    state.counters["load1"] = (load_before[0] + load_after[0]) / 2;
    for (int turn = 0; turn < kTurns; ++turn) std::fprintf(stderr, "  turn %d: import %.0f ms, floor %.0f ms, pool floor %.0f ms\n", turn, work[turn],
                                                  floor[turn], pool_floor[turn]);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}
BENCHMARK(BM_PageImport2000VendorsBesideItsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
