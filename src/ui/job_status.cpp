// The job status table and the label, colour and progress readings of it.
#include "ui/job_status.h"

#include <array>

#include "utils/constants.h"
#include "utils/text.h"

namespace quorvane::ui {

namespace {

namespace constants = utils::constants;

const std::array<JobStatusEntry, 9>& table() {
  // Built on first use: the named colours are constants of another translation unit.
  static const std::array<JobStatusEntry, 9> entries{{
      {"uploaded", "Uploaded", "#FFC107", 10},
      {"pending", std::nullopt, std::nullopt, 25},
      {"missing_vendors", "Missing Vendor Details", constants::RERUN_COLOR, 60},
      {"validation_failed", "Validation Failed", constants::ERROR_COLOR, 60},
      {"converted", "Converted", constants::SUCCESS_COLOR, 100},
      {"notified", "Notified", "#2196F3", 100},
      {"failed", "Failed", constants::ERROR_COLOR, 0},
      {"notification_failed", "Notification Failed", constants::ERROR_COLOR, std::nullopt},
      {"export_failed", "Export Failed", constants::ERROR_COLOR, std::nullopt},
  }};
  return entries;
}

}  // namespace

std::span<const JobStatusEntry> job_status_table() { return table(); }

const JobStatusEntry* find_job_status(std::string_view status) {
  for (const auto& entry : table())
    if (entry.status == status) return &entry;
  return nullptr;
}

std::string job_status_label(std::string_view status) {
  if (const auto* entry = find_job_status(status); entry && entry->label) return std::string(*entry->label);
  // Python's str.title, as the screens always showed unknown statuses.
  return utils::text::title(status);
}

std::string job_status_color(const std::optional<std::string_view>& status) {
  if (status) {
    if (const auto* entry = find_job_status(*status); entry && entry->color) return std::string(*entry->color);
  }
  return std::string(kUnknownStatusColor);
}

int job_status_progress(std::string_view status) {
  if (status.empty()) status = "uploaded";
  if (const auto* entry = find_job_status(status); entry && entry->progress) return *entry->progress;
  return kUnknownStatusProgress;
}

}  // namespace quorvane::ui
