// Vendor CSV export (the whole book, through a private file renamed into place) and import
// (record by record, the store's key work spread over the shared worker pool).
#include "ui/vendors/operations/import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "ui/vendors/operations/vendor_csv.h"
#include "utils/constants.h"
#include "utils/file_checks.h"
#include "utils/scratch_files.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::ui::vendors {

namespace fs = std::filesystem;
using core::db::VendorRepository;

namespace {

// The store's own page size for the export: one listing call gives at most this many.
constexpr std::int64_t kExportPage = 10000;
// Records looked up and written together before their answers are counted.
constexpr std::size_t kMinImportChunk = 32;
constexpr std::size_t kMaxErrorsShown = 10;

enum Column : std::size_t { kName, kEmail, kContact, kInstitution, kTransit, kAccount, kNotes };

VendorRepository& store_of(core::db::Database& db) {
  if (!db.vendors) throw std::runtime_error("The database has no vendor store");
  return *db.vendors;
}

// An OS error as Python prints it: "[Errno 2] No such file or directory: 'path'".
std::runtime_error os_error(int err, const std::string& path) {
  return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto ca = fs::weakly_canonical(fs::absolute(a, ec), ec);
  if (ec) return false;
  const auto cb = fs::weakly_canonical(fs::absolute(b, ec), ec);
  if (ec) return false;
  return ca == cb || (fs::exists(ca, ec) && fs::exists(cb, ec) && fs::equivalent(ca, cb, ec));
}

// ---- Export ------------------------------------------------------------------------------------

// One page of the store's listing. The store opens the page's packages in lane groups on
// every core; the page comes back as one call answers it (vendors lacking bank details first).
std::vector<Json> read_export_page(VendorRepository& store, std::int64_t offset, std::int64_t wanted) {
  return store.query_repo.get_vendors(wanted, offset);
}

// Every vendor in the store's order, page after page until none are left.
std::vector<Json> read_every_vendor(VendorRepository& store) {
  const std::int64_t expected = store.query_repo.get_total_vendors_count();
  std::vector<Json> vendors;
  for (std::int64_t offset = 0;;) {
    // The count only sizes the pages; a short page ends the listing.
    const std::int64_t wanted = std::clamp<std::int64_t>(expected - offset, 1, kExportPage);
    auto page = read_export_page(store, offset, wanted);
    offset += static_cast<std::int64_t>(page.size());
    const bool short_page = static_cast<std::int64_t>(page.size()) < wanted;
    std::move(page.begin(), page.end(), std::back_inserter(vendors));
    if (short_page) return vendors;
  }
}

std::optional<std::string> cell_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null() || it->is_binary()) return std::nullopt;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (!utils::text::is_valid_utf8(text))
      throw std::runtime_error(std::string("the ") + key + " of a vendor is not UTF-8 text");
    return text;
  }
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  if (it->is_number_float()) return utils::text::float_repr(it->get<double>());
  return it->dump();
}

std::string export_text(const std::vector<Json>& vendors) {
  std::vector<std::optional<std::string>> header(csv::kColumns.begin(), csv::kColumns.end());
  std::string text = csv::format_record(header);
  std::vector<std::optional<std::string>> fields(csv::kColumns.size());
  for (const Json& vendor : vendors) {
    for (std::size_t c = 0; c < csv::kColumns.size(); ++c) fields[c] = cell_of(vendor, csv::kColumns[c]);
    text += csv::format_record(fields);
  }
  return text;
}

// A file only its owner can read, in the target's folder, removed again unless committed.
// Its place is on the record, so a run killed mid-write leaves no copy of the bank numbers.
class PrivateFile {
 public:
  explicit PrivateFile(const fs::path& target) : target_(fs::absolute(target)) {
    try {
      file_.emplace(utils::ScratchPlace{target_.parent_path(), target_.filename().string() + ".partial-", ""});
    } catch (const std::system_error& e) {
      throw os_error(e.code().value(), target.string());
    }
  }

  void write_all(std::string_view data) {
    try {
      file_->write_all(data);
    } catch (const std::system_error& e) {
      throw os_error(e.code().value(), target_.string());
    }
  }

  // Flushes the file and renames it over the target.
  void commit() {
    try {
      file_->sync();
    } catch (const std::system_error& e) {
      throw os_error(e.code().value(), target_.string());
    }
    if (::rename(file_->path().c_str(), target_.c_str()) != 0) throw os_error(errno, target_.string());
    file_->placed();
  }

 private:
  fs::path target_;                         // absolute
  std::optional<utils::ScratchFile> file_;  // set by the constructor; removes itself unless placed
};

void refuse_database_target(const core::db::Database& db, const std::string& file_path) {
  const std::string& db_path = db.get_db_path();
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    if (!db_path.empty() && same_file(file_path, db_path + suffix))
      throw std::runtime_error("Refusing to write the export over the database or one of its side files: '" +
                               file_path + "'");
}

// ---- Import ------------------------------------------------------------------------------------

// Only a regular file of a vendor book's size: a path to a fifo or a device never blocks
// or fills memory.
std::string read_file(const std::string& file_path) {
  return utils::read_regular_text_file(file_path, utils::constants::MAX_VENDOR_CSV_BYTES);
}

using utils::text::non_empty;

// What one record did, worked out on a pool thread and counted on the importing thread.
struct RecordOutcome {
  enum class Kind { NotRun, Added, Updated, Unchanged, Failed, Stopped } kind = Kind::NotRun;
  std::int64_t vendor_id = 0;  // Added, Updated
  std::string error;           // Failed: the record's entry; Stopped: the error's text
};

// One record, by the import's rules: a known name is updated from its non-empty cells, an
// unknown one added with every cell as read.
RecordOutcome import_record(VendorRepository& store, const csv::VendorRow& row) {
  using Kind = RecordOutcome::Kind;
  const std::string& name = *row[kName];
  const std::string prefix = "Row " + std::to_string(row.number) + ": ";
  // No notice could go to it, and its header line would pass what every server takes.
  if (non_empty(row[kEmail]) && row[kEmail]->size() > utils::constants::MAX_EMAIL_ADDRESS_LENGTH)
    return {Kind::Failed, 0,
            prefix + "Invalid email address for vendor '" + name + "': longer than " +
                std::to_string(utils::constants::MAX_EMAIL_ADDRESS_LENGTH) + " characters."};
  std::optional<Json> found;
  try {
    found = store.get_vendor_by_name(name);
    if (found) {
      core::db::VendorData changes;
      bool any = false;
      auto take = [&](std::optional<std::string>& field, Column column) {
        if (non_empty(row[column])) field = row[column], any = true;
      };
      take(changes.email, kEmail);
      take(changes.contact_name, kContact);
      take(changes.institution_number, kInstitution);
      take(changes.transit_number, kTransit);
      take(changes.account_number, kAccount);
      take(changes.notes, kNotes);
      if (!any) return {Kind::Unchanged, 0, ""};
      const std::int64_t id = found->at("id").get<std::int64_t>();
      if (store.update_vendor(id, changes)) return {Kind::Updated, id, ""};
      return {Kind::Failed, 0, prefix + "Failed to update vendor '" + name + "'."};
    }
  } catch (const std::exception& e) {
    return {Kind::Stopped, 0, e.what()};
  }
  try {
    const std::int64_t id = store.insert_vendor({.name = name,
                                                 .email = row[kEmail],
                                                 .contact_name = row[kContact],
                                                 .institution_number = row[kInstitution],
                                                 .transit_number = row[kTransit],
                                                 .account_number = row[kAccount],
                                                 .notes = row[kNotes]});
    if (id != 0) return {Kind::Added, id, ""};
    return {Kind::Failed, 0, prefix + "Failed to add vendor '" + name + "'."};
  } catch (const std::exception& e) {
    return {Kind::Failed, 0, prefix + "Error adding vendor '" + name + "': " + e.what()};
  }
}

// Runs the records of one chunk on the pool. Records with the same name run in file order
// on one task, so a later record finds the vendor an earlier one added. Once a record stops
// the import, records after it that have not begun are left out.
std::vector<RecordOutcome> run_chunk(VendorRepository& store, const std::vector<csv::VendorRow>& rows,
                                     std::size_t begin, std::size_t end) {
  std::vector<RecordOutcome> outcomes(end - begin);
  std::map<std::string, std::vector<std::size_t>> by_name;  // name -> record indexes in file order
  std::vector<const std::vector<std::size_t>*> groups;      // in order of each name's first record
  for (std::size_t i = begin; i < end; ++i) {
    if (!non_empty(rows[i][kName])) continue;
    auto [it, fresh] = by_name.try_emplace(*rows[i][kName]);
    it->second.push_back(i);
    if (fresh) groups.push_back(&it->second);
  }
  std::atomic<std::size_t> stop_at{end};  // the lowest record index that stopped the import
  utils::WorkerPool::shared().parallel_for(groups.size(), [&](std::size_t g) {
    for (std::size_t i : *groups[g]) {
      if (i > stop_at.load()) return;
      RecordOutcome outcome = import_record(store, rows[i]);
      const bool stopped = outcome.kind == RecordOutcome::Kind::Stopped;
      outcomes[i - begin] = std::move(outcome);
      if (stopped) {
        std::size_t seen = stop_at.load();
        while (i < seen && !stop_at.compare_exchange_weak(seen, i)) {
        }
        return;
      }
    }
  });
  return outcomes;
}

// The callback's error text, or nullopt when it ran through (or there is none).
std::optional<std::string> notify(const VendorCallback& callback, std::int64_t vendor_id) {
  if (!callback) return std::nullopt;
  try {
    callback(vendor_id, true);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Counts one chunk's outcomes into `stats` in file order, calling the callback for each
// write, and sets `stop` at the first error that ends the import. Records written beside
// the stopping one still count: the counts say what was written.
void count_chunk(const std::vector<csv::VendorRow>& rows, std::size_t begin, const std::vector<RecordOutcome>& outcomes,
                 const VendorCallback& callback, ImportStats& stats, std::optional<std::string>& stop) {
  using Kind = RecordOutcome::Kind;
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    const auto& row = rows[begin + k];
    const auto& outcome = outcomes[k];
    const std::string prefix = "Row " + std::to_string(row.number) + ": ";
    if (!non_empty(row[kName])) {
      if (stop) continue;  // never reached in file order
      ++stats.total;
      stats.errors.push_back(prefix + "Vendor name is required.");
      ++stats.skipped;
      continue;
    }
    if (outcome.kind == Kind::NotRun) continue;
    ++stats.total;
    switch (outcome.kind) {
      case Kind::Added:
        ++stats.added;
        // A failing callback makes the add that record's error, as a failing insert would.
        if (auto error = notify(callback, outcome.vendor_id)) {
          stats.errors.push_back(prefix + "Error adding vendor '" + *row[kName] + "': " + *error);
          ++stats.skipped;
        }
        break;
      case Kind::Updated:
        ++stats.updated;
        if (auto error = notify(callback, outcome.vendor_id); error && !stop) stop = error;
        break;
      case Kind::Unchanged:
        ++stats.skipped;
        break;
      case Kind::Failed:
        stats.errors.push_back(outcome.error);
        ++stats.skipped;
        break;
      case Kind::Stopped:
        if (!stop) stop = outcome.error;
        break;
      case Kind::NotRun:
        break;
    }
  }
}

std::string import_message(const ImportStats& stats) {
  std::string message = "Import complete: " + std::to_string(stats.added) + " added, " +
                        std::to_string(stats.updated) + " updated, " + std::to_string(stats.skipped) + " skipped.";
  if (stats.errors.empty()) return message;
  message += "\n\nErrors (" + std::to_string(stats.errors.size()) + "):";
  for (std::size_t i = 0; i < stats.errors.size() && i < kMaxErrorsShown; ++i) message += "\n- " + stats.errors[i];
  if (stats.errors.size() > kMaxErrorsShown)
    message += "\n- ... and " + std::to_string(stats.errors.size() - kMaxErrorsShown) + " more errors.";
  return message;
}

}  // namespace

nlohmann::ordered_json ImportStats::to_json() const {
  return {{"total", total}, {"added", added}, {"updated", updated}, {"skipped", skipped}, {"errors", errors}};
}

ImportResult VendorImportExportOperations::import_vendors_from_csv(const std::string& file_path,
                                                                   const VendorCallback& vendor_callback) {
  ImportStats stats;
  std::optional<std::string> stop;  // the text of the error that ended the import
  try {
    auto& store = store_of(db);
    const auto rows = csv::read_vendor_rows(read_file(file_path));
    const std::size_t chunk = std::max(kMinImportChunk, utils::WorkerPool::shared().thread_count() * 8);
    for (std::size_t begin = 0; begin < rows.size() && !stop; begin += chunk) {
      const std::size_t end = std::min(rows.size(), begin + chunk);
      count_chunk(rows, begin, run_chunk(store, rows, begin, end), vendor_callback, stats, stop);
    }
  } catch (const std::exception& e) {
    stop = e.what();
  }
  if (stop) {
    stats.errors.push_back(*stop);
    return {false, "Error importing vendors: " + *stop, std::move(stats)};
  }
  const bool success = stats.added > 0 || stats.updated > 0;
  std::string message = import_message(stats);
  return {success, std::move(message), std::move(stats)};
}

OperationResult VendorImportExportOperations::export_vendors_to_csv(const std::string& file_path) {
  try {
    const auto vendors = read_every_vendor(store_of(db));
    if (vendors.empty()) return {false, "No vendors to export."};
    utils::check_write_target(file_path);
    refuse_database_target(db, file_path);
    const std::string text = export_text(vendors);
    PrivateFile file(file_path);
    file.write_all(text);
    file.commit();
    return {true, "Successfully exported " + std::to_string(vendors.size()) + " vendors to " + file_path + "."};
  } catch (const std::exception& e) {
    return {false, std::string("Error exporting vendors: ") + e.what()};
  }
}

}  // namespace quorvane::ui::vendors
