// A page of the vendor list (100 vendors with sealed bank details) beside its floor (one key
// derivation per opened package, shared by the pool's threads) and the same page of a book
// whose numbers are not sealed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "floor.h"
#include "support/test_env.h"
#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace {

namespace db = quorvane::core::db;

constexpr int kPage = 100;

// One database file with kPage vendors, each with all three bank numbers, signed in; the
// numbers sealed, or (an older book) in the plain columns.
struct VendorBook {
  quorvane::testing::TempDir dir;
  std::shared_ptr<db::Database> database;

  explicit VendorBook(bool sealed) {
    database = std::make_shared<db::Database>((dir.path() / "prod-jobs.db").string());
    for (const auto& binding : db::store_bindings()) binding.attach(*database);
    database->set_crypto("bench password", "bench-machine");
    quorvane::utils::WorkerPool::shared().parallel_for(kPage, [&](std::size_t i) {
      const std::string account = std::to_string(1000000 + i);
      if (sealed) {
        (void)database->vendors->insert_vendor({.name = "Vendor " + std::to_string(i), .institution_number = "001",
                                                .transit_number = "12345", .account_number = account});
      } else {
        (void)database->execute_query(
            "INSERT INTO vendors (name, institution_number, transit_number, account_number, created_at, updated_at) "
            "VALUES (?, '001', '12345', ?, 't', 't')",
            {"Vendor " + std::to_string(i), account});
      }
    });
  }
  ~VendorBook() {
    database.reset();
    db::connection::close_all_connections();
  }

  bool list() const {
    auto page = database->vendors->query_repo.get_vendors(kPage, 0);
    benchmark::DoNotOptimize(page);
    return page.size() == kPage && !page.front()["account_number"].is_null();
  }
};

// Counters (milliseconds, medians of the page and its floors measured in turn): the page,
// its floor (one derivation in lanes x count / threads), the same derivations run on the pool
// now, and the same page of an unsealed book.
void BM_ListPageOf100VendorsWithBankDetails(benchmark::State& state) {
  double plain_ms = 0;
  {
    VendorBook plain(false);
    bool ok = true;
    plain_ms = quorvane::bench::fastest_ms(5, [&] { ok = plain.list() && ok; });
    if (!ok) {
      state.SkipWithError("unsealed page did not read");
      return;
    }
  }
  VendorBook book(true);
  quorvane::bench::Figures figures;
  for (auto _ : state) {
    if (!quorvane::bench::interleaved(9, kPage, [&] { return book.list(); }, figures)) {
      state.SkipWithError("page did not open");
      break;
    }
  }
  quorvane::bench::report(state, figures, kPage);
  state.counters["unsealed_ms"] = plain_ms;
}
BENCHMARK(BM_ListPageOf100VendorsWithBankDetails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same derivations one after another on one thread.
void BM_100KeyDerivations(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kPage; ++i) {
      quorvane::utils::Crypto crypto("bench password", "bench-machine");
      benchmark::DoNotOptimize(crypto.key());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_100KeyDerivations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
