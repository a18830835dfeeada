// Job and vendor calls read a page id the same way, the way the stores match it: one table
// of ids for both.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/db/job_ops.h"
#include "support/page_ids.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

class PageIdsTest : public ApiFixture {};

TEST_F(PageIdsTest, JobsAndVendorsFindRowOneByEveryIdThatNamesItAndNothingElse) {
  sign_in();
  core::db::NewJob job;
  job.status = "uploaded";
  ASSERT_EQ(api->db()->jobs->insert_job(job), 1);
  ASSERT_EQ(call("add_vendor", {{{"name", "Acme"}}})["vendor_id"], 1);
  for (const auto& c : quorvane::testing::page_id_cases()) {
    SCOPED_TRACE(c.id.dump());
    const bool one = c.row == 1;
    EXPECT_EQ(call("get_job", {c.id})["success"], one);
    EXPECT_EQ(call("get_vendor", {c.id})["success"], one);
    const Json status = call("get_job_status", {c.id});
    if (one) EXPECT_EQ(status["data"]["id"], 1) << status.dump();
    else EXPECT_EQ(status["error"], c.row ? "Job not found" : "Invalid job ID") << status.dump();
    // An id that names no vendor is "not found" in the words the page sent.
    const Json edit = call("update_vendor", {c.id, {{"notes", "seen"}}});
    EXPECT_EQ(edit["success"], one) << edit.dump();
    // A list element is read alike: one that does not name row 1 deletes nothing.
    if (!one) {
      const Json deleted = call("delete_jobs", {Json::array({c.id})});
      EXPECT_NE(deleted.value("deleted_count", 0), 1) << deleted.dump();
    }
  }
  EXPECT_EQ(call("delete_jobs", {Json::array({" 1.0 "})})["deleted_count"], 1);
}

}  // namespace
}  // namespace quorvane::api
