// Page calls bound what they take: a search longer than any search box holds and an id
// list longer than any screen shows are refused with a message before they cost time or
// memory, and ids that name nothing cost one log line, not one each.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/api_fixture.h"
#include "api/method_frame.h"
#include "core/db/job_ops.h"
#include "core/db/store.h"
#include "support/convert_fixtures.h"
#include "utils/log.h"
#include "utils/scratch_files_testing.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

constexpr std::size_t kLimit = core::db::store::MAX_SEARCH_CHARACTERS;
const std::string kTooLong = "The search text is longer than 200 characters";

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class PageBoundsTest : public ApiFixture {
 protected:
  // A job and a vendor stored, so a search has rows to run its pattern over.
  void SetUp() override {
    ApiFixture::SetUp();
    sign_in();
    core::db::NewJob job;
    job.status = "uploaded";
    job.input_filename = "May payments.xlsx";
    job_id = api->db()->jobs->insert_job(job);
    vendor_id = call("add_vendor", {{{"name", "Acme Steel"}}})["vendor_id"].get<std::int64_t>();
  }

  // Lines of the log at the program's normal levels while `work` runs.
  std::vector<std::string> warnings_during(const std::function<void()>& work) {
    const fs::path log = root() / "webui.log";
    utils::set_root_level(spdlog::level::info);
    utils::add_file_output(log, spdlog::level::warn);
    work();
    utils::flush_logs();
    utils::remove_all_outputs();
    std::vector<std::string> lines;
    std::istringstream in(quorvane::testing::read_file(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::int64_t job_id = 0;
  std::int64_t vendor_id = 0;
};

TEST_F(PageBoundsTest, ASearchLongerThanAnySearchBoxIsRefusedWithAMessage) {
  struct Case {
    std::string what;
    Json search;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the longest search", repeated("a", kLimit), true},
      {"one character more", repeated("a", kLimit + 1), false},
      {"characters, not octets", repeated("\xc3\xa9", kLimit), true},  // 400 octets
      {"octets past any text of that length", repeated("\x80", 4 * kLimit + 1), false},
      // Past what SQLite takes as a LIKE pattern: it answered "LIKE or GLOB pattern too complex".
      {"a pasted file", repeated("0123456789", 100000), false},
      {"a short list", Json::array({1, "Acme"}), true},
      {"a list holding a long text", Json::array({repeated("a", kLimit)}), false},
      {"a list of many short items", Json(std::vector<int>(kLimit, 1)), false},
      {"a map with a long key", Json{{repeated("k", kLimit), 1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* method : {"get_jobs", "get_vendors"}) {
      const Json answer = call(method, {10, 0, c.search});
      if (c.taken) {
        EXPECT_EQ(answer["success"], true) << method << " " << answer.dump().substr(0, 300);
      } else {
        EXPECT_EQ(answer, (Json{{"success", false}, {"error", kTooLong}})) << method << " "
                                                                           << answer.dump().substr(0, 300);
      }
    }
  }
  // Below the bound, a search still matches its text as typed.
  EXPECT_EQ(call("get_vendors", {10, 0, "acme steel"})["total_count"], 1);
  EXPECT_EQ(call("get_vendors", {10, 0, "acme_steel"})["total_count"], 0);
  EXPECT_EQ(call("get_jobs", {10, 0, "may payments"})["total_count"], 1);
}

TEST_F(PageBoundsTest, AnIdListLongerThanAnyScreenShowsDeletesNothing) {
  const auto ids_with = [](std::int64_t id, std::size_t size) {
    Json ids = Json::array();
    ids.push_back(id);
    for (std::size_t i = 1; i < size; ++i) ids.push_back(1000000 + static_cast<std::int64_t>(i));
    return ids;
  };
  const std::size_t too_many = core::db::store::MAX_IDS_PER_CALL + 1;
  EXPECT_EQ(call("delete_jobs", {ids_with(job_id, too_many)}),
            (Json{{"success", false}, {"error", "Too many job IDs: at most 10000 in one call"}}));
  EXPECT_EQ(call("delete_vendors", {ids_with(vendor_id, too_many)}),
            (Json{{"success", false}, {"message", "Too many vendor IDs: at most 10000 in one call."}}));
  EXPECT_EQ(call("get_job", {job_id})["success"], true);
  EXPECT_EQ(call("get_vendor", {vendor_id})["success"], true);
}

TEST_F(PageBoundsTest, IdsThatNameNothingCostOneLogLineInAll) {
  const std::size_t size = core::db::store::MAX_IDS_PER_CALL;
  Json ids = Json::array();
  for (std::size_t i = 0; i < size - 1; ++i) ids.push_back(1000000 + static_cast<std::int64_t>(i));
  Json jobs = ids;
  jobs.push_back(job_id);
  Json vendors = ids;
  vendors.push_back(vendor_id);

  Json deleted_jobs, deleted_vendors;
  const auto lines = warnings_during([&] {
    deleted_jobs = call("delete_jobs", {jobs});
    deleted_vendors = call("delete_vendors", {vendors});
  });
  EXPECT_EQ(deleted_jobs, (Json{{"success", true}, {"message", "Deleted 1 job(s)"}, {"deleted_count", 1}}));
  EXPECT_EQ(deleted_vendors["success"], true);
  EXPECT_EQ(deleted_vendors["message"],
            "Partially successful: 1 vendors deleted, 9999 failed.\n\nErrors:\nVendor with ID 1000000 not found.\n"
            "Vendor with ID 1000001 not found.\nVendor with ID 1000002 not found.\nVendor with ID 1000003 not "
            "found.\nVendor with ID 1000004 not found.\n... and 9994 more errors.");
  EXPECT_EQ(call("get_job", {job_id})["success"], false);
  EXPECT_EQ(call("get_vendor", {vendor_id})["success"], false);
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("9999 of 10000 job IDs not found"), 1);
  EXPECT_EQ(count("9999 of 10000 vendor IDs not found"), 1);
  EXPECT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
}

// Arguments past 1 MiB never reach a method (the bridge turns the error into a rejected
// Promise), whatever the method and wherever in the arguments the bulk is; only a content
// upload's file text may be larger, and it has a limit of its own.
TEST_F(PageBoundsTest, ArgumentsPastOneMebibyteNeverReachTheMethod) {
  const std::string big(MAX_ARGUMENT_BYTES, 'a');
  const std::string half(MAX_ARGUMENT_BYTES / 2, 'a');
  struct Case {
    std::string method;
    Json args;
  };
  const std::vector<Case> refused = {
      {"add_vendor", {{{"name", big}}}},
      {"update_vendor", {vendor_id, {{"notes", half}, {"contact_name", half}}}},  // together
      {"update_setting", {"company_name", big}},
      {"get_jobs", {12, 0, nullptr, big}},
      {"login", {"admin", big}},
      {"open_external_url", {"https://" + big}},
      {"delete_jobs", {Json(std::vector<int>(MAX_ARGUMENT_BYTES, 1))}},
      {"upload_file_content", {base64("PK"), big}},  // the file's name is no file text
      {"import_vendors_from_csv_content", {base64("name\r\nAcme\r\n"), big}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method);
    try {
      (void)call(c.method, c.args);
      ADD_FAILURE() << "reached the method";
    } catch (const ArgumentSizeError& e) {
      EXPECT_EQ(std::string(e.what()), "The arguments of " + c.method + "() hold more than 1 MiB");
    }
  }
  EXPECT_EQ(call("get_vendor", {vendor_id})["data"]["notes"], nullptr);
  EXPECT_EQ(call("get_settings")["data"].value("company_name", ""), "Your Company Ltd.");

  // A file's Base64 text may be larger; the rest of the arguments still count.
  const std::string book = "name,institution_number,transit_number,account_number\r\nBig Book Ltd,003,11111," +
                           std::string(20, '1') + "\r\n" + std::string(800 << 10, '\n');
  EXPECT_EQ(call("import_vendors_from_csv_content", {base64(book), "book.csv"})["success"], true);
  EXPECT_EQ(call("upload_file_content", {base64(std::string(800 << 10, 'x')), "May.xlsx"})["success"], true);
}

// A dropped vendor file past the 64 MiB an import reads is refused before it is decoded
// or written anywhere.
TEST_F(PageBoundsTest, ADroppedVendorFileTooLargeIsRefusedBeforeItIsDecoded) {
  const std::string text((std::size_t{64} << 20) / 3 * 4 + 8, 'A');
  // The working file of an import removes itself; the hook sees one being made at all.
  bool made = false;
  utils::testing::set_scratch_hook([&](std::string_view, const std::string&) { made = true; });
  EXPECT_EQ(call("import_vendors_from_csv_content", {text, "book.csv"}),
            (Json{{"success", false}, {"error", "Error importing vendors: The file is larger than 64 MiB"}}));
  utils::testing::set_scratch_hook(nullptr);
  EXPECT_FALSE(made);
}

}  // namespace
}  // namespace quorvane::api
