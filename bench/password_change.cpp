// A password change over 1,000 vendors with bank details and 100 converted jobs, beside its
// floor: the key derivations it needs (one to open and one to seal each value) on the same pool.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/rewrap.h"
#include "core/db/user_ops.h"
#include "floor.h"
#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace db = quorvane::core::db;
using quorvane::utils::WorkerPool;

constexpr std::size_t kVendors = 1000;
constexpr std::size_t kJobs = 100;
const std::string kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
const std::string kPasswords[2] = {"correct horse battery staple", "Tr0ub4dor&3 but longer"};

// A private HOME (sealing looks for a support key in the data folder) and database file.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    database = std::make_shared<db::Database>((root_ / "bench.db").string());
    for (const auto& binding : db::store_bindings()) binding.attach(*database);
    database->set_crypto(kPasswords[0], kMachineId);
    (void)database->users->create_user("admin", kPasswords[0]);
    WorkerPool::shared().parallel_for(kVendors + kJobs, [&](std::size_t i) {
      if (i < kVendors) {
        db::VendorData v;
        v.name = "Vendor " + std::to_string(i);
        v.institution_number = "003";
        v.transit_number = "12345";
        v.account_number = std::to_string(1000000 + i);
        (void)database->vendors->insert_vendor(v);
      } else {
        db::NewJob job;
        job.status = "converted";
        job.csv_output = std::string(40, 'x') + std::to_string(i);
        (void)database->jobs->insert_job(job);
      }
    });
  }
  ~Fixture() {
    database.reset();
    db::Database::close_all();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<db::Database> database;
  int current = 0;  // index of the password the values are sealed under

 private:
  fs::path root_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Counters (milliseconds, medians of the change and its floors measured in turn): the change,
// its floor (two derivations per value, in lanes, over the pool's threads and the caller), and
// the same derivations run on the pool now.
void BM_PasswordChange(benchmark::State& state) {
  Fixture& f = fixture();
  WorkerPool& pool = WorkerPool::shared();
  const std::size_t derivations = 2 * (kVendors + kJobs);
  auto change = [&] {
    const int next = 1 - f.current;
    const auto counts = db::rewrap_stored_keys(*f.database, kPasswords[f.current], kPasswords[next], kMachineId,
                                               std::string("admin"), &pool);
    f.current = next;
    return counts.left_unopened == 0 && counts.rewrapped == kVendors + kJobs;
  };
  quorvane::bench::Figures figures;
  for (auto _ : state) {
    if (!quorvane::bench::interleaved(3, derivations, change, figures)) {
      state.SkipWithError("not every value moved");
      break;
    }
  }
  quorvane::bench::report(state, figures, derivations);
}
BENCHMARK(BM_PasswordChange)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
