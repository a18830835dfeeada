// The read side of the vendor store: one vendor by id or exact name, a searched, sorted
// page, and the matching count; every record with its banking package opened.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_crypto_service.h"
#include "core/db/value.h"
#include "utils/log.h"

namespace quorvane::utils {
class WorkerPool;
}

namespace quorvane::core::db {

class Database;
class VendorQueryRepository;

// A package opened ahead of its record, on a pool thread, with the lines the opening logged.
struct OpenedPackage {
  BankNumbers numbers;
  utils::HeldLog log;
};

// Vendors looked up by exact name ahead of use: the rows read one after another, the
// packages opened in parallel. Nothing is logged until a look-up is taken.
class VendorLookups {
 public:
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  // Writes the lines get_vendor_by_name(names[i]) writes, then answers what it answers or
  // throws what it throws. Each look-up is taken once, on the thread that made the set.
  std::optional<Json> take(std::size_t i);

 private:
  friend class VendorQueryRepository;
  struct Item {
    utils::HeldLog read_log;               // the look-up's lines up to its opening
    std::exception_ptr error;              // the QueryError of a failed read
    std::optional<Row> row;                // nullopt when no vendor has the name
    std::string subject;                   // "vendor with name '...'"
    std::optional<OpenedPackage> opened;   // present when the row holds a package
  };
  const VendorQueryRepository* repo_ = nullptr;
  std::vector<Item> items_;
};

// A vendor record: the thirteen columns of `vendors` in table order. With a stored
// package, account_number, institution_number and transit_number hold the opened values
// (text or null); otherwise their stored plain values, bytes among them reading as null
// (a damaged row has no bank details). The three key-material columns stay as JSON
// binary values.
class VendorQueryRepository : public BaseRepository {
 public:
  explicit VendorQueryRepository(Database& db);

  // Sort key (lower-cased) -> column: id, name, email, institution_number, transit_number.
  static const std::array<std::pair<std::string_view, std::string_view>, 5>& sort_columns();

  // nullopt when no row has the id. QueryError "Failed to get vendor: ...".
  [[nodiscard]] std::optional<Json> get_vendor(std::int64_t vendor_id) const;
  // The stored name (text, or null) of each of `ids` that names a vendor, read from the
  // table in a few statements however many ids come, nothing opened; one WARNING line says
  // how many of the distinct ids named no vendor. QueryError "Failed to get vendor: ...".
  [[nodiscard]] std::map<std::int64_t, Json> names_of(const std::vector<std::int64_t>& ids) const;
  // The stored row of the id, its package left sealed (no key derivation), read from the
  // database. nullopt when no row has it. QueryError "Failed to get vendor: ...".
  [[nodiscard]] std::optional<Row> get_vendor_row(std::int64_t vendor_id) const;
  // Exact, case-sensitive name. QueryError "Failed to get vendor by name: ...".
  [[nodiscard]] std::optional<Json> get_vendor_by_name(const std::string& name) const;
  // The stored row of the exact, case-sensitive name, its package left sealed (no key
  // derivation): what a writer needs to find a vendor. QueryError "Failed to get vendor by name: ...".
  [[nodiscard]] std::optional<Row> get_vendor_row_by_name(const std::string& name) const;
  // get_vendor_by_name of every name, each answer and line kept until taken; the packages
  // open on `workers` (null: this repository's pool), outside the statement lock.
  [[nodiscard]] VendorLookups find_vendors_by_name(const std::vector<std::string>& names,
                                                   utils::WorkerPool* workers = nullptr) const;
  // One page. search, sort_by and sort_dir are page values (null: absent). search matches
  // the lower-cased name, e-mail, contact, plain transit and institution columns, its own
  // "%" and "_" matching as typed; sort_by must be text or null; sort_dir is ASC only for
  // "asc" in any case. Under the default order (sort_by absent or "id") the vendors that
  // lack a bank detail come first within the page. QueryError "Failed to get vendors: ...".
  [[nodiscard]] std::vector<Json> get_vendors(std::int64_t limit = 100, std::int64_t offset = 0,
                                              const Json& search = nullptr, const Json& sort_by = nullptr,
                                              const Json& sort_dir = nullptr) const;
  // The number of vendors the same search selects. QueryError "Failed to count vendors: ...".
  [[nodiscard]] std::int64_t get_total_vendors_count(const Json& search = nullptr) const;

  // True when any of account_number, institution_number, transit_number is null or blank.
  [[nodiscard]] static bool is_missing_banking(const Json& record);

  VendorCryptoService crypto_service;  // opens the packages; follows `db`
  utils::WorkerPool* pool = nullptr;   // opens many packages at once; null: the shared pool

 private:
  friend class VendorLookups;
  [[nodiscard]] utils::WorkerPool& workers() const;
  // Opens the package of each row that has one, in parallel; the others stay nullopt.
  [[nodiscard]] std::vector<std::optional<OpenedPackage>> open_packages(const std::vector<const Row*>& rows,
                                                                        utils::WorkerPool& workers) const;
  // The record and its lines; `opened` is the row's package opened ahead, or null to open it here.
  [[nodiscard]] Json build_record(const Row& row, const std::string& subject, bool in_batch,
                                  std::optional<OpenedPackage>* opened) const;
  [[nodiscard]] std::optional<Row> read_by_name(const std::string& name) const;
};

}  // namespace quorvane::core::db
