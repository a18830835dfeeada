// The vendor CSV import's records on their way to the store: sealed ahead on the worker
// pool, written strictly in file order by the importing thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ui/vendors/operations/results.h"

namespace quorvane::core::db {
class Database;
class VendorRepository;
}  // namespace quorvane::core::db

namespace quorvane::utils {
class WorkerPool;
}

namespace quorvane::ui::vendors {

// What an import reached: its counts, and the text of the error that ended it, if one did.
struct ImportRun {
  ImportStats stats;                // counts of the records handled, `errors` without the stopping error
  std::optional<std::string> stop;  // the error that ended the import; nullopt when every record was handled
};

// Imports the records of `text`, a vendor CSV file already checked whole (csv::check_vendor_text),
// one after another in file order, exactly as if each were looked up and written alone: a
// record's lookup sees every record before it written and none after it; the callback runs
// after each write, on this thread. The first record that ends the import (a failed lookup,
// a failed update, a callback failing after an update) is the last one touched. The key
// derivations of the records' bank numbers run ahead on `pool`, a bounded number of records
// ahead of the writes; sealed-ahead work past a stop is dropped. Throws only what reading
// `text` throws.
[[nodiscard]] ImportRun import_vendor_records(core::db::Database& db, core::db::VendorRepository& store,
                                              std::string_view text, const VendorCallback& callback,
                                              utils::WorkerPool& pool);

}  // namespace quorvane::ui::vendors
