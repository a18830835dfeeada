// The stores handed to a rebuilt Database while another thread is inside them, as the
// migration manager's backup hands them over: each call works on one Database or the other
// (the ThreadSanitizer run checks every read of the borrowed pointer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/db/store_test_support.h"
#include "core/db/user_ops.h"

namespace quorvane::core::db {
namespace {

class StoreRepointTest : public quorvane::testing::StoreTest {};

TEST_F(StoreRepointTest, EveryStoreWorksWhileItIsHandedBackAndForth) {
  auto replacement = std::make_shared<Database>((tmp() / "other" / "replacement.db").string());
  (void)database->settings->set_setting("k", std::string("v"));
  (void)database->jobs->insert_job();
  // The stores as the page threads hold them; the hand-over re-points these same objects.
  const auto jobs = database->jobs;
  const auto settings = database->settings;
  const auto users = database->users;
  const auto vendors = database->vendors;

  std::atomic<bool> go{false}, done{false};
  std::atomic<int> calls{0};
  std::thread reader([&] {
    while (!go.load()) std::this_thread::yield();
    while (!done.load()) {
      // Each file gives its own answer; anything else would be a store reading a stale or torn pointer.
      const auto value = settings->get_setting("k");
      EXPECT_TRUE(!value || *value == "v");
      EXPECT_LE(jobs->count_jobs(), 1);
      EXPECT_FALSE(users->user_exists());
      EXPECT_EQ(vendors->query_repo.get_total_vendors_count(), 0);
      calls.fetch_add(1);
    }
  });
  go.store(true);
  for (int round = 0; round < 200 || (calls.load() < 20 && round < 1000000); ++round) {
    for (const auto& binding : store_bindings()) binding.move_to(*database, *replacement);
    for (const auto& binding : store_bindings()) binding.move_to(*replacement, *database);
  }
  done.store(true);
  reader.join();
  for (Database* db : {jobs->db.get(), settings->db.get(), users->db.get(), vendors->db.get(),
                       vendors->query_repo.crypto_service.db.get()})
    EXPECT_EQ(db, database.get());
  replacement.reset();
}

}  // namespace
}  // namespace quorvane::core::db
