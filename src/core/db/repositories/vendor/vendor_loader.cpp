// The vendor loader: the preload of the newest rows and the batched full load on its own threads.
#include "core/db/repositories/vendor/vendor_loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_cache_access.h"
#include "core/db/repositories/vendor/vendor_crypto_service.h"
#include "core/db/repositories/vendor/vendor_loader_testing.h"
#include "core/db/repositories/vendor/vendor_records.h"
#include "utils/log.h"
#include "utils/pbkdf2_batch.h"
#include "utils/worker_pool.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  static auto* logger =
      new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.repositories.vendor.vendor_loader"));
  return **logger;
}

using Lock = std::unique_lock<std::recursive_mutex>;

// Lets other users of the cache in between two collected batches.
constexpr auto kCollectPause = std::chrono::milliseconds(10);

// Finished batches, handed from the workers to the collecting thread in completion order.
class Finished {
 public:
  void push(std::optional<std::int64_t> count) {
    {
      std::lock_guard lock(mutex_);
      done_.push_back(count);
    }
    ready_.notify_one();
  }
  std::optional<std::int64_t> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !done_.empty(); });
    auto count = done_.front();
    done_.pop_front();
    return count;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<std::int64_t>> done_;  // nullopt: the batch failed
};

}  // namespace

// What one full load works on, copied from the loader when it begins.
struct VendorLoader::Run {
  Database* db;
  VendorLoadTarget* cache;
  std::uint64_t generation;
  std::vector<std::int64_t> ids;  // every id present at the start, highest first
};

VendorLoader& VendorLoader::get_instance() {
  static auto* instance = new VendorLoader();
  return *instance;
}

namespace {
std::atomic<bool> loader_available{true};  // false only while a test says so
}  // namespace

VendorLoader* VendorLoader::lookup() { return loader_available.load() ? &get_instance() : nullptr; }

void VendorLoaderTesting::set_available(bool available) { loader_available.store(available); }

std::int64_t VendorLoader::worker_count(std::optional<std::int64_t> request, std::int64_t current,
                                        std::int64_t processors) {
  const std::int64_t cap = std::max<std::int64_t>(1, processors - 1);
  return std::max<std::int64_t>(1, std::min(request.value_or(current), cap));
}

void VendorLoader::initialize(Database& db, VendorLoadTarget& cache, std::optional<std::int64_t> max_workers,
                              std::optional<std::int64_t> batch_size) {
  Lock lock(lock_);
  _db = &db;
  _cache = &cache;
  _max_workers = worker_count(max_workers, _max_workers, std::int64_t(std::thread::hardware_concurrency()));
  if (batch_size) {
    // A size of 0 would divide by zero and a negative one make no batches at all.
    if (*batch_size < 1)
      log().warn("Refusing vendor batch size {}; keeping {}", *batch_size, _batch_size);
    else
      _batch_size = *batch_size;
  }
  _is_initialized = true;
  log().info("VendorLoader initialized with {} workers and batch size {}", _max_workers, _batch_size);
}

std::int64_t VendorLoader::max_workers() const {
  Lock lock(lock_);
  return _max_workers;
}

std::int64_t VendorLoader::batch_size() const {
  Lock lock(lock_);
  return _batch_size;
}

bool VendorLoader::is_initialized() const {
  Lock lock(lock_);
  return _is_initialized;
}

std::optional<std::int64_t> VendorLoader::_load_vendor_batch(const Run& run, std::size_t offset, std::size_t limit) {
  try {
    const std::size_t end = std::min(offset + limit, run.ids.size());
    // The batch is the id range of its positions, so rows deleted meanwhile shift nothing.
    auto rows = run.db->execute_query("SELECT * FROM vendors WHERE id <= ? AND id >= ? ORDER BY id DESC",
                                      {run.ids[offset], run.ids[end - 1]})
                    .fetchall();
    const VendorCryptoService crypto(*run.db);
    // The batch's packages open a lane group per pool task, so that batches of uneven
    // number over the loader's threads still keep every core busy to the end.
    std::vector<std::optional<Json>> records(rows.size());
    // The cache keeps copies: these opened records are wiped however the batch ends.
    struct WipeAll {
      std::vector<std::optional<Json>>& records;
      ~WipeAll() {
        for (auto& record : records)
          if (record) wipe_vendor_record(*record);
      }
    } wipe_all{records};
    std::atomic<bool> abandoned{false};
    utils::for_each_lane_group(utils::WorkerPool::shared(), rows.size(), [&](std::size_t begin, std::size_t end) {
      // An abandoned load (cleared, or the cache gone idle) stops opening packages.
      if (abandoned.load() || run.cache->current_generation() != run.generation) {
        abandoned.store(true);
        return;
      }
      auto opened = open_vendor_rows(rows, begin, end, crypto);
      for (std::size_t i = begin; i < end; ++i) records[i] = std::move(opened[i - begin]);
    });
    if (abandoned.load()) throw std::runtime_error("the load was abandoned");
    for (auto& record : records) run.cache->add_loaded_vendor(*record, run.generation);
    return std::int64_t(rows.size());
  } catch (const std::exception& e) {
    log().error("Error loading vendor batch (offset={}, limit={}): {}", offset, limit, e.what());
    return std::nullopt;
  }
}

LoadResult VendorLoader::load_vendors_parallel(std::uint64_t generation, VendorLoadTarget* into) {
  Run run{};
  std::int64_t workers = 0, batch = 0;
  {
    Lock lock(lock_);
    if (!_is_initialized) {
      log().error("VendorLoader not initialized");
      return {};
    }
    run = Run{_db, into ? into : _cache, generation, {}};
    workers = _max_workers;
    batch = _batch_size;
  }
  const auto start = std::chrono::steady_clock::now();
  log().info("Starting parallel loading of vendors");
  try {
    for (const auto& row : run.db->execute_query("SELECT id FROM vendors ORDER BY id DESC").fetchall())
      run.ids.push_back(row[0].as_int());
    const auto total = std::int64_t(run.ids.size());
    if (total == 0) {
      log().info("No vendors to load");
      run.cache->notify_load_progress(run.generation, 0, 0, true);
      return {0, true};
    }
    const std::size_t batches = (run.ids.size() + std::size_t(batch) - 1) / std::size_t(batch);

    Finished finished;
    std::atomic<std::size_t> next{0};
    std::int64_t loaded = 0;
    bool failed = false;
    {
      std::vector<std::jthread> pool;  // joined when this block ends, also on an error
      const auto threads = std::min<std::size_t>(std::size_t(workers), batches);
      for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
          for (std::size_t k; (k = next.fetch_add(1)) < batches;)
            finished.push(_load_vendor_batch(run, k * std::size_t(batch), std::size_t(batch)));
        });
      for (std::size_t i = 0; i < batches; ++i) {
        const auto count = finished.pop();
        if (!count) failed = true;
        loaded += count.value_or(0);
        // An abandoned load still collects its workers, but says nothing more.
        if (run.cache->current_generation() != run.generation) continue;
        run.cache->notify_load_progress(run.generation, loaded, total);
        std::this_thread::sleep_for(kCollectPause);
        log().debug("Loaded batch of {} vendors ({}/{})", count.value_or(0), loaded, total);
      }
    }
    if (run.cache->current_generation() != run.generation) return {loaded, false};
    run.cache->notify_load_progress(run.generation, loaded, total, true);
    log().info("Parallel loading of {} vendors completed in {:.2f} seconds", loaded,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return {loaded, !failed};
  } catch (const std::exception& e) {
    log().error("Error in parallel vendor loading: {}", e.what());
    run.cache->notify_load_progress(run.generation, 0, 0, true);
    return {};
  }
}

std::int64_t VendorLoader::preload_critical_vendors(std::int64_t count, std::uint64_t generation,
                                                   VendorLoadTarget* into) {
  Database* db = nullptr;
  VendorLoadTarget* cache = nullptr;
  {
    Lock lock(lock_);
    if (!_is_initialized) {
      log().error("VendorLoader not initialized");
      return 0;
    }
    db = _db;
    cache = into ? into : _cache;
  }
  try {
    auto rows = db->execute_query("SELECT * FROM vendors ORDER BY id DESC LIMIT ?", {count}).fetchall();
    for (const auto& row : rows) cache->add_stored_row(store::to_record(row), generation);
    log().info("Preloaded {} critical vendors", rows.size());
    return std::int64_t(rows.size());
  } catch (const std::exception& e) {
    log().error("Error preloading critical vendors: {}", e.what());
    return 0;
  }
}

}  // namespace quorvane::core::db
