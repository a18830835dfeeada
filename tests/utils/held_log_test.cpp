// Lines held back on other threads reach every sink of their logger, in the order released.
#include "utils/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/worker_pool.h"

namespace quorvane::utils {
namespace {

// Collects what reaches the loggers' sinks. base_sink takes mutex_ before it calls sink_it_, so
// lines() takes the same mutex and hands out a copy that later logging cannot change.
class Recorder final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Builds the line from the logger name and the payload instead of the formatter, so the
    // expected lines carry no time or level. Both are views into the message and must be copied to
    // outlive this call.
    lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// One recorder sits on both loggers, so its lines show the order across loggers and not just
// within each.
class HeldLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* logger : {a.get(), b.get()}) logger->sinks().push_back(recorder);
  }
  void TearDown() override {
    for (auto* logger : {a.get(), b.get()}) {
      auto& sinks = logger->sinks();
      // Takes out this test's recorder alone and leaves the logger's other sinks in place.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), recorder), sinks.end());
    }
  }
  std::shared_ptr<spdlog::logger> a = get_logger("test.held.a");
  std::shared_ptr<spdlog::logger> b = get_logger("test.held.b");
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(HeldLogTest, ItemsLoggedOnManyThreadsComeOutInItemOrder) {
  WorkerPool pool(6);
  constexpr std::size_t kItems = 64;
  // Sized before the threads start: each item touches its own element, and the vector never grows
  // while a hold is running.
  std::vector<HeldLog> held(kItems);
  pool.parallel_for(kItems, [&](std::size_t i) {
    held[i].hold([&] {
      a->info("item {} begins", i);
      b->warn("item {} middle", i);
      a->info("item {} ends", i);
    });
  });
  EXPECT_TRUE(recorder->lines().empty());  // nothing written while held
  // Logged outside a hold, so it is written at once and comes ahead of item lines that were logged
  // earlier.
  a->info("before release");
  // The order of these calls sets the order of the output, whichever thread finished first.
  for (auto& h : held) h.release();
  std::vector<std::string> expected{"test.held.a: before release"};
  for (std::size_t i = 0; i < kItems; ++i) {
    expected.push_back("test.held.a: item " + std::to_string(i) + " begins");
    expected.push_back("test.held.b: item " + std::to_string(i) + " middle");
    expected.push_back("test.held.a: item " + std::to_string(i) + " ends");
  }
  EXPECT_EQ(recorder->lines(), expected);
  for (auto& h : held) EXPECT_TRUE(h.empty());
}

TEST_F(HeldLogTest, HoldsNestAndLinesNeverReleasedAreDropped) {
  HeldLog outer;
  HeldLog inner;
  // hold passes on what the callable returns, here 42.
  const int answer = outer.hold([&] {
    a->info("outer 1");
    // The inner hold takes this line for itself; once it ends, lines go to the outer hold again.
    inner.hold([&] { a->info("inner"); });
    a->info("outer 2");
    return 42;
  });
  EXPECT_EQ(answer, 42);
  a->info("free");  // the thread logs straight through again
  {
    // The move carries the held line along, and moved is destroyed at the end of the block without
    // a release. That is why "inner" is missing from the expected lines.
    HeldLog moved = std::move(inner);
    EXPECT_TRUE(inner.empty());  // NOLINT: a moved-from hold holds nothing
    EXPECT_FALSE(moved.empty());
  }
  outer.release();
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"test.held.a: free", "test.held.a: outer 1", "test.held.a: outer 2"}));
}

TEST_F(HeldLogTest, AThrowEndsTheHoldAndKeepsItsLines) {
  HeldLog held;
  // The exception passes through hold, yet the thread must log directly afterwards: "after" is
  // written first, and the line held before the throw comes out on release.
  EXPECT_THROW(held.hold([&] {
    a->info("before the throw");
    throw std::runtime_error("x");
  }),
               std::runtime_error);
  a->info("after");
  held.release();
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{"test.held.a: after", "test.held.a: before the throw"}));
}

}  // namespace
}  // namespace quorvane::utils
