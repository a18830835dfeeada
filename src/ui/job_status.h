// The one table of job statuses: the label and colour a screen shows for each, and the
// progress figure the job-status call reports.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::ui {

// One known status. The table holds the six stored statuses, "pending" (a progress figure
// only) and the two outcomes no row ever holds, "notification_failed" and "export_failed".
struct JobStatusEntry {
  std::string_view status;                // exact, case-sensitive key
  std::optional<std::string_view> label;  // nullopt: no label of its own (falls back like an unknown status)
  std::optional<std::string_view> color;  // "#RRGGBB"; nullopt: the fallback colour
  std::optional<int> progress;            // percentage; nullopt: the fallback figure
};

// Every entry, in the table's order.
[[nodiscard]] std::span<const JobStatusEntry> job_status_table();
// The entry of `status`, matched exactly; nullptr when the table does not list it.
[[nodiscard]] const JobStatusEntry* find_job_status(std::string_view status);

inline constexpr std::string_view kUnknownStatusColor = "#757575";
inline constexpr int kUnknownStatusProgress = 50;

// The label of a status: the table's, else the text with each run of letters capitalised
// and the rest of the run lower-cased ("needs_review" -> "Needs_Review", "ABC" -> "Abc").
[[nodiscard]] std::string job_status_label(std::string_view status);
// The colour of a status; "#757575" for one the table does not colour, and for no value.
[[nodiscard]] std::string job_status_color(const std::optional<std::string_view>& status);
// The progress percentage of a status; 50 for one the table does not list. An empty status
// counts as "uploaded" (a record without status is a fresh upload).
[[nodiscard]] int job_status_progress(std::string_view status);

}  // namespace quorvane::ui
