#include "utils/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvane::utils {
namespace {

TEST(WorkerPool, RunsEveryItemOnceAndMapsInIndexOrder) {
  for (std::size_t threads : {1u, 3u, 8u}) {
    WorkerPool pool(threads);
    for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
      std::vector<std::atomic<int>> seen(count);
      pool.parallel_for(count, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << threads << "/" << i;
      const auto squares = pool.map(count, [](std::size_t i) { return std::to_string(i * i); });
      ASSERT_EQ(squares.size(), count);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(squares[i], std::to_string(i * i));
    }
  }
}

TEST(WorkerPool, UsesItsThreadsBesideTheCaller) {
  // Every item waits until four distinct threads hold an item at once: only a pool that
  // really runs items side by side gets there before the deadline.
  WorkerPool pool(3);
  std::mutex mutex;
  std::condition_variable all_in;
  std::set<std::thread::id> inside;
  bool met = false;
  pool.parallel_for(4, [&](std::size_t) {
    std::unique_lock lock(mutex);
    inside.insert(std::this_thread::get_id());
    if (inside.size() == 4) met = true;
    all_in.notify_all();
    all_in.wait_for(lock, std::chrono::seconds(20), [&] { return met; });
  });
  EXPECT_TRUE(met);
}

TEST(WorkerPool, RunsEveryItemAndRethrowsTheLowestFailure) {
  WorkerPool pool(4);
  std::atomic<int> ran{0};
  try {
    pool.parallel_for(50, [&](std::size_t i) {
      ran.fetch_add(1);
      if (i == 31 || i == 17 || i == 40) throw std::runtime_error("item " + std::to_string(i));
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 17");
  }
  EXPECT_EQ(ran.load(), 50);
  // The pool is still usable afterwards.
  EXPECT_EQ(pool.map(3, [](std::size_t i) { return i; }).back(), 2u);
}

TEST(WorkerPool, NestedBatchesAndManyCallersFinish) {
  WorkerPool pool(2);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      pool.parallel_for(5, [&](std::size_t) {
        pool.parallel_for(5, [&](std::size_t) { total.fetch_add(1); });
      });
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 6 * 5 * 5);
}

TEST(WorkerPool, DefaultIsCoresLessOneAndSharedPoolFollowsConfiguration) {
  const unsigned cores = std::thread::hardware_concurrency();
  EXPECT_EQ(WorkerPool::default_threads(), cores > 2 ? cores - 1 : 1u);
  EXPECT_GE(WorkerPool::default_threads(), 1u);
  WorkerPool::configure_shared(2);
  WorkerPool& first = WorkerPool::shared();
  EXPECT_EQ(first.thread_count(), 2u);
  WorkerPool::configure_shared(3);
  EXPECT_EQ(WorkerPool::shared().thread_count(), 3u);
  // The earlier pool still works for a caller that kept it.
  EXPECT_EQ(first.map(2, [](std::size_t i) { return i + 1; }).back(), 2u);
  WorkerPool::configure_shared(0);
  EXPECT_EQ(WorkerPool::shared().thread_count(), WorkerPool::default_threads());
}

}  // namespace
}  // namespace quorvane::utils
