// A page of the vendor list (100 vendors with sealed bank details) next to the cost it
// is bound by: one key derivation per opened package.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "support/test_env.h"
#include "utils/crypto.h"

namespace {

namespace db = quorvane::core::db;

constexpr int kPage = 100;

// One database file with kPage vendors, each with all three bank numbers, signed in.
struct VendorBook {
  quorvane::testing::TempDir dir;
  std::shared_ptr<db::Database> database;

  VendorBook() {
    database = std::make_shared<db::Database>((dir.path() / "prod-jobs.db").string());
    for (const auto& binding : db::store_bindings()) binding.attach(*database);
    database->set_crypto("bench password", "bench-machine");
    for (int i = 0; i < kPage; ++i)
      (void)database->vendors->insert_vendor({.name = "Vendor " + std::to_string(i), .institution_number = "001",
                                              .transit_number = "12345", .account_number = std::to_string(1000000 + i)});
  }
  ~VendorBook() {
    database.reset();
    db::connection::close_all_connections();
  }
};

void BM_ListPageOf100VendorsWithBankDetails(benchmark::State& state) {
  VendorBook book;
  for (auto _ : state) {
    auto page = book.database->vendors->query_repo.get_vendors(kPage, 0);
    if (page.size() != kPage || page.front()["account_number"].is_null()) state.SkipWithError("page did not open");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ListPageOf100VendorsWithBankDetails)->Unit(benchmark::kMillisecond)->UseRealTime();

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
