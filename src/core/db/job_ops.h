// The job store: one row of `jobs` per uploaded workbook, with its status, errors,
// sealed CSV output and export path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/db/db_ref.h"
#include "core/db/store.h"
#include "core/db/value.h"

namespace quorvane::core::db {

class Database;

// The values of a new job; every field may be left out (status defaults to "uploaded").
struct NewJob {
  std::optional<Blob> input_file = std::nullopt;
  std::optional<std::string> input_filename = std::nullopt;
  std::optional<std::string> status = std::string("uploaded");
  std::optional<std::string> errors = std::nullopt;
  std::optional<std::string> csv_output = std::nullopt;  // sealed when non-empty and encryption is on; else dropped
  std::optional<std::string> export_path = std::nullopt;
};

// What an update changes: a left-out field keeps the stored value, any given one (the
// empty text included) replaces it.
struct JobUpdate {
  std::optional<std::string> status = std::nullopt;
  std::optional<std::string> errors = std::nullopt;
  std::optional<std::string> csv_output = std::nullopt;  // sealed when encryption is on (the empty text too); else dropped
  std::optional<std::string> export_path = std::nullopt;
};

// The workbook of a stored job.
struct JobInput {
  std::optional<Blob> input_file;            // the uploaded bytes; nullopt when the column is null
  std::optional<std::string> input_filename;  // nullopt when null or not text
};

class JobOperations {
 public:
  explicit JobOperations(Database& db) : db(db) {}

  // The new job's id. Every failure is a QueryError "Failed to insert job: ...".
  std::int64_t insert_job(const NewJob& job = {});
  // The same; the workbook bytes move into the statement instead of being copied.
  std::int64_t insert_job(NewJob&& job);
  // True when a row was changed (also when rewritten with its own values). NotFoundError
  // "Job with ID {id} not found" when there is no such job; else QueryError "Failed to update job: ...".
  // One statement writes only the given columns, so concurrent updates lose nothing.
  bool update_job(std::int64_t job_id, const JobUpdate& update = {});

  // The full record (every column; csv_output opened to text when it can be, null when it
  // cannot, the stored bytes without encryption), or nullopt. QueryError "Failed to get job: ...".
  [[nodiscard]] std::optional<Json> get_job(std::int64_t job_id);
  // Whether a job of that id exists; reads the id only. QueryError "Failed to get job: ...".
  [[nodiscard]] bool job_exists(std::int64_t job_id);
  // What a conversion reads of a job: its workbook bytes (a text column as its bytes) and
  // stored file name, each nullopt when absent; nullopt when no job has the id. Nothing is
  // opened. QueryError "Failed to get job: ...".
  [[nodiscard]] std::optional<JobInput> get_job_input(std::int64_t job_id);
  // A page of full records, newest timestamp first. QueryError "Failed to get jobs: ...".
  [[nodiscard]] std::vector<Json> get_jobs(std::int64_t limit = 12, std::int64_t offset = 0);
  // A page of {id, input_filename, status, errors, timestamp, export_path}, no BLOB read and
  // nothing opened. sort_by goes through the white-list (lower-cased; else timestamp); sort_dir
  // is ASC only for exactly "asc" in any case; search (page value) matches file name, status
  // and errors. QueryError "Failed to get jobs (light): ...".
  [[nodiscard]] std::vector<Json> get_jobs_light(std::int64_t limit = 12, std::int64_t offset = 0,
                                                 const Json& search = nullptr, const Json& sort_by = "timestamp",
                                                 const Json& sort_dir = "DESC");
  // How many jobs get_jobs_light's search matches (all of them without one).
  // QueryError "Failed to count jobs: ...".
  [[nodiscard]] std::int64_t count_jobs(const Json& search = nullptr);
  // The jobs among `ids`, each with its export path (nullopt when it has none as text),
  // read in a few statements however many ids come; one WARNING line says how many of
  // the distinct ids named no job. QueryError "Failed to get job: ...".
  [[nodiscard]] std::map<std::int64_t, std::optional<std::string>> export_paths(const std::vector<std::int64_t>& ids);
  // True when a row was removed. QueryError "Failed to delete job: ...".
  bool delete_job(std::int64_t job_id);

  DbRef db;  // borrowed; re-pointed when the store moves to a rebuilt Database
};

}  // namespace quorvane::core::db
