// Sixteen threads reading and writing vendors through the store while the cache loads and
// after it completes; every thread sees its own writes, and the cache ends equal to the book.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/db/vendor_cache_fixture.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LoadGate;

class VendorCacheConcurrencyTest : public quorvane::testing::VendorCacheTest {};

TEST_F(VendorCacheConcurrencyTest, SixteenThreadsReadAndWriteDuringALoad) {
  constexpr int kThreads = 16, kReaders = 8, kRounds = 6;
  const auto sealed = seal_vendors(40);
  std::vector<std::int64_t> plain;
  for (int i = 0; i < 2 * kThreads; ++i) plain.push_back(plain_vendor("Plain " + std::to_string(i)));

  auto& cache = VendorCache::get_instance();
  auto& store = *database->vendors;
  auto gate = LoadGate::on(cache);
  prepare(cache, 4, 6);
  cache.start_background_loading();
  ASSERT_TRUE(gate->wait_reached());

  std::latch running(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](const std::string& what) {
        if (errors[t].empty()) errors[t] = what;
      };
      running.count_down();
      try {
        for (int round = 0; round < kRounds; ++round) {
          if (t < kReaders) {
            // Whatever comes back belongs to the vendor asked for.
            const auto id = (round % 2 ? sealed : plain)[std::size_t(t * 3 + round) % 32];
            if (auto v = store.get_vendor(id); v && (*v)["id"] != id) fail("wrong vendor for id");
            const std::string name = "Plain " + std::to_string((t + round) % (2 * kThreads));
            if (auto v = store.get_vendor_by_name(name); v && (*v)["name"] != name) fail("wrong vendor for name");
            auto page = store.get_vendors(10, round * 5);
            for (std::size_t i = 1; i < page.size(); ++i)
              if (page[i]["id"] == page[i - 1]["id"]) fail("a vendor twice in one page");
            (void)cache.get_loading_progress();
            (void)cache.is_loading();
            if (auto v = cache.get_vendor(id); v && v->at("id") != id) fail("cache: wrong vendor for id");
          } else {
            // Each writer owns two plain vendors and adds its own.
            const int w = t - kReaders;
            const std::string tag = std::to_string(w) + "." + std::to_string(round);
            const auto mine = plain[std::size_t(w)];
            if (!store.update_vendor(mine, {.name = "Writer " + tag, .notes = "round " + tag})) fail("update lost");
            auto v = store.get_vendor_by_name("Writer " + tag);
            if (!v || (*v)["id"] != mine || (*v)["notes"] != "round " + tag) fail("own rename not seen");
            // One sealed insert per writer; the others plain, to keep the key derivations few.
            const auto added = round == 0 ? store.insert_vendor({.name = "Added " + tag, .transit_number = "1" + tag})
                                          : store.insert_vendor({.name = "Added " + tag, .notes = "plain"});
            if (auto a = store.get_vendor(added); !a || (*a)["name"] != "Added " + tag) fail("own insert not seen");
            if (round % 2 == 1 && !store.delete_vendor(added)) fail("delete lost");
            if (round == 0) {
              if (!store.delete_vendor(plain[std::size_t(w + kThreads)])) fail("delete of owned vendor lost");
              if (store.get_vendor(plain[std::size_t(w + kThreads)])) fail("own delete not seen");
            }
          }
          if (round == 1 && t == 0) gate->release();  // the load completes while the others go on
        }
      } catch (const std::exception& e) {
        fail(e.what());
      }
    });
  }
  running.wait();
  for (auto& thread : threads) thread.join();
  gate->release();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  ASSERT_TRUE(cache.is_loading_complete());

  // The cache holds exactly the book, record for record.
  expect_store_matches_database();
  EXPECT_EQ(book_from_database().size(), std::size_t(40 + 2 * kThreads - (kThreads - kReaders) + (kThreads - kReaders) * (kRounds / 2)));
}

}  // namespace
}  // namespace quorvane::core::db
