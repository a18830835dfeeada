// The answers of the screen-logic operations: an outcome with a text for the user, and the
// one extra value some operations add.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvane::ui {

// Page values and records: ids, settings maps and result maps.
using Json = nlohmann::ordered_json;

// (success, message). A caught failure's message is a context phrase, ": " and the error's text.
struct LogicResult {
  bool success = false;
  std::string message;  // for the user, on success and failure alike
};

// upload_file: the new job's id beside the outcome.
struct UploadResult {
  bool success = false;
  std::string message;
  std::optional<std::int64_t> job_id;  // the new job's id; nullopt on every failure
};

// delete_jobs: how many jobs went.
struct DeleteJobsResult {
  bool success = false;
  std::string message;
  std::int64_t deleted_count = 0;  // 0 on every failure, even after some rows went
};

// view_csv: where the CSV text was written.
struct CsvFileResult {
  bool success = false;
  std::string message;
  std::optional<std::string> file_path;  // the written file; nullopt on every failure
};

}  // namespace quorvane::ui
