// The one status table: labels, colours and progress figures, and the fallbacks for
// statuses it does not list.
#include <gtest/gtest.h>

#include <set>

#include "ui/job_status.h"

namespace quorvane::ui {
namespace {

TEST(JobStatus, EachStatusHasItsLabelColourAndProgress) {
  const struct {
    const char* status;
    const char* label;
    const char* color;
    int progress;
  } cases[] = {
      {"uploaded", "Uploaded", "#FFC107", 10},
      {"missing_vendors", "Missing Vendor Details", "#FF6200", 60},
      {"validation_failed", "Validation Failed", "#F44336", 60},
      {"converted", "Converted", "#4CAF50", 100},
      {"notified", "Notified", "#2196F3", 100},
      {"failed", "Failed", "#F44336", 0},
      {"notification_failed", "Notification Failed", "#F44336", 50},
      {"export_failed", "Export Failed", "#F44336", 50},
      {"pending", "Pending", "#757575", 25},
      // Outside the table: title case, grey, half way.
      {"review", "Review", "#757575", 50},
      {"needs_review", "Needs_Review", "#757575", 50},
      {"ARCHIVED", "Archived", "#757575", 50},
      {"UPLOADED", "Uploaded", "#757575", 50},  // exact match only
      {"", "", "#757575", 10},                 // a record without status is a fresh upload
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(job_status_label(c.status), c.label);
    EXPECT_EQ(job_status_color(std::optional<std::string_view>(c.status)), c.color);
    EXPECT_EQ(job_status_progress(c.status), c.progress);
  }
  EXPECT_EQ(job_status_color(std::nullopt), "#757575");
}

// A status listed twice would have its second entry shadowed by the first; a status missing
// from the table would fall back to grey and 50.
TEST(JobStatus, TheTableListsTheKnownStatusesEachOnce) {
  std::set<std::string_view> listed;
  for (const auto& entry : job_status_table()) {
    EXPECT_EQ(find_job_status(entry.status), &entry) << entry.status;
    listed.insert(entry.status);
  }
  EXPECT_EQ(listed, (std::set<std::string_view>{"uploaded", "missing_vendors", "validation_failed", "converted",
                                                "notified", "failed", "notification_failed", "export_failed",
                                                "pending"}));
}

}  // namespace
}  // namespace quorvane::ui
