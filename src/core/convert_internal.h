// Helpers the conversion engine's own files share: text, cells, dates, files and the job
// store. Not for use outside src/core/convert*.cpp.
#pragma once

#include <spdlog/spdlog.h>

#include <ctime>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/convert.h"
#include "core/db/repositories/base_repository.h"
#include "core/db/value.h"
#include "utils/clock.h"
#include "utils/scratch_files.h"
#include "utils/text.h"

namespace quorvane::core::convert_detail {

inline const std::string kAuditMarker = "Audit #:";
inline const std::string kExportSuffix = "_Quorvane.csv";
inline const std::string kValidAnswer = "CSV content is valid!";

spdlog::logger& log();

// ---- text -----------------------------------------------------------------------------

std::string strip(std::string_view s);
std::string lower(std::string_view s);
// The first `max_chars` characters (code points) of UTF-8 text.
std::string cut_chars(const std::string& s, std::size_t max_chars);
// str.isdigit(): at least one character, every one a digit of any script.
bool all_digits(std::string_view s);
// A line of the standard output (the converter's diagnostics), with control characters
// escaped so one cell cannot forge lines. Nothing is cut: each workbook value is cut where
// it is put into the line (utils::log_safe), so the line keeps its own words and its end.
void say(const std::string& line);

// ---- cells ----------------------------------------------------------------------------

inline bool in_row(const ReportRow& row, std::int64_t index) {
  return index >= 0 && static_cast<std::uint64_t>(index) < row.size();
}
inline const utils::Cell& cell_at(const ReportRow& row, std::int64_t index) {
  return row[static_cast<std::size_t>(index)];
}
// The cell in the diagnostics: text quoted (and cut as log lines cut a value), None-like
// empty cells as "nan".
std::string cell_repr(const utils::Cell& cell);

// ---- dates ----------------------------------------------------------------------------

// The local time now: the one clock of a conversion.
inline std::tm local_now() { return utils::text::local_parts(utils::clock::now_seconds()); }

// ---- files ----------------------------------------------------------------------------

// The folder made absolute and created with its parents; an existing file there fails.
std::filesystem::path prepare_folder(const std::filesystem::path& folder);
// Calls the tests' step hook, when one is set.
void reach_step(std::string_view step, const std::string& path);

// A hidden 0600 file in the folder holding the whole text, flushed to disk and locked
// (flock) for as long as the object lives, so a clean-up never takes it, and on the record
// of working files, so the next start-up finds it after a kill. Removed when the object
// goes unless placed() says it was renamed into place.
class StagingFile {
 public:
  StagingFile(const std::filesystem::path& folder, const std::string& content);
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  [[nodiscard]] const std::string& path() const { return file_.path(); }
  void placed() { file_.placed(); }

 private:
  utils::ScratchFile file_;  // open, locked and on the record until the object goes
};
// Writes the text as `stem` + "_Quorvane.csv" in the folder, or, when another export
// already has that name, as `stem` + "_1_Quorvane.csv", "_2_..."; answers the full path.
std::string write_new_export(const std::string& csv_content, const std::filesystem::path& folder,
                             const std::string& stem);

// ---- stored records -------------------------------------------------------------------

std::optional<std::string> json_text(const db::Json& record, const char* key);
inline bool blank_field(const std::optional<std::string>& value) { return !value || value->empty(); }

// A store of the Database; one that was never attached fails like any store call.
template <class Store>
Store& attached(const std::shared_ptr<Store>& store, const char* name) {
  if (!store) throw std::runtime_error(std::string("The database has no ") + name + " store");
  return *store;
}

void update_job(db::Database& db, std::int64_t job_id, std::optional<std::string> status,
                std::optional<std::string> errors, std::optional<std::string> csv_output = std::nullopt,
                std::optional<std::string> export_path = std::nullopt);

}  // namespace quorvane::core::convert_detail
