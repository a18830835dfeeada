// A full load of the vendor cache (2,000 vendors with sealed bank details) on the loader's own
// threads, next to its floor: 2,000 key derivations shared out over the same number of threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_cache.h"
#include "core/db/repositories/vendor/vendor_loader.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "floor.h"
#include "support/test_env.h"
#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace {

namespace db = quorvane::core::db;

constexpr int kVendors = 2000;

// One database file with kVendors vendors, each sealed with all three bank numbers, signed in.
// Made once for the whole run: sealing costs as much as a load.
struct VendorBook {
  quorvane::testing::TempDir dir;
  std::shared_ptr<db::Database> database;

  VendorBook() {
    database = std::make_shared<db::Database>((dir.path() / "prod-jobs.db").string());
    for (const auto& binding : db::store_bindings()) binding.attach(*database);
    database->set_crypto("bench password", "bench-machine");
    quorvane::utils::WorkerPool::shared().parallel_for(kVendors, [&](std::size_t i) {
      (void)database->vendors->insert_vendor({.name = "Vendor " + std::to_string(i), .institution_number = "001",
                                              .transit_number = "12345",
                                              .account_number = std::to_string(1000000 + i)});
    });
  }
  static VendorBook& shared() {
    static auto* book = new VendorBook();
    return *book;
  }
};

// Arg: the loader's threads (capped by the loader to one less than the processors). Counters
// (milliseconds, medians of the load and its floors measured in turn): the load, its floor
// (2,000 derivations in lanes / the loader's threads), the same derivations run on the pool.
void BM_Load2000SealedVendors(benchmark::State& state) {
  auto& book = VendorBook::shared();
  const auto workers = std::size_t(db::VendorLoader::worker_count(state.range(0), db::VendorLoader::kDefaultWorkers,
                                                                  std::int64_t(std::thread::hardware_concurrency())));
  auto load = [&] {
    db::VendorCache cache;
    cache.initialize(*book.database);
    db::VendorLoader::get_instance().initialize(*book.database, cache, state.range(0), 100);
    cache.start_background_loading();
    if (!cache.wait_until_idle(std::chrono::minutes(10)) || !cache.is_loading_complete()) return false;
    auto all = cache.get_vendors(-1);
    return all.size() == kVendors && !all.front()->at("account_number").is_null();
  };
  quorvane::bench::Figures figures;
  for (auto _ : state) {
    if (!quorvane::bench::interleaved(3, kVendors, load, figures, workers)) {
      state.SkipWithError("load did not complete");
      break;
    }
  }
  quorvane::bench::report(state, figures, kVendors);
  state.counters["threads"] = double(workers);
}

// 64 asks for every thread the loader allows.
BENCHMARK(BM_Load2000SealedVendors)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Load2000SealedVendors)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
