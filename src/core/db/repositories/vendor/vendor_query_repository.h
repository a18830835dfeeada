// The read side of the vendor store: one vendor by id or exact name, a searched, sorted
// page, and the matching count; every record with its banking package opened.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_crypto_service.h"

namespace quorvane::core::db {

class Database;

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
  // Exact, case-sensitive name. QueryError "Failed to get vendor by name: ...".
  [[nodiscard]] std::optional<Json> get_vendor_by_name(const std::string& name) const;
  // One page. search, sort_by and sort_dir are page values (null: absent). search matches
  // the lower-cased name, e-mail, contact, plain transit and institution columns, its own
  // "%" and "_" acting as wildcards; sort_by must be text or null; sort_dir is ASC only for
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

 private:
  [[nodiscard]] Json build_record(const Row& row, const std::string& subject, bool in_batch) const;
};

}  // namespace quorvane::core::db
