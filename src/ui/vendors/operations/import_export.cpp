// Vendor CSV export (the whole book, through a private file renamed into place) and import
// (the file read and checked whole, then its records in file order).
#include "ui/vendors/operations/import_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "ui/vendors/operations/csv_import.h"
#include "ui/vendors/operations/vendor_csv.h"
#include "utils/constants.h"
#include "utils/file_checks.h"
#include "utils/page_values.h"
#include "utils/scratch_files.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::ui::vendors {

namespace fs = std::filesystem;
using core::db::VendorRepository;

namespace {

// The store's own page size for the export: one listing call gives at most this many.
constexpr std::int64_t kExportPage = 10000;
constexpr std::size_t kMaxErrorsShown = 10;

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
  return utils::page::text_form(*it);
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
  ImportRun run;
  try {
    auto& store = store_of(db);
    const std::string text = read_file(file_path);
    // The whole file is checked before any record is written: bad text changes no row.
    csv::check_vendor_text(text);
    run = import_vendor_records(db, store, text, vendor_callback, pool ? *pool : utils::WorkerPool::shared());
  } catch (const std::exception& e) {
    run.stop = e.what();
  }
  if (run.stop) {
    run.stats.errors.push_back(*run.stop);
    return {false, "Error importing vendors: " + *run.stop, std::move(run.stats)};
  }
  const bool success = run.stats.added > 0 || run.stats.updated > 0;
  std::string message = import_message(run.stats);
  return {success, std::move(message), std::move(run.stats)};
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
