// The vendor CSV file: the export of the whole book and the import that adds and updates
// vendors from it.
#pragma once

#include <string>

#include "ui/vendors/operations/results.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::utils {
class WorkerPool;
}

namespace quorvane::ui::vendors {

// The file: a header row "name,email,contact_name,institution_number,transit_number,
// account_number,notes", then one record per vendor; comma separated, CR LF after every
// record, a field quoted only when it holds a comma, a quote, CR or LF, UTF-8 without a
// byte-order mark. Bank numbers are in clear in the file. Opening and sealing of bank
// details runs on the shared worker pool, never under the statement lock.
class VendorImportExportOperations {
 public:
  explicit VendorImportExportOperations(core::db::Database& db) : db(db) {}

  // Reads the file whole first (a leading byte-order mark skipped; a file that does not
  // open, is no regular file, is larger than MAX_VENDOR_CSV_BYTES, is not UTF-8 or is not
  // CSV the reader takes writes nothing), then record by record in file order: a name the
  // book lacks is added with the row's cells as read (an empty cell as "", a column the
  // header lacks as null); a known name is updated with the row's non-empty cells, the name
  // never changing. Nothing is validated or
  // trimmed. Answers (added > 0 || updated > 0, "Import complete: {a} added, {u} updated,
  // {s} skipped." plus "\n\nErrors ({n}):" and the first ten errors, stats). An error that
  // stops the import (a failed lookup or update, a callback failing after an update)
  // answers (false, "Error importing vendors: {e}", the counts reached with the error last
  // in `errors`); the records before it stay written and none after it is touched. New
  // vendors take their ids in file order. The bank numbers are sealed ahead on the pool,
  // each write runs on this thread, holding about one file's size in memory besides the file.
  [[nodiscard]] ImportResult import_vendors_from_csv(const std::string& file_path,
                                                     const VendorCallback& vendor_callback = nullptr);

  // Writes every vendor, newest first as the store lists them, to a 0600 file beside
  // `file_path` and renames it into place. (true, "Successfully exported {n} vendors to
  // {file_path}."); (false, "No vendors to export.") touching no file; (false, "Error
  // exporting vendors: {e}") leaving no partial file, also for a relative path, a target
  // that exists and is no regular file, and the database file or one of its side files.
  [[nodiscard]] OperationResult export_vendors_to_csv(const std::string& file_path);

  core::db::Database& db;             // borrowed from the façade's creator, which outlives this part
  utils::WorkerPool* pool = nullptr;  // seals an import's bank numbers ahead; null: the shared pool
};

}  // namespace quorvane::ui::vendors
