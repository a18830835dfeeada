// The program's one pool of worker threads for opening and sealing many stored values at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvane::utils {

// A fixed set of threads that runs the items of a batch in parallel. The thread that asks for
// a batch works on it too, so a batch started from inside a pool task never waits on itself.
// Worker threads live as long as the pool, so their per-thread database connections are reused
// from batch to batch. Thread-safe: many callers may run batches at once.
class WorkerPool {
 public:
  // `threads` below 1 counts as 1.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();  // waits for running items, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  [[nodiscard]] std::size_t thread_count() const { return threads_.size(); }

  // Runs fn(0) ... fn(count - 1), each once, in any order and on any thread (the caller's
  // included), and returns when all have ended. If any threw, every item still runs and the
  // exception of the lowest index is rethrown.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

  // The results of fn(0) ... fn(count - 1), in index order.
  template <class F>
  auto map(std::size_t count, F&& fn) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
    using T = std::invoke_result_t<F&, std::size_t>;
    std::vector<std::optional<T>> slots(count);
    parallel_for(count, [&](std::size_t i) { slots[i].emplace(fn(i)); });
    std::vector<T> out;
    out.reserve(count);
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
  }

  // Cores less one, at least 1: the default of the `vendor_loading_threads` setting.
  [[nodiscard]] static std::size_t default_threads();

  // The process-wide pool, made on first use with the configured count (default_threads()
  // until configure_shared is called). Never destroyed, so it may be used until exit.
  [[nodiscard]] static WorkerPool& shared();
  // Sets the thread count of the shared pool; 0 means default_threads(). Before first use it
  // only sets the count. After it, later calls of shared() get a new pool of that size; the old
  // one is kept (idle) so a batch still running on it, or a caller holding it, stays safe.
  static void configure_shared(std::size_t threads);

 private:
  struct Batch;
  void work_loop();
  static void run_items(Batch& batch);

  mutable std::mutex mutex_;                        // guards queue_ and stopping_
  std::condition_variable wake_;                    // a batch was queued, or the pool stops
  std::deque<std::shared_ptr<Batch>> queue_;        // batches that still have items to hand out
  bool stopping_ = false;                           // set once, by the destructor
  std::vector<std::thread> threads_;                // fixed after construction
};

}  // namespace quorvane::utils
