// The write side of the vendor store: add, change (merging bank numbers into the sealed
// package) and delete vendors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_crypto_service.h"

namespace quorvane::core::db {

class Database;

// A vendor's fields as a writer gives them. An absent field: an insert stores null, an
// update keeps the stored value. A given text counts even when empty (an empty bank
// number leaves that number out of the package). Nothing is trimmed or checked here.
struct VendorData {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  std::optional<std::string> contact_name = std::nullopt;
  std::optional<std::string> institution_number = std::nullopt;
  std::optional<std::string> transit_number = std::nullopt;
  std::optional<std::string> account_number = std::nullopt;
  std::optional<std::string> notes = std::nullopt;
};

class VendorCommandRepository : public BaseRepository {
 public:
  explicit VendorCommandRepository(Database& db);

  // The new row's id. IntegrityError "Vendor name '{name}' already exists", else
  // QueryError "Failed to insert vendor: ..." (bank numbers without an encryption object:
  // "...: Failed to encrypt banking package: Crypto instance not set. Call set_crypto() first.").
  std::int64_t insert_vendor(const VendorData& vendor);
  // True when the row was written (false when it vanished meanwhile). Given bank numbers
  // replace their kind in the package, the others are kept (from the package, or from the
  // plain columns of an older row, which are then cleared). NotFoundError "Vendor with ID
  // {id} not found"; IntegrityError for a taken name; else QueryError "Failed to update vendor: ...",
  // among them "Failed to update vendor: stored banking details cannot be opened" for a
  // partial bank update whose stored package does not open. No concurrent update is lost.
  bool update_vendor(std::int64_t vendor_id, const VendorData& changes);
  // True when a row was removed. QueryError "Failed to delete vendor: ...".
  bool delete_vendor(std::int64_t vendor_id);

  VendorCryptoService crypto_service;  // seals and opens packages; follows `db`
};

}  // namespace quorvane::core::db
