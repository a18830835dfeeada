// A password change through the page call (Api.reset_password while signed in) over 1,000
// vendors with bank details and 100 converted jobs, beside its floor: the key derivations it
// needs (one to open and one to seal each value) on the same pool. Work and floor run in
// turns in the same run (work, floor, work, floor, ...) and are reported as medians.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace {

namespace fs = std::filesystem;
namespace db = quorvane::core::db;
using quorvane::api::Api;
using quorvane::api::Json;
using quorvane::utils::WorkerPool;

constexpr std::size_t kVendors = 1000;
constexpr std::size_t kJobs = 100;
constexpr int kRounds = 3;
const std::string kPasswords[2] = {"correct horse battery staple", "Tr0ub4dor&3 but longer"};

// A private HOME and database file, an Api signed in on it, and the sealed values.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv(quorvane::api::TEST_DB_PATH_ENV.c_str(), (root_ / "bench.db").c_str(), 1);
    api = std::make_shared<Api>();
    expect(api->reset_password(kPasswords[0]), "Admin user created");
    if (api->login("admin", kPasswords[0])["success"] != true) throw std::runtime_error("sign-in failed");
    auto database = api->db();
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
    api.reset();
    db::close_all_db_instances();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void expect(const Json& answer, const std::string& message) {
    if (answer.value("message", std::string()) != message) throw std::runtime_error("unexpected answer: " + answer.dump());
  }

  std::shared_ptr<Api> api;
  int current = 0;  // index of the password the values are sealed under

 private:
  fs::path root_;
};

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Work: the page call a user waits for. Floor: two derivations per value on the same pool.
void BM_PasswordChangeThroughThePage(benchmark::State& state) {
  Fixture f;
  WorkerPool& pool = WorkerPool::shared();
  const std::size_t derivations = 2 * (kVendors + kJobs);
  std::vector<double> work, floor;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const int next = 1 - f.current;
      auto start = std::chrono::steady_clock::now();
      Fixture::expect(f.api->reset_password(kPasswords[next]), "Password updated");
      work.push_back(elapsed_ms(start));
      f.current = next;

      start = std::chrono::steady_clock::now();
      pool.parallel_for(derivations, [&](std::size_t) {
        const quorvane::utils::Crypto key(kPasswords[0], "bench-machine");
        benchmark::DoNotOptimize(key.key());
      });
      floor.push_back(elapsed_ms(start));
    }
  }
  // Every value still opens under the password the last change set.
  auto vendor = f.api->db()->vendors->get_vendor(1);
  if (!vendor || !(*vendor)["account_number"].is_string()) state.SkipWithError("a value did not move");
  state.counters["work_median_ms"] = median(work);
  state.counters["floor_median_ms"] = median(floor);
  state.counters["work_over_floor"] = median(work) / median(floor);
  state.counters["values"] = static_cast<double>(kVendors + kJobs);
  state.counters["threads"] = static_cast<double>(pool.thread_count() + 1);
}

BENCHMARK(BM_PasswordChangeThroughThePage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
