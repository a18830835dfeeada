// The payments screen's logic: the job list, upload, conversion, notification, CSV view,
// deletion, the export folder and the sign-out clean-up of exported files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "core/notify.h"
#include "ui/logic_result.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui {

// The answer of convert_job. A job the store does not hold gives the not-found form
// (job_found false: success false, the message, status and everything else empty), which
// the bridge turns into its own record; every other outcome is the conversion map.
struct ConversionOutcome {
  bool job_found = true;             // false only for the not-found form
  bool success = false;              // the engine converted the job
  std::string message;
  // "missing_vendors", "validation_failed", "failed", "converted"; "converting" when another
  // conversion of the job was still running and this one was refused; nullopt: not found
  std::optional<std::string> status;
  bool preview_ready = false;         // true exactly when success
  bool export_written = false;        // always false on failure
  std::optional<std::string> export_path;         // the written file; nullopt on failure and when nothing was written
  std::optional<std::string> blocked_error_code;  // successes only: "EXPORT_FAILED" when the file was not written

  // {success, message, status, preview_ready, export_written, export_path} and, on success
  // only, blocked_error_code (null when none). The not-found form gives {success, message, status: null}.
  [[nodiscard]] Json to_json() const;
};

// The answer of notify_job.
struct NotifyOutcome {
  bool success = false;
  std::string message;
  std::string status;                             // "notified", "notification_failed" or "failed" (gate closed)
  std::vector<core::FailedVendor> failed_vendors;  // the run's entries; empty when it did not run or raised

  // {success, message, status, failed_vendors}, in this order.
  [[nodiscard]] Json to_json() const;
};

// The refusal of an upload of `size` bytes, above utils::constants::MAX_WORKBOOK_UPLOAD_BYTES.
[[nodiscard]] std::string workbook_too_large(std::uint64_t size);
// The lower-cased extension of the path's file name when it is a workbook's (".xlsx" or
// ".xls", in any case), else "".
[[nodiscard]] std::string workbook_extension(const std::string& path);

class PaymentsLogic {
 public:
  // Launches the default handler of a folder (GIO in the program); throws with the reason.
  using FolderOpener = std::function<void(const std::string& path)>;

  // Keeps `db`; nothing else happens here.
  explicit PaymentsLogic(std::shared_ptr<core::db::Database> db);

  // One page of light job records (search, sort_by, sort_dir as the page sent them; an
  // absent or empty sort gives "timestamp" / "DESC"). Store errors pass on.
  [[nodiscard]] std::vector<Json> get_jobs(std::int64_t limit = 12, std::int64_t offset = 0,
                                           const Json& search = nullptr, const Json& sort_by = nullptr,
                                           const Json& sort_dir = nullptr) const;
  // All jobs in the table (no search). Never throws: a failure prints
  // "Error getting total jobs count: <e>" and answers 0.
  [[nodiscard]] std::int64_t get_total_jobs_count() const;
  // How many jobs get_jobs's search matches; store errors pass on.
  [[nodiscard]] std::int64_t count_matching_jobs(const Json& search) const;
  // The full job record, nullopt when no job has the id. An id is a page value: an integer,
  // a whole number or a text holding one; anything else (a boolean included) finds nothing.
  // Store errors pass on.
  [[nodiscard]] std::optional<Json> get_job(const Json& job_id) const;

  // Stores the whole file as a new job with status "uploaded", recorded under the last
  // component of display_filename (when given and not empty) or of file_path. Refusals:
  // "File not found: <path>" (a dangling link included), "Invalid file type: <ext>. Only
  // Excel files (.xlsx, .xls) are supported."; any other failure "Error uploading file: <e>",
  // among them a path that is no regular file and a file above MAX_WORKBOOK_UPLOAD_BYTES,
  // neither of which is read. Never throws.
  [[nodiscard]] UploadResult upload_file(const std::string& file_path,
                                         const std::optional<std::string>& display_filename = std::nullopt) const;
  // Stores bytes the page sent as a new job, as upload_file stores a file's: `upload_name`
  // (ending in ".xlsx" or ".xls") stands for the file's path in the stored name and the
  // message. Any failure "Error uploading file: <e>". Never throws.
  [[nodiscard]] UploadResult upload_content(std::vector<std::uint8_t> bytes, const std::string& upload_name,
                                            const std::optional<std::string>& display_filename = std::nullopt) const;
  // True when the store holds a job of that id; neither its workbook nor its CSV is read.
  // Store errors pass on.
  [[nodiscard]] bool has_job(std::int64_t job_id) const;
  // Runs the engine once on the job and answers the conversion map. One conversion of a job
  // runs at a time: a call while another runs for the same job is refused at once
  // ("converting"), so one job never writes two exports. Never throws.
  [[nodiscard]] ConversionOutcome convert_job(const Json& job_id) const;
  // Sends the job's notices while smtp_valid is exactly "true". Never throws.
  [[nodiscard]] NotifyOutcome notify_job(const Json& job_id) const;
  // Removes the job's export file (a folder at that path is left alone, with a warning
  // line), then its row. Never throws.
  [[nodiscard]] LogicResult delete_job(const Json& job_id) const;
  // `job_ids` must be a JSON array of at most store::MAX_IDS_PER_CALL elements; its
  // booleans and elements without an integer form are skipped. Never throws.
  [[nodiscard]] DeleteJobsResult delete_jobs(const Json& job_ids) const;
  // Writes the job's CSV text to output_path, or (nullopt or "") to a new 0600 temporary
  // file ending ".csv" that the caller removes once read. Never throws.
  [[nodiscard]] CsvFileResult view_csv(const Json& job_id,
                                       const std::optional<std::string>& output_path = std::nullopt) const;
  // True exactly when smtp_valid is the text "true". Store errors pass on.
  [[nodiscard]] bool is_smtp_configured() const;
  // The setting export_folder, or the Desktop default when it is absent or empty. Store errors pass on.
  [[nodiscard]] std::string get_export_folder() const;
  // Creates the folder when nothing is there, then opens it (simulated in test mode).
  // Refuses a path that exists and is not a folder. Never throws.
  [[nodiscard]] LogicResult open_export_folder() const;
  // The label and colour of a status, from the one status table.
  [[nodiscard]] std::string get_job_status_display(const std::string& status) const;
  [[nodiscard]] std::string get_job_status_color(const std::optional<std::string>& status) const;
  // Removes the exported files ("_Quorvane.csv", legacy "_Quorvan.csv") directly in the
  // export folder and answers how many went. Never throws.
  std::int64_t cleanup_exported_files() const;
  // How many such files lie directly in the export folder now; 0 when it does not exist.
  // Errors of the store or the folder pass on.
  [[nodiscard]] std::int64_t count_exported_files() const;

  // Set once by the bridge right after construction, before any page call.
  bool test_mode = false;          // --debug or the test runner's marker: folder opening is simulated
  FolderOpener open_folder;        // empty: opening fails ("no folder opener on this system")

  [[nodiscard]] const std::shared_ptr<core::db::Database>& db() const { return db_; }

 private:
  struct Conversions {
    std::mutex mutex;
    std::set<std::int64_t> running;  // job ids whose conversion runs now; guarded by mutex
  };

  std::shared_ptr<core::db::Database> db_;  // the bridge's shared Database; never null
  std::shared_ptr<Conversions> conversions_ = std::make_shared<Conversions>();  // never null
};

}  // namespace quorvane::ui
