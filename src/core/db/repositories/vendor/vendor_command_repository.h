// The write side of the vendor store: add, change (merging bank numbers into the sealed
// package) and delete vendors.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Bank numbers sealed ahead of the write that stores them, on any thread and never under
// the statement lock, so a writer of many vendors runs no key derivation itself. A write
// takes the package only when it would seal the very same numbers in the same encryption
// state (for a merge, from the same stored row); otherwise it seals its own.
struct SealedBanking {
  BankNumbers given;                              // the three numbers as the write is given them
  std::optional<std::vector<Value>> merged_from;  // a partial update's stored row; nullopt: `given` alone made it
  std::array<Value, 4> parts;                     // account_number, account_salt, account_user_key, account_support_key
  std::optional<std::uint64_t> generation;        // the encryption state's generation before sealing; nullopt: signed out
  std::optional<BankNumbers> sealed_from;         // what `parts` were sealed from (for a merge, given over stored)
};

class VendorCommandRepository : public BaseRepository {
 public:
  explicit VendorCommandRepository(Database& db);

  // The package an insert of `fields` (no `base`), or an update with `fields` as its
  // changes of the stored row `base`, would seal; one or two key derivations, no statement.
  // Throws what that write's sealing throws (a CryptoError, or for a partial update whose
  // stored package does not open, std::runtime_error "stored banking details cannot be opened").
  [[nodiscard]] SealedBanking seal_banking(const VendorData& fields, const std::optional<Row>& base = std::nullopt) const;
  // seal_banking of each write, in order, on the calling thread, the group's key derivations
  // done together in lanes (the stored packages a merge needs first, then all the sealing).
  // A write whose sealing fails gets nullopt: it then seals again and answers the failure itself.
  struct SealRequest {
    VendorData fields;
    std::optional<Row> base;  // the stored row an update changes; nullopt: an insert
  };
  [[nodiscard]] std::vector<std::optional<SealedBanking>> seal_banking_batch(std::span<const SealRequest> writes) const;
  // insert_vendor and update_vendor with a package sealed ahead (null: none), answering and
  // failing exactly as the plain calls do.
  std::int64_t insert_vendor(const VendorData& vendor, const SealedBanking* sealed);
  bool update_vendor(std::int64_t vendor_id, const VendorData& changes, const SealedBanking* sealed);

  // The new row's id. IntegrityError "Vendor name '{name}' already exists", else
  // QueryError "Failed to insert vendor: ..." (bank numbers without an encryption object:
  // "...: Failed to encrypt banking package: Crypto instance not set. Call set_crypto() first.").
  std::int64_t insert_vendor(const VendorData& vendor) { return insert_vendor(vendor, nullptr); }
  // True when the row was written (false when it vanished meanwhile). Given bank numbers
  // replace their kind in the package, the others are kept (from the package, or from the
  // plain columns of an older row, which are then cleared). NotFoundError "Vendor with ID
  // {id} not found"; IntegrityError for a taken name; else QueryError "Failed to update vendor: ...",
  // among them "Failed to update vendor: stored banking details cannot be opened" for a
  // partial bank update whose stored package does not open. No concurrent update is lost.
  bool update_vendor(std::int64_t vendor_id, const VendorData& changes) {
    return update_vendor(vendor_id, changes, nullptr);
  }
  // True when a row was removed. QueryError "Failed to delete vendor: ...".
  bool delete_vendor(std::int64_t vendor_id);

  VendorCryptoService crypto_service;  // seals and opens packages; follows `db`
};

}  // namespace quorvane::core::db
