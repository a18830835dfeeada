#include "utils/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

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

// Runs `count` items that each wait until `count` distinct threads hold an item at once; answers
// whether they got there before the deadline, and the kernel ids of the threads that took part.
bool all_side_by_side(WorkerPool& pool, std::size_t count, std::set<pid_t>& tids) {
  std::mutex mutex;
  std::condition_variable all_in;
  std::set<std::thread::id> inside;
  bool met = false;
  pool.parallel_for(count, [&](std::size_t) {
    std::unique_lock lock(mutex);
    inside.insert(std::this_thread::get_id());
    tids.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
    if (inside.size() == count) met = true;
    all_in.notify_all();
    all_in.wait_for(lock, std::chrono::seconds(20), [&] { return met; });
  });
  return met;
}

// The scheduler state of one of this process's threads ('S' while it sleeps in a wait).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

TEST(WorkerPool, UsesItsThreadsBesideTheCaller) {
  WorkerPool pool(3);
  std::set<pid_t> tids;
  ASSERT_TRUE(all_side_by_side(pool, 4, tids));
  // Now every helper has gone back to sleep: a batch must wake all of them, not only the first.
  const pid_t caller = static_cast<pid_t>(::syscall(SYS_gettid));
  tids.erase(caller);
  ASSERT_EQ(tids.size(), 3u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t tid : tids) {
    while (thread_state(tid) != 'S' && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(thread_state(tid), 'S') << "helper " << tid << " never went to sleep";
  }
  std::set<pid_t> second;
  EXPECT_TRUE(all_side_by_side(pool, 4, second));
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
