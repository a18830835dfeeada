// The payments screen's logic: job list, upload, conversion outcome, notification gate,
// deletion, export folder, CSV view and the sign-out clean-up.
#include "ui/payments_logic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/convert.h"
#include "core/db/base.h"
#include "core/db/job_ops.h"
#include "core/db/settings_ops.h"
#include "ui/job_status.h"
#include "utils/constants.h"
#include "utils/file_checks.h"
#include "utils/scratch_files.h"
#include "utils/log.h"
#include "utils/page_values.h"
#include "utils/file_names.h"

namespace quorvane::ui {

namespace fs = std::filesystem;

namespace {

// The screen logic writes no log records: its warnings are lines on standard output.
void say(const std::string& line) { std::cout << utils::log_safe(line) << std::endl; }

// An OS error in the form the screens have always shown: "[Errno 2] No such file or directory: 'x'".
std::runtime_error os_error(int err, const std::string& path) {
  return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

// Links are not followed, so a dangling link counts as present and can still be removed. A path
// that cannot be examined, for example behind a folder without search permission, counts as
// absent; the error code keeps the look-up from throwing.
bool something_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes a file (or a link) the way os.remove does: a folder is refused, never emptied.
void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) throw os_error(errno, path);
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  // The separator goes before each part but the first: {"a", "b"} with "; " gives "a; b", and an
  // empty list gives an empty text.
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

using utils::after_separator;
using utils::page::row_id;
using utils::page::text_form;

// The last path component once a leading drive ("C:") is taken off.
std::string last_component(const std::string& path) {
  std::string rest = path;
  // "C:book.xlsx" has no separator after its drive, so the drive has to go first to leave
  // "book.xlsx". Only a single letter before the colon counts: "1:book.xlsx" keeps its start. The
  // cast is needed because std::isalpha is undefined for negative char values.
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) rest.erase(0, 2);
  return after_separator(rest);
}


// Whether the upload's path names something, links followed: a dangling link is no file.
bool file_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// Writes the whole text; a new file is made 0600 (it holds bank numbers), an existing one emptied.
void write_whole_file(const std::string& path, const std::string& text) {
  // The mode counts only when the file is created; an existing file keeps its own permissions.
  // Truncation happens here, before the first byte is written, so a later failure leaves a
  // shortened file and the caller has to decide what becomes of it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno, path);
  std::size_t done = 0;
  while (done < text.size()) {
    // One write may take fewer bytes than offered, so the loop goes on from `done`: of 10 bytes
    // with 6 taken, the next call offers the last 4. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno and so hide the real cause.
      const int err = errno;
      ::close(fd);
      throw os_error(err, path);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so the text counts as written only once
  // this succeeds.
  if (::close(fd) != 0) throw os_error(errno, path);
}

// A new, empty, uniquely named 0600 file ending ".csv" in the temporary folder, on the
// record of working files so that a kill before its reader removes it leaves nothing.
std::string make_temp_csv() {
  const fs::path folder = fs::temp_directory_path();
  try {
    utils::ScratchFile file(utils::ScratchPlace{folder, "quorvane-view-", ".csv"});
    file.keep();
    return file.path();
  } catch (const std::system_error& e) {
    // No file exists to be named here, so the message shows the name pattern. The error is
    // rethrown in the same "[Errno ...]" form that write_whole_file uses.
    throw os_error(e.code().value(), (folder / "quorvane-view-XXXXXX.csv").string());
  }
}

// Any non-empty value counts as set, even "0"; env_is is the one that asks for an exact value.
bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

bool env_is(const char* name, const char* expected) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, expected) == 0;
}

// An empty map counts as no job, just like an absent record, so callers may read the record's
// fields once this is false.
bool blank_record(const std::optional<Json>& job) { return !job || job->empty(); }

// The new job of an upload, recorded under the last component of display_filename (when
// given and not empty) or of the upload's own name.
UploadResult store_upload(core::db::Database& db, std::vector<std::uint8_t> bytes, const std::string& upload_name,
                          const std::optional<std::string>& display_filename) {
  core::db::NewJob job;
  job.input_file = std::move(bytes);
  // The display name wins for the stored record, while the message below names the upload itself:
  // "/tmp/a.xlsx" with the display name "May.xlsx" is stored as "May.xlsx" but reported as
  // "a.xlsx". Both are cut to their last component, so no folder of the sender's is kept.
  job.input_filename = display_filename && !display_filename->empty() ? last_component(*display_filename)
                                                                      : last_component(upload_name);
  job.status = "uploaded";
  const std::int64_t id = db.jobs->insert_job(std::move(job));
  return {true, "File uploaded successfully: " + last_component(upload_name), id};
}

// Takes the page's raw value rather than a row id, so that an id row_id could not read can still
// be named in the message.
std::string not_found(const Json& job_id) { return "Job with ID " + text_form(job_id) + " not found."; }

// The conversion map of a failure.
ConversionOutcome failed(std::string message, std::string status) {
  // Only the message and the status are set; the remaining fields keep the defaults of
  // ConversionOutcome.
  ConversionOutcome out;
  out.message = std::move(message);
  out.status = std::move(status);
  return out;
}

}  // namespace

// ---- result maps ----------------------------------------------------------------------

Json ConversionOutcome::to_json() const {
  Json out = Json::object();
  out["success"] = success;
  out["message"] = message;
  out["status"] = status ? Json(*status) : Json(nullptr);
  // For an unknown job the map ends after success, message and status. Readers must not expect the
  // preview and export keys in that case.
  if (!job_found) return out;
  out["preview_ready"] = preview_ready;
  out["export_written"] = export_written;
  out["export_path"] = export_path ? Json(*export_path) : Json(nullptr);
  // The key exists only on success, with null when no code was given; on a failure it is absent
  // altogether.
  if (success) out["blocked_error_code"] = blocked_error_code ? Json(*blocked_error_code) : Json(nullptr);
  return out;
}

Json NotifyOutcome::to_json() const {
  Json out = Json::object();
  out["success"] = success;
  out["message"] = message;
  out["status"] = status;
  // Set up as an array first, so that a run without failed vendors gives [] and not a missing key.
  out["failed_vendors"] = Json::array();
  for (const auto& entry : failed_vendors) out["failed_vendors"].push_back(entry);
  return out;
}

std::string workbook_too_large(std::uint64_t size) {
  // The refused size is shown to the byte, while the limit is an integer division and so rounds
  // down to whole MiB: 5242880 would read as 5.
  return "File too large: " + std::to_string(size) + " bytes. Workbooks of up to " +
         std::to_string(utils::constants::MAX_WORKBOOK_UPLOAD_BYTES / (1024 * 1024)) + " MiB can be uploaded.";
}

// ---- the object -----------------------------------------------------------------------

PaymentsLogic::PaymentsLogic(std::shared_ptr<core::db::Database> db) : db_(std::move(db)) {
  // Checked once here because the methods use db_ without testing it again.
  if (!db_) throw std::invalid_argument("PaymentsLogic needs a database");
}

std::vector<Json> PaymentsLogic::get_jobs(std::int64_t limit, std::int64_t offset, const Json& search,
                                          const Json& sort_by, const Json& sort_dir) const {
  // A sort value that is null or an empty text counts as not given and falls back to "timestamp"
  // or "DESC", each on its own. Any other value is passed to the store as it is.
  auto given = [](const Json& v) { return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()); };
  return db_->jobs->get_jobs_light(limit, offset, search, given(sort_by) ? sort_by : Json("timestamp"),
                                   given(sort_dir) ? sort_dir : Json("DESC"));
}

std::int64_t PaymentsLogic::get_total_jobs_count() const {
  // A store error becomes 0 and a printed warning, so the caller cannot tell it from an empty
  // table. count_matching_jobs lets the same kind of error pass on.
  try {
    return db_->jobs->count_jobs();
  } catch (const std::exception& e) {
    say(std::string("Error getting total jobs count: ") + e.what());
    return 0;
  }
}

std::int64_t PaymentsLogic::count_matching_jobs(const Json& search) const { return db_->jobs->count_jobs(search); }

std::optional<Json> PaymentsLogic::get_job(const Json& job_id) const {
  const auto id = row_id(job_id);
  // An id that row_id cannot read gives the same answer as no job, without a statement being run.
  if (!id) return std::nullopt;
  return db_->jobs->get_job(*id);
}

// ---- upload ---------------------------------------------------------------------------

std::string workbook_extension(const std::string& path) {
  // The folder part is cut off first so that a dot in a folder name is not taken for the
  // extension: "/a.xlsx/book" has none. Case is ignored, so "MAY.XLSX" gives ".xlsx", and any
  // other type gives an empty text, which callers read as a refusal.
  std::string extension = utils::extension_of(after_separator(path));
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".xlsx" || extension == ".xls" ? extension : "";
}

UploadResult PaymentsLogic::upload_file(const std::string& file_path,
                                        const std::optional<std::string>& display_filename) const {
  try {
    // The cheap checks run before the file is read: existence, then type. Each has its own
    // message, whereas errors thrown by the read or the store share the one in the catch.
    if (!file_at(file_path)) return {false, "File not found: " + file_path, std::nullopt};
    if (workbook_extension(file_path).empty()) {
      // Taken again from the path because workbook_extension answers an empty text for a refused
      // type; the message shows the extension in the user's own spelling.
      const std::string extension = utils::extension_of(after_separator(file_path));
      return {false, "Invalid file type: " + extension + ". Only Excel files (.xlsx, .xls) are supported.",
              std::nullopt};
    }
    return store_upload(*db_, utils::read_regular_file(file_path, utils::constants::MAX_WORKBOOK_UPLOAD_BYTES),
                        file_path, display_filename);
  } catch (const std::exception& e) {
    return {false, std::string("Error uploading file: ") + e.what(), std::nullopt};
  }
}

// The bytes are already in memory, so the existence and extension checks of upload_file do not run
// here, nor does its size limit. The name is used only for the record and the message, never to
// open a file.
UploadResult PaymentsLogic::upload_content(std::vector<std::uint8_t> bytes, const std::string& upload_name,
                                           const std::optional<std::string>& display_filename) const {
  try {
    return store_upload(*db_, std::move(bytes), upload_name, display_filename);
  } catch (const std::exception& e) {
    return {false, std::string("Error uploading file: ") + e.what(), std::nullopt};
  }
}

bool PaymentsLogic::has_job(std::int64_t job_id) const { return db_->jobs->job_exists(job_id); }

// ---- conversion -----------------------------------------------------------------------

ConversionOutcome PaymentsLogic::convert_job(const Json& job_id) const {
  try {
    // An unreadable id and an id without a job give the same answer, with job_found false and no
    // status, which makes to_json leave out the conversion keys.
    const auto id = row_id(job_id);
    if (!id || !db_->jobs->job_exists(*id)) {
      ConversionOutcome out;
      out.job_found = false;
      out.message = not_found(job_id);
      out.status = std::nullopt;
      return out;
    }
    {
      // The mutex covers only the entry in the running set, not the conversion, so different jobs
      // can be converted at the same time. The insertion is both the test and the claim: a second
      // call for the same id gets false and is turned away.
      std::lock_guard lock(conversions_->mutex);
      if (!conversions_->running.insert(*id).second) {
        return failed("Job " + std::to_string(*id) + " is already being converted. Wait for that conversion to finish.",
                      "converting");
      }
    }
    // Gives the claim back on every way out, exceptions included; without it a failed job would
    // stay "already being converted". It is declared after the refusal above, so a call that was
    // turned away never removes the claim of the running one. Being declared before the converter,
    // it is destroyed after it.
    struct Release {
      Conversions& conversions;
      std::int64_t id;
      ~Release() {
        std::lock_guard lock(conversions.mutex);
        conversions.running.erase(id);
      }
    } release{*conversions_, *id};
    core::EFTConverter converter(db_);
    // One run: the engine answers every outcome with its details.
    const core::ProcessJobResult run = converter.process_job(*id, true);
    // A run without details is read as one with empty details, so the fallbacks below apply.
    const core::ConversionDetails details = run.details.value_or(core::ConversionDetails{});

    // The order of these tests decides the status: a run with both missing vendors and errors is
    // reported as "missing_vendors", and the errors are not shown. An unsuccessful run that names
    // neither ends as "failed".
    if (!run.missing_vendors.empty()) {
      return failed("Conversion halted: " + std::to_string(run.missing_vendors.size()) +
                        " vendors are missing required details.",
                    "missing_vendors");
    }
    // The engine's own failure reaches the screen as an error line too (the job itself stores "failed").
    if (!run.errors.empty()) return failed("Conversion failed: " + join(run.errors, "; "), "validation_failed");
    if (!run.success) return failed("Conversion failed for unknown reason.", "failed");

    ConversionOutcome out;
    out.success = true;
    out.status = "converted";
    out.preview_ready = true;
    const bool has_path = run.export_path && !run.export_path->empty();
    // The engine's own word on the export wins, and the presence of a path decides only when it
    // gives none. With export_written false and the path "/out/a.csv", the result is false and the
    // path is left out; with no word and the same path, it is true.
    out.export_written = details.export_written.value_or(has_path);
    out.blocked_error_code = details.blocked_error_code;
    if (out.export_written && has_path) {
      out.message = "Conversion successful. File exported to: " + *run.export_path;
      out.export_path = run.export_path;
    } else {
      out.message = "Conversion successful. Preview is ready, but the export file could not be written.";
      if (out.export_written) out.export_path = run.export_path;
    }
    return out;
  } catch (const std::exception& e) {
    // The claim on the job was already given back while the exception left the block above, so the
    // job can be converted again at once.
    return failed(std::string("Error converting job: ") + e.what(), "failed");
  }
}

// ---- notification gate ------------------------------------------------------------------

bool PaymentsLogic::is_smtp_configured() const { return db_->settings->get_setting("smtp_valid") == "true"; }

NotifyOutcome PaymentsLogic::notify_job(const Json& job_id) const {
  try {
    // The gate comes before the id is looked at, so without SMTP even an unknown job gets this
    // answer. Its status is "failed", while the other failures here give "notification_failed"; a
    // caller can tell the two apart by it.
    if (!is_smtp_configured()) {
      return {false, "SMTP is not configured or validation failed. Please configure SMTP in Settings.", "failed", {}};
    }
    const auto id = row_id(job_id);
    if (!id) return {false, "Failed to send notifications: " + not_found(job_id), "notification_failed", {}};
    // The call gets a plain pointer, which stays valid because db_ holds the database for the
    // whole call.
    core::NotifyResult run = core::notify_job(*id, db_.get());
    return {run.success, std::move(run.message), run.success ? "notified" : "notification_failed",
            std::move(run.failed_vendors)};
  } catch (const std::exception& e) {
    return {false, std::string("Error sending notifications: ") + e.what(), "notification_failed", {}};
  }
}

// ---- deletion -------------------------------------------------------------------------

namespace {

std::optional<std::string> export_path_of(const Json& job) {
  const auto it = job.find("export_path");
  // A missing key, a value that is not text and an empty text all mean there is no file to remove.
  if (it == job.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

LogicResult PaymentsLogic::delete_job(const Json& job_id) const {
  try {
    const auto id = row_id(job_id);
    const auto job = id ? db_->jobs->get_job(*id) : std::nullopt;
    if (blank_record(job)) return {false, not_found(job_id)};
    // The file goes before the row because the row holds the only path used to find it. A file
    // that cannot be removed costs a warning, and the row is deleted all the same.
    if (const auto path = export_path_of(*job); path && something_at(*path)) {
      try {
        remove_file(*path);
      } catch (const std::exception& e) {
        say(std::string("Warning: Could not delete exported file: ") + e.what());
      }
    }
    // `id` is certain to hold a value here: without one there is no job, and blank_record has
    // already returned.
    if (db_->jobs->delete_job(*id)) return {true, "Job deleted successfully."};
    return {false, "Failed to delete job."};
  } catch (const std::exception& e) {
    return {false, std::string("Error deleting job: ") + e.what()};
  }
}

DeleteJobsResult PaymentsLogic::delete_jobs(const Json& job_ids) const {
  // Both checks of the list stand before any deletion, so a refused request leaves every file and
  // row as it was.
  if (!job_ids.is_array()) return {false, "job_ids must be a list", 0};
  if (auto refusal = core::db::store::too_many_ids(job_ids, "job IDs")) return {false, *refusal, 0};
  try {
    std::vector<std::int64_t> ids;
    for (const Json& element : job_ids) {
      // Elements that name no row id are dropped without a message; the rest of the list is still
      // handled.
      if (const auto id = row_id(element)) ids.push_back(*id);  // a flag is never the id 1
    }
    // One look-up for the whole list: ids that name no job cost no statement of their own.
    const auto jobs = db_->jobs->export_paths(ids);
    // Remembers the ids already taken. For the list [7, 7, 9] with no job 9, the first 7 is
    // deleted, the second is skipped as a repeat and 9 as unknown, which gives "Deleted 1 job(s)".
    std::set<std::int64_t> handled;
    std::int64_t deleted = 0;
    for (const std::int64_t id : ids) {
      // An id given twice names no job the second time.
      if (!jobs.count(id) || !handled.insert(id).second) continue;
      if (const auto& path = jobs.at(id); path && !path->empty() && something_at(*path)) {
        try {
          remove_file(*path);
        } catch (const std::exception&) {
          // A file that cannot go never stops the batch.
        }
      }
      // Only rows the store reports as deleted are counted; removing the file alone adds nothing.
      if (db_->jobs->delete_job(id)) ++deleted;
    }
    // An empty list, or one whose ids name no job, also ends here as a failure.
    if (deleted == 0) return {false, "No jobs deleted", 0};
    return {true, "Deleted " + std::to_string(deleted) + " job(s)", deleted};
  } catch (const std::exception& e) {
    return {false, std::string("Error deleting jobs: ") + e.what(), 0};
  }
}

namespace {

// The ending is matched exactly, case included: "May_Quorvane.csv" is an export,
// "May_quorvane.csv" and "May_Quorvane.csv.bak" are not. Counting and cleaning share this test, so
// they agree on what an export is.
bool is_export_name(const std::string& name) {
  return name.ends_with("_Quorvane.csv") || name.ends_with("_Quorvan.csv");
}

}  // namespace

std::int64_t PaymentsLogic::count_exported_files() const {
  const std::string folder = get_export_folder();
  // A folder not made yet simply holds no exports. Without this test the directory iterator would
  // throw, as it still does for a folder that cannot be read; such errors pass on to the caller.
  if (!something_at(folder)) return 0;
  std::int64_t count = 0;
  // Looks at the folder's own entries only, not at those of its subfolders.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_export_name(entry.path().filename().string())) ++count;
  }
  return count;
}

std::int64_t PaymentsLogic::cleanup_exported_files() const {
  try {
    // A run killed mid-export leaves its hidden staging copy of the bank numbers behind,
    // here or in an export folder used before; they go with the exported files. These are
    // not counted: they were never exports.
    (void)utils::remove_abandoned_scratch_files();
    const std::string folder = get_export_folder();
    if (!something_at(folder)) return 0;
    core::remove_stale_export_staging(folder);

    std::int64_t removed = 0;
    // Every entry that is not named like an export is left alone, since the user may choose a
    // folder that holds other files too.
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!is_export_name(name)) continue;
      const std::string joined = (fs::path(folder) / name).string();
      try {
        // A folder that happens to have an export's name is refused here and only gives a warning.
        // The count rises after the removal, so it holds just the files that went.
        remove_file(joined);
        ++removed;
      } catch (const std::exception& e) {
        say("Error deleting file " + joined + ": " + e.what());
      }
    }
    return removed;
  } catch (const std::exception& e) {
    // An error outside the single removals, such as an unreadable folder, ends the clean-up with
    // 0, whatever had been removed before it.
    say(std::string("Error cleaning up exported files: ") + e.what());
    return 0;
  }
}

// ---- export folder ----------------------------------------------------------------------

std::string PaymentsLogic::get_export_folder() const {
  // A setting that is absent and one stored as an empty text both mean the default folder.
  const auto folder = db_->settings->get_setting("export_folder");
  if (!folder || folder->empty()) return utils::constants::DEFAULT_EXPORT_FOLDER();
  return *folder;
}

LogicResult PaymentsLogic::open_export_folder() const {
  try {
    const std::string folder = get_export_folder();
    // Creation has its own catch so that the user learns which step failed. A dangling link counts
    // as present, so nothing is created for it and the folder test below refuses it.
    if (!something_at(folder)) {
      try {
        fs::create_directories(folder);  // a folder another thread made meanwhile is no error
      } catch (const std::exception& e) {
        return {false, std::string("Error creating export folder: ") + e.what()};
      }
    }
    // Launching a file would run whatever handler it has: only a folder is opened.
    if (!fs::is_directory(folder)) throw std::runtime_error("Not a folder: " + folder);
    // The simulated answer comes after the creation and the folder test, so a test run sees the
    // same failures and the same new folder as a real one. It comes before the opener is asked
    // for, so it needs none.
    if (test_mode || env_set("QUORVANE_TEST_RUNNER") || env_is("QUORVANE_TEST_MODE", "1")) {
      return {true, "Opened export folder (simulated): " + folder};
    }
    // The opener is a replaceable callable and may be empty; calling it without this test would
    // not give the user a readable reason.
    if (!open_folder) throw std::runtime_error("no folder opener on this system");
    open_folder(folder);
    return {true, "Opened export folder: " + folder};
  } catch (const std::exception& e) {
    return {false, std::string("Error opening export folder: ") + e.what()};
  }
}

// ---- CSV view ---------------------------------------------------------------------------

CsvFileResult PaymentsLogic::view_csv(const Json& job_id, const std::optional<std::string>& output_path) const {
  // Declared outside the try so that the catch can still see it. It stays empty unless this call
  // made a temporary file.
  std::string temp_made;
  try {
    const auto id = row_id(job_id);
    const auto job = id ? db_->jobs->get_job(*id) : std::nullopt;
    if (blank_record(job)) return {false, not_found(job_id), std::nullopt};
    const auto csv = job->find("csv_output");
    // A job without the key, with null or with an empty text has nothing to show. Any other value
    // that is not text fails with its own message below.
    if (csv == job->end() || csv->is_null() || (csv->is_string() && csv->get_ref<const std::string&>().empty()))
      return {false, "Job has no CSV output.", std::nullopt};
    if (!csv->is_string()) throw std::runtime_error("the CSV output is sealed; it opens only after sign-in");

    std::string path = output_path.value_or("");
    // Sets both names only when the caller gave no path. With a given path temp_made stays empty,
    // so a failed write never deletes the caller's file.
    if (path.empty()) path = temp_made = make_temp_csv();
    write_whole_file(path, csv->get_ref<const std::string&>());
    return {true, "CSV file saved to: " + path, path};
  } catch (const std::exception& e) {
    // A temporary file of ours that did not get the whole text is no file for anyone.
    if (!temp_made.empty()) ::unlink(temp_made.c_str());
    return {false, std::string("Error viewing CSV: ") + e.what(), std::nullopt};
  }
}

// ---- status labels ------------------------------------------------------------------------

std::string PaymentsLogic::get_job_status_display(const std::string& status) const { return job_status_label(status); }

std::string PaymentsLogic::get_job_status_color(const std::optional<std::string>& status) const {
  // The view points into `status`, which outlives the call, and the result is a string of its own.
  // No status gives the fallback colour, the same as an unknown one.
  return job_status_color(status ? std::optional<std::string_view>(*status) : std::nullopt);
}

}  // namespace quorvane::ui
