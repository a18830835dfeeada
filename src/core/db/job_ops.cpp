// The job store's writes, reads and deletion.
#include "core/db/job_ops.h"

#include <array>
#include <set>
#include <utility>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "utils/log.h"
#include "utils/page_values.h"
#include "utils/text.h"

namespace quorvane::core::db {

namespace {

// Stores jobs in one table and reads them back as JSON records. Writes seal the CSV output when
// encryption is on, and full reads open it again, while lighter queries leave out the workbook and
// CSV columns. Searching and counting share one filter, so a page and its total follow the same
// rule. Failures are logged and rethrown as QueryError, except that updating an absent job gives
// NotFoundError.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.job_ops"));
  return **logger;
}

// Sort key (lower-cased) -> column; nothing else reaches the ORDER BY clause.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSortColumns{{
    {"timestamp", "timestamp"},
    {"created_at", "timestamp"},
    {"id", "id"},
    {"filename", "input_filename"},
    {"input_filename", "input_filename"},
    {"status", "status"},
    {"errors", "errors"},
}};

// Null and unknown keys sort by timestamp, but a value that is not text throws, which
// get_jobs_light turns into its QueryError. For example, "FileName" is lower-cased to "filename"
// and gives input_filename.
std::string_view sort_column(const Json& sort_by) {
  if (sort_by.is_null()) return "timestamp";
  if (!sort_by.is_string()) throw std::invalid_argument("sort_by must be text");
  std::string key = utils::text::lower(sort_by.get_ref<const std::string&>());
  for (const auto& [name, column] : kSortColumns)
    if (name == key) return column;
  return "timestamp";
}

// Only "asc", in any letter case, sorts upwards; any other text gives DESC.
std::string_view sort_direction(const Json& sort_dir) {
  return utils::text::upper(utils::page::text_form(sort_dir)) == "ASC" ? "ASC" : "DESC";
}

// Seals CSV text; a failure is logged and becomes the caller's "Failed to encrypt CSV output: ...".
utils::EncryptedText seal_csv(Database& db, const std::string& csv) {
  try {
    return db.encrypt_data(csv);
  } catch (const std::exception& e) {
    store::log_failure(log(), "encrypting CSV output", "seal_csv", e);
    throw CryptoError(std::string("Failed to encrypt CSV output: ") + e.what());
  }
}

// Opens a full record's csv_output in place when it holds ciphertext with its salt and
// encryption is on; a value that does not open becomes null and the read goes on.
void open_csv(Database& db, Json& record, const Row& row) {
  if (!store::has_bytes(row["csv_output"]) || !store::has_bytes(row["csv_salt"]) || !db.crypto_instance()) return;
  try {
    auto data = row["csv_output"].opt_bytes();
    auto salt = row["csv_salt"].opt_bytes();
    // Both encrypted keys must be present for the four-argument form. A row lacking either one is
    // opened from its data and salt alone.
    if (store::has_bytes(row["csv_user_key"]) && store::has_bytes(row["csv_support_key"]))
      record["csv_output"] = db.decrypt_data(data, salt, row["csv_user_key"].opt_bytes(),
                                             row["csv_support_key"].opt_bytes());
    else
      record["csv_output"] = db.decrypt_data(data, salt);
  } catch (const std::exception& e) {
    store::log_failure(log(), "decrypting CSV output", "open_csv", e);
    // One value that cannot be opened costs only its own field, so get_jobs still returns the
    // other jobs and the rest of this record.
    record["csv_output"] = nullptr;
  }
}

// The record is converted first, because open_csv then replaces csv_output inside it.
Json full_record(Database& db, const Row& row) {
  Json record = store::to_record(row);
  open_csv(db, record, row);
  return record;
}

}  // namespace

// Works on a copy, so the caller keeps its workbook. The std::move selects the other overload;
// without it this one would call itself forever.
std::int64_t JobOperations::insert_job(const NewJob& job) {
  NewJob copy = job;
  return insert_job(std::move(copy));
}

// Moves the workbook out of the job, so after this call, even a failed one, the caller must not
// count on job.input_file. The other fields are copied.
std::int64_t JobOperations::insert_job(NewJob&& job) {
  log().info("Inserting job in thread {}", current_thread_id());
  const std::string timestamp = store::now_timestamp();
  try {
    // With no CSV, an empty one or encryption off, nothing is sealed and all four csv columns are
    // stored as NULL; the plain text is not written.
    const bool seal = job.csv_output && !job.csv_output->empty() && db->crypto_instance();
    const std::int64_t job_id = db->write_sealed(
        [&] { return seal ? std::optional(seal_csv(*db, *job.csv_output)) : std::nullopt; },
        [&](const std::optional<utils::EncryptedText>& sealed) {
          // Picks one field of the sealed result through a member pointer, or binds NULL when
          // nothing was sealed.
          auto part = [&](const Blob utils::EncryptedText::*member) {
            return sealed ? Value((*sealed).*member) : Value();
          };
          // Built one by one: a list would copy the workbook, which moves in instead (the
          // write runs once).
          Params params;
          // The ten values are bound by position, so the order of the pushes must match the column
          // list below. The sixth, encrypted_data, fills csv_output.
          params.reserve(10);
          params.push_back(job.input_file ? Value(std::move(*job.input_file)) : Value());
          params.emplace_back(job.input_filename);
          params.emplace_back(job.status);
          params.emplace_back(timestamp);
          params.emplace_back(job.errors);
          params.push_back(part(&utils::EncryptedText::encrypted_data));
          params.push_back(part(&utils::EncryptedText::user_salt));
          params.push_back(part(&utils::EncryptedText::user_encrypted_key));
          params.push_back(part(&utils::EncryptedText::support_encrypted_key));
          params.emplace_back(job.export_path);
          return db->execute_query(
                       "INSERT INTO jobs (input_file, input_filename, status, timestamp, errors, csv_output, "
                       "csv_salt, csv_user_key, csv_support_key, export_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       params)
              .lastrowid();
        });
    log().info("Job inserted with ID {}", job_id);
    return job_id;
  } catch (const std::exception& e) {
    store::log_failure(log(), "inserting job", "JobOperations::insert_job", e);
    // Every standard exception ends here, so a sealing failure also reaches the caller as a
    // QueryError rather than a CryptoError.
    throw QueryError(std::string("Failed to insert job: ") + e.what());
  }
}

bool JobOperations::update_job(std::int64_t job_id, const JobUpdate& update) {
  log().info("Updating job in thread {}", current_thread_id());
  try {
    // Only the id is read: the workbook BLOB is never loaded to change a status.
    if (!db->execute_query("SELECT id FROM jobs WHERE id = ?", {job_id}).fetchone()) {
      const std::string message = "Job with ID " + std::to_string(job_id) + " not found";
      log().warn("{}", message);
      throw NotFoundError(message, "job", job_id);
    }
    // Left-out fields keep their stored values inside the one statement, so an update
    // racing another never writes back what it read earlier.
    Cursor cursor;
    // Unlike insert_job, this also seals an empty CSV text. With no new CSV or with encryption
    // off, the other statement runs and leaves the csv columns as stored.
    if (update.csv_output && db->crypto_instance()) {
      cursor = db->write_sealed([&] { return seal_csv(*db, *update.csv_output); },
                                [&](const utils::EncryptedText& sealed) {
                                  return db->execute_query(
                                      "UPDATE jobs SET status = COALESCE(?, status), errors = COALESCE(?, errors), "
                                      "csv_output = ?, csv_salt = ?, csv_user_key = ?, csv_support_key = ?, "
                                      "export_path = COALESCE(?, export_path) WHERE id = ?",
                                      {update.status, update.errors, sealed.encrypted_data, sealed.user_salt,
                                       sealed.user_encrypted_key, sealed.support_encrypted_key, update.export_path,
                                       job_id});
                                });
    } else {
      // A field without a value is bound as NULL, and COALESCE then keeps the stored one. Setting
      // status to "done" with no errors value changes only the status. It follows that a field
      // cannot be reset to NULL here, though an empty string does replace it.
      cursor = db->execute_query(
          "UPDATE jobs SET status = COALESCE(?, status), errors = COALESCE(?, errors), "
          "export_path = COALESCE(?, export_path) WHERE id = ?",
          {update.status, update.errors, update.export_path, job_id});
    }
    // Can still be false after the check above, if the job is deleted between the two statements.
    const bool result = cursor.rowcount() > 0;
    log().info("Job update result: {}", store::flag_text(result));
    // Must stand before the general handler, which would otherwise turn the missing job into a
    // QueryError.
    return result;
  } catch (const NotFoundError&) {
    throw;
  } catch (const std::exception& e) {
    store::log_failure(log(), "updating job", "JobOperations::update_job", e);
    throw QueryError(std::string("Failed to update job: ") + e.what());
  }
}

// Loads the whole row, workbook included, and opens the CSV. An absent job gives nullopt, not an
// error.
std::optional<Json> JobOperations::get_job(std::int64_t job_id) {
  log().info("Getting job in thread {}", current_thread_id());
  try {
    auto row = db->execute_query("SELECT * FROM jobs WHERE id = ?", {job_id}).fetchone();
    if (!row) {
      log().warn("Job with ID {} not found", job_id);
      return std::nullopt;
    }
    return full_record(*db, *row);
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting job", "JobOperations::get_job", e);
    throw QueryError(std::string("Failed to get job: ") + e.what());
  }
}

// Reads only the id, so testing for a job does not load its workbook.
bool JobOperations::job_exists(std::int64_t job_id) {
  try {
    return db->execute_query("SELECT id FROM jobs WHERE id = ?", {job_id}).fetchone().has_value();
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting job", "JobOperations::job_exists", e);
    throw QueryError(std::string("Failed to get job: ") + e.what());
  }
}

// Fetches the workbook and its name without touching the CSV columns. Nullopt means there is no
// such job; a job whose file is NULL gives a JobInput with input_file left unset.
std::optional<JobInput> JobOperations::get_job_input(std::int64_t job_id) {
  log().info("Getting job in thread {}", current_thread_id());
  try {
    auto row = db->execute_query("SELECT input_file, input_filename FROM jobs WHERE id = ?", {job_id}).fetchone();
    if (!row) {
      log().warn("Job with ID {} not found", job_id);
      return std::nullopt;
    }
    JobInput input;
    const Value& file = (*row)[0];
    // SQLite does not tie a value's type to its column, so a file stored as text is accepted too
    // and its bytes are copied unchanged.
    if (file.is_blob()) input.input_file = file.as_blob();
    else if (file.is_text()) input.input_file = Blob(file.as_text().begin(), file.as_text().end());
    if ((*row)[1].is_text()) input.input_filename = (*row)[1].as_text();
    return input;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting job", "JobOperations::get_job_input", e);
    throw QueryError(std::string("Failed to get job: ") + e.what());
  }
}

// Limit 20 with offset 40 skips the first 40 jobs by descending timestamp and returns up to 20.
// Each one carries its workbook and an opened CSV, which makes this much heavier than
// get_jobs_light.
std::vector<Json> JobOperations::get_jobs(std::int64_t limit, std::int64_t offset) {
  log().info("Getting jobs in thread {}", current_thread_id());
  try {
    auto rows = db->execute_query("SELECT * FROM jobs ORDER BY timestamp DESC LIMIT ? OFFSET ?", {limit, offset})
                    .fetchall();
    std::vector<Json> jobs;
    jobs.reserve(rows.size());
    for (const auto& row : rows) jobs.push_back(full_record(*db, row));
    log().info("Got {} jobs", jobs.size());
    return jobs;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting jobs", "JobOperations::get_jobs", e);
    throw QueryError(std::string("Failed to get jobs: ") + e.what());
  }
}

namespace {

// The WHERE clause of a job search (file name, status or errors hold the text as typed), its
// values appended to `params`; "" without a search.
std::string search_filter(const Json& search, Params& params) {
  auto pattern = store::search_pattern(search);
  if (!pattern) return "";
  const std::string like = " LIKE ?" + std::string(store::kLikeEscape);
  // One value for each of the three placeholders below. They are appended here, so a caller must
  // add the values of later placeholders afterwards.
  params.insert(params.end(), {*pattern, *pattern, *pattern});
  return "    WHERE LOWER(input_filename)" + like + " OR LOWER(status)" + like + " OR LOWER(IFNULL(errors,''))" + like +
         "\n";
}

}  // namespace

// Applies the same filter as get_jobs_light, so the count covers all pages of that search.
std::int64_t JobOperations::count_jobs(const Json& search) {
  try {
    Params params;
    const std::string sql = "SELECT COUNT(*) FROM jobs\n" + search_filter(search, params);
    auto row = db->execute_query(sql, params).fetchone();
    return row ? (*row)[0].as_int() : 0;
  } catch (const std::exception& e) {
    store::log_failure(log(), "counting jobs", "JobOperations::count_jobs", e);
    throw QueryError(std::string("Failed to count jobs: ") + e.what());
  }
}

std::vector<Json> JobOperations::get_jobs_light(std::int64_t limit, std::int64_t offset, const Json& search,
                                                const Json& sort_by, const Json& sort_dir) {
  log().info("Getting jobs (light) in thread {}", current_thread_id());
  try {
    // A placeholder cannot stand for a column name or a direction, so both are written into the
    // statement, taken from fixed words rather than from the caller's text.
    const std::string_view column = sort_column(sort_by);
    const std::string_view direction = sort_direction(sort_dir);
    Params params;
    std::string sql =
        "SELECT id, input_filename, status, errors, timestamp, export_path\n"
        "    FROM jobs\n";
    sql += search_filter(search, params);
    sql += "    ORDER BY " + std::string(column) + " " + std::string(direction) + "\n    LIMIT ? OFFSET ?";
    // Added after the filter's values because binding goes by position: a search gives three
    // patterns, then limit and offset, five in all; without one there are just these two.
    params.emplace_back(limit);
    params.emplace_back(offset);
    auto rows = db->execute_query(sql, params).fetchall();
    std::vector<Json> jobs;
    jobs.reserve(rows.size());
    // No csv column was selected, so there is nothing to open and the plain conversion is enough.
    for (const auto& row : rows) jobs.push_back(store::to_record(row));
    log().info("Got {} jobs (light)", jobs.size());
    return jobs;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting jobs (light)", "JobOperations::get_jobs_light", e);
    throw QueryError(std::string("Failed to get jobs (light): ") + e.what());
  }
}

// An id missing from the result has no job, while an id mapped to nullopt has a job without an
// export path.
std::map<std::int64_t, std::optional<std::string>> JobOperations::export_paths(const std::vector<std::int64_t>& ids) {
  log().info("Getting {} jobs in thread {}", ids.size(), current_thread_id());
  try {
    std::map<std::int64_t, std::optional<std::string>> found;
    for (const auto& row : store::rows_with_ids(*db, "SELECT id, export_path FROM jobs", ids)) {
      found[row[0].as_int()] = row[1].is_text() ? std::optional<std::string>(row[1].as_text()) : std::nullopt;
    }
    // Repeated ids are counted once, or they would be reported as missing. For ids 3, 3 and 9 with
    // only job 3 stored, distinct is 2 and found holds 1, so the warning says 1 of 2.
    const std::size_t distinct = std::set<std::int64_t>(ids.begin(), ids.end()).size();
    if (found.size() < distinct) log().warn("{} of {} job IDs not found", distinct - found.size(), distinct);
    return found;
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting job", "JobOperations::export_paths", e);
    throw QueryError(std::string("Failed to get job: ") + e.what());
  }
}

// Deleting an absent job returns false, where update_job would throw NotFoundError.
bool JobOperations::delete_job(std::int64_t job_id) {
  log().info("Deleting job in thread {}", current_thread_id());
  try {
    const bool result = db->execute_query("DELETE FROM jobs WHERE id = ?", {job_id}).rowcount() > 0;
    log().info("Job deletion result: {}", store::flag_text(result));
    return result;
  } catch (const std::exception& e) {
    store::log_failure(log(), "deleting job", "JobOperations::delete_job", e);
    throw QueryError(std::string("Failed to delete job: ") + e.what());
  }
}

}  // namespace quorvane::core::db
