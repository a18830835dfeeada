// The worker pool: batches of indexed items handed out to the pool's threads and the caller.
#include "utils/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace quorvane::utils {

struct WorkerPool::Batch {
  const std::function<void(std::size_t)>* fn = nullptr;  // lives on the caller's stack
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};  // next index to hand out; >= count once all are taken
  std::mutex mutex;                  // guards done and errors
  std::condition_variable finished;  // done reached count
  std::size_t done = 0;              // items that have ended, threw or not
  std::size_t error_index = 0;       // lowest index that threw, valid when error is set
  std::exception_ptr error;
};

WorkerPool::WorkerPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work_loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::run_items(Batch& batch) {
  for (;;) {
    const std::size_t i = batch.next.fetch_add(1);
    if (i >= batch.count) return;
    std::exception_ptr error;
    try {
      (*batch.fn)(i);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(batch.mutex);
    if (error && (!batch.error || i < batch.error_index)) {
      batch.error = error;
      batch.error_index = i;
    }
    if (++batch.done == batch.count) batch.finished.notify_all();
  }
}

void WorkerPool::work_loop() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to help with
      batch = queue_.front();
      if (batch->next.load() >= batch->count) {
        queue_.pop_front();  // every item is taken; the threads running them finish it
        continue;
      }
    }
    run_items(*batch);
  }
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  auto batch = std::make_shared<Batch>();
  batch->fn = &fn;
  batch->count = count;
  if (count > 1) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(batch);
    }
    if (count == 2) {
      wake_.notify_one();
    } else {
      wake_.notify_all();
    }
  }
  run_items(*batch);
  {
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done == batch->count; });
  }
  if (count > 1) {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), batch);
    if (it != queue_.end()) queue_.erase(it);
  }
  // The error leaves the batch first: a helper may still hold the batch and would otherwise
  // destroy the exception on its own thread while the caller's handler reads it.
  std::exception_ptr error;
  {
    std::lock_guard lock(batch->mutex);
    error = std::exchange(batch->error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

std::size_t WorkerPool::default_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 2 ? cores - 1 : 1;
}

namespace {

std::mutex& shared_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: the pool may be used until exit
  return *mutex;
}
std::size_t shared_threads = 0;       // 0 until configured: default_threads()
WorkerPool* shared_pool = nullptr;    // made on first use; old ones are kept, never destroyed

}  // namespace

WorkerPool& WorkerPool::shared() {
  std::lock_guard lock(shared_mutex());
  if (shared_pool == nullptr) {
    shared_pool = new WorkerPool(shared_threads == 0 ? default_threads() : shared_threads);
  }
  return *shared_pool;
}

void WorkerPool::configure_shared(std::size_t threads) {
  std::lock_guard lock(shared_mutex());
  if (threads == 0) threads = default_threads();
  if (threads == shared_threads && shared_pool != nullptr) return;
  shared_threads = threads;
  if (shared_pool != nullptr && shared_pool->thread_count() != threads) {
    shared_pool = new WorkerPool(threads);  // the old pool stays, idle, for whoever holds it
  }
}

}  // namespace quorvane::utils
