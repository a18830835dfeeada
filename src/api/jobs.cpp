// Page methods of the job screen: the list, upload, conversion, notification, deletion,
// the CSV view, the status and the installation's figures, and the export folder.
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "api/api.h"
#include "api/method_frame.h"
#include "api/records.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/db/store.h"
#include "ui/job_status.h"
#include "ui/payments_logic.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

namespace text = utils::text;

// Answers the page's job calls by turning loose JSON arguments into typed ones, handing them to
// the payments logic and wrapping what comes back in a result record. Both uploads, from a path or
// from bytes, end in upload_answer, which may leave a placeholder that get_job_status falls back
// on when the store has no such job. Conversion alone takes a hold on the session instead of using
// the plain guard. Job records leave through page_job_record, which withholds five stored fields;
// CSV text reaches the page through view_csv.
Json page_job_record(const Json& job) {
  static const char* const kHidden[] = {"input_file", "csv_output", "csv_salt", "csv_user_key", "csv_support_key"};
  Json out = Json::object();
  for (const auto& [key, value] : job.items()) {
    bool hidden = false;
    for (const char* name : kHidden) hidden = hidden || key == name;
    if (!hidden) out[key] = value;
  }
  // The page gets both names: the source field stays in the record, and a "filename" or
  // "created_at" the job already has is never overwritten by the copy.
  if (job.contains("input_filename") && !job.contains("filename")) out["filename"] = job["input_filename"];
  if (job.contains("timestamp") && !job.contains("created_at")) out["created_at"] = job["timestamp"];
  return clean_for_json(out);
}

// A missing job can arrive as nullopt or as an empty or null JSON value. Callers test both here
// before they read a field, since the optional alone would let an empty record through.
bool no_record(const std::optional<Json>& record) { return !record || record->empty(); }

// The file's text with its line ends made "\n"; nullopt when it cannot be read as UTF-8.
std::optional<std::string> read_text_file(const std::string& path, std::string* error = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "[Errno 2] No such file or directory: '" + path + "'";
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    if (error) *error = "Cannot read " + path;
    return std::nullopt;
  }
  std::string raw = buffer.str();
  if (!text::is_valid_utf8(raw)) {
    if (error) *error = "'utf-8' codec can't decode the file " + path;
    return std::nullopt;
  }
  std::string out;
  out.reserve(raw.size());
  // Runs after the UTF-8 check and can work byte by byte, because no byte of a multi-byte
  // character equals a carriage return. "a\r\nb\rc" comes out as "a\nb\nc".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// The suffix a content upload's name takes: the page's own workbook extension, else ".xlsx".
std::string workbook_suffix_of(const Json& filename) {
  const std::string suffix = ui::workbook_extension(filename.is_string() ? filename.get<std::string>() : "");
  return suffix.empty() ? ".xlsx" : suffix;
}

// A fresh name for bytes the page sent, of the form a temporary file would have:
// "quorvane_upload_" and six letters or digits, then the suffix. The bytes go to the store
// from memory, so no file is made for them.
std::string content_upload_name(const std::string& suffix) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name = "quorvane_upload_";
  // The array's size is 63 with its closing NUL, so the modulo is 62 and the NUL is never picked.
  for (int i = 0; i < 6; ++i) name += kChars[random() % (sizeof kChars - 1)];
  return name + suffix;
}

// Reads a column that may hold text or raw bytes. Bytes that are not valid UTF-8 are dropped, as
// the result goes into a JSON answer; null or any other type gives an empty text, which view_csv
// takes as "try the next source".
std::string stored_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    return utils::text::drop_invalid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return "";
}

}  // namespace

std::int64_t Api::count_jobs(const Json& search) const {
  // The count follows the list's own search, so that paging through search results ends
  // where the results end.
  if (!truthy(search)) return payments_logic_->get_total_jobs_count();
  return payments_logic_->count_matching_jobs(search);
}

Json Api::get_jobs(const Json& limit, const Json& offset, const Json& search, const Json& sort_by,
                   const Json& sort_dir) {
  return guarded([&] {
    // Comes first because both the list and the count below take the search text; a refusal here
    // throws, and the guard turns it into an error record.
    core::db::store::check_search_length(search);
    auto jobs = payments_logic_->get_jobs(int_form(limit), int_form(offset), search, sort_by, sort_dir);
    std::int64_t total = count_jobs(search);
    Json data = Json::array();
    for (const auto& job : jobs) data.push_back(page_job_record(job));
    // The limit and offset go back exactly as the page sent them, not in the integer form used for
    // the query.
    return Json{{"success", true}, {"data", data}, {"total_count", total}, {"limit", limit}, {"offset", offset}};
  });
}

Json Api::get_job(const Json& job_id) {
  return guarded([&] {
    auto job = payments_logic_->get_job(job_id);
    if (no_record(job)) return failure_record("Job not found");
    return Json{{"success", true}, {"data", page_job_record(*job)}};
  });
}

Json Api::upload_file(const Json& file_path, const Json& display_filename) {
  return guarded([&] {
    if (!truthy(file_path) || text::strip(text_form(file_path)).empty()) {
      return Json{{"success", false}, {"error", "Invalid file path"}, {"message", "Invalid file path"}, {"job_id", nullptr}};
    }
    std::optional<std::string> display;
    // Null means that no display name was given; an empty text still counts as one and is passed
    // on.
    if (!display_filename.is_null()) display = text_form(display_filename);
    return upload_answer(payments_logic_->upload_file(text_form(file_path), display));
  });
}

// Shared by both uploads. A failure carries the logic's message under "error" and "message" alike.
// A success without a job id skips the read-back and answers a null "job_id"; with an id, a job
// the store does not find is remembered as a placeholder so that its status can still be asked
// for.
Json Api::upload_answer(const ui::UploadResult& result) {
  if (!result.success) {
    return Json{{"success", false}, {"error", result.message}, {"message", result.message}, {"job_id", nullptr}};
  }
  if (result.job_id) {
    try {
      if (!payments_logic_->has_job(*result.job_id)) remember_placeholder(*result.job_id);
    } catch (...) {
      // A failed read-back makes no placeholder; the upload itself succeeded.
    }
  }
  Json job_id = result.job_id ? Json(*result.job_id) : Json(nullptr);
  return Json{{"success", true}, {"message", result.message}, {"job_id", job_id}};
}

Json Api::upload_file_content(const Json& base64_data, const Json& filename) {
  return guarded([&] {
    // Empty content is answered with a record that has a "job_id"; content of another type throws
    // instead, and the guard's error record replaces it.
    if (!truthy(base64_data)) return Json{{"success", false}, {"error", "Invalid file content"}, {"job_id", nullptr}};
    if (!base64_data.is_string()) throw std::invalid_argument("The file content must be Base64 text");
    // Held by reference, so that a large upload's text is not copied a second time.
    const std::string& text = base64_data.get_ref<const std::string&>();
    // Refused before anything is decoded: the message text alone is what such a call holds.
    const std::uint64_t size = utils::base64_lenient_size_bound(text);
    if (size > utils::constants::MAX_WORKBOOK_UPLOAD_BYTES) return failure_record(ui::workbook_too_large(size));
    std::optional<std::string> display;
    if (!filename.is_null()) display = text_form(filename);
    // The decoder is the one in utils, not the function of the same name in this namespace. The
    // generated name takes the place of a file path, while the page's own file name travels
    // separately as the display name.
    return upload_answer(payments_logic_->upload_content(utils::decode_base64_lenient(text),
                                                         content_upload_name(workbook_suffix_of(filename)), display));
  });
}

Json Api::convert_job(const Json& job_id) {
  // The guard and the hold are one step: a sign-out between them would otherwise clean up
  // before this conversion has even started writing.
  auto session = hold_session_for_conversion();
  if (!session) return failure_record("Not authenticated");
  // Gives the hold back on every way out, including an exception. A hold left behind would keep
  // wait_for_session_holds waiting for this session without end.
  struct Release {
    Api* api;
    std::uint64_t session;
    ~Release() { api->release_session_hold(session); }
  } release{this, *session};
  // catch_all rather than guarded, since taking the hold has already checked the sign-in. The
  // record is complete before `release` is destroyed, so the hold covers the whole conversion.
  return catch_all([&] { return payments_logic_->convert_job(job_id).to_json(); });
}

Json Api::notify_job(const Json& job_id) {
  return guarded([&] { return payments_logic_->notify_job(job_id).to_json(); });
}

Json Api::delete_job(const Json& job_id) {
  return guarded([&] {
    return outcome_record(payments_logic_->delete_job(job_id));
  });
}

Json Api::delete_jobs(const Json& job_ids) {
  return guarded([&] {
    if (!job_ids.is_array()) return failure_record("job_ids must be a list");
    // Judged on the list as sent, before the loop below walks it and before unusable elements are
    // dropped.
    if (auto refusal = core::db::store::too_many_ids(job_ids, "job IDs")) return failure_record(*refusal);
    Json ids = Json::array();
    // Elements that give no row id are skipped without a word, so one bad entry does not stop the
    // others from being deleted; only a list with nothing left is refused. Duplicates are passed
    // on as they come.
    for (const auto& element : job_ids) {
      if (auto id = core::db::store::row_id(element)) ids.push_back(*id);
    }
    if (ids.empty()) return failure_record("No valid job IDs provided");
    auto result = payments_logic_->delete_jobs(ids);
    return Json{{"success", result.success}, {"message", result.message}, {"deleted_count", result.deleted_count}};
  });
}

// Looks for the CSV in three places and answers with the first that has text: the job's stored
// output, then the file at its export path, then a view file the payments logic writes for this
// call. Keep that order, as the last step creates a file that has to be removed again.
Json Api::view_csv(const Json& job_id) {
  return guarded([&] {
    auto id = core::db::store::row_id(job_id);
    if (!id) return Json{{"success", false}, {"error", "Invalid job ID"}, {"message", "Invalid job ID"}};
    auto job = payments_logic_->get_job(*id);
    if (no_record(job)) return Json{{"success", false}, {"error", "Job not found"}, {"message", "Job not found"}};
    auto loaded = [](const std::string& csv) {
      return Json{{"success", true}, {"message", "CSV content loaded"}, {"csv_content", csv}};
    };
    std::string stored = stored_text(job->value("csv_output", Json()));
    if (!stored.empty()) return loaded(stored);
    std::string export_path = job->contains("export_path") ? stored_text((*job)["export_path"]) : "";
    if (!export_path.empty()) {
      // No error text is asked for: an export file that is gone, unreadable or empty simply leads
      // on to the view file.
      auto text = read_text_file(export_path);
      if (text && !text->empty()) return loaded(*text);
    }
    auto written = payments_logic_->view_csv(*id);
    if (written.success && written.file_path && !written.file_path->empty()) {
      std::string error;
      auto text = read_text_file(*written.file_path, &error);
      // The view file holds bank data: it goes as soon as it is read.
      std::error_code ignored;
      std::filesystem::remove(*written.file_path, ignored);
      // Tested only after the removal, so that a view file that could not be read as text is not
      // kept either.
      if (!text) return failure_record("Failed to read CSV: " + error);
      return Json{{"success", true}, {"message", written.message}, {"csv_content", *text}};
    }
    // Also reached when the logic reports success but names no file; its message, if it has one,
    // is then shown as the error.
    std::string message = written.message.empty() ? "No CSV output available - job not converted" : written.message;
    return Json{{"success", false}, {"error", message}, {"message", message}};
  });
}

Json Api::get_job_status(const Json& job_id) {
  return guarded([&] {
    auto id = core::db::store::row_id(job_id);
    if (!id) return failure_record("Invalid job ID");
    auto job = payments_logic_->get_job(*id);
    // The store is asked first, and the placeholder serves only for a job it does not hand back.
    // An id known to neither leaves `job` empty for the next check.
    if (no_record(job)) job = placeholder_job(*id);
    if (!job) return failure_record("Job not found");
    const Json status_value = job->value("status", Json());
    // A missing, null or empty status counts as "uploaded", and one that is not text is put into
    // text form, so the progress lookup below always gets a non-empty starting point from a bare
    // record.
    std::string status = truthy(status_value) ? (status_value.is_string() ? status_value.get<std::string>()
                                                                          : text_form(status_value))
                                              : "uploaded";
    Json progress{{"percentage", ui::job_status_progress(status)}};
    return Json{{"success", true}, {"data", {{"id", *id}, {"status", status}, {"progress", progress}}}};
  });
}

Json Api::get_system_stats() {
  return guarded([&] {
    std::int64_t total_jobs = 0, total_vendors = 0, processed = 0;
    // Each figure has its own try block, so one that cannot be read stays 0 while the others are
    // still answered and the call succeeds.
    try {
      total_jobs = payments_logic_->get_total_jobs_count();
    } catch (...) {
    }
    try {
      if (db_->vendors) total_vendors = db_->vendors->query_repo.get_total_vendors_count();
    } catch (...) {
    }
    try {
      auto stored = db_->settings->get_setting("payments_processed_total");
      // A missing or blank counter is written back as "0", so this reading call can change the
      // settings. If that write fails, the figure is still 0.
      if (!stored || text::strip(*stored).empty()) {
        db_->settings->set_setting("payments_processed_total", std::string("0"));
      } else {
        processed = int_form(*stored);
      }
    } catch (...) {
      processed = 0;
    }
    // The time saved is worked out from the counter and not stored: 40 processed payments give 600
    // seconds.
    Json data{{"total_jobs", total_jobs},
              {"total_vendors", total_vendors},
              {"payments_processed_total", processed},
              {"time_saved_seconds", processed * 15}};
    return Json{{"success", true}, {"data", data}};
  });
}

Json Api::get_export_folder() {
  return guarded([&] { return Json{{"success", true}, {"folder", payments_logic_->get_export_folder()}}; });
}

// Goes through the payments logic and not through Api::open_folder, so the test check made there
// for the data and logs folders is not applied by this method.
Json Api::open_export_folder() {
  return guarded([&] {
    return outcome_record(payments_logic_->open_export_folder());
  });
}

}  // namespace quorvane::api
