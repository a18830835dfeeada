// Vendor writes: insert, update with the banking merge, delete.
#include "core/db/repositories/vendor/vendor_command_repository.h"

#include <array>
#include <optional>
#include <stdexcept>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/repositories/vendor/vendor_cache_access.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  static auto* logger =
      new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.repositories.vendor.vendor_command_repository"));
  return **logger;
}

// Unlocked tries of an update before it holds the statement lock through its crypto work.
constexpr int kOptimisticAttempts = 3;

using utils::text::non_empty;

bool is_unique_violation(const std::exception& e) {
  return std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos;
}

std::array<Value, 4> parts_of(const std::optional<utils::EncryptedText>& sealed) {
  if (!sealed) return {};
  return {sealed->encrypted_data, sealed->user_salt, sealed->user_encrypted_key, sealed->support_encrypted_key};
}

// The numbers `sealed` was made from are the ones `fields` gives, and the encryption state
// it was sealed under is still the one in force (the write checks that again under the
// statement lock, against the generation it read before this).
bool fits(const SealedBanking& sealed, const VendorData& fields, Database& db) {
  return sealed.generation && *sealed.generation == db.crypto_state()->generation &&
         sealed.given == BankNumbers{fields.account_number, fields.institution_number, fields.transit_number};
}

std::optional<std::string> stored_text(const Value& value) {
  return value.is_text() ? std::optional<std::string>(value.as_text()) : std::nullopt;
}

// The values one update writes, worked out from the row it read.
struct UpdatePlan {
  Value name, email, contact_name, notes;
  std::array<Value, 4> parts;  // account_number, account_salt, account_user_key, account_support_key
  bool clear_plain = false;    // bank numbers were given: the package alone holds them from now on
  std::optional<BankNumbers> sealed_from;  // what `parts` were sealed from; nullopt: kept, or not known
};

std::string name_for_message(const Value& name) { return name.is_text() ? name.as_text() : "None"; }

// Passes a committed write on to the vendor cache while it follows this Database, with what
// the write sealed (null: nothing known); the write stands whatever the cache does with it.
void tell_cache(Database& db, std::int64_t vendor_id, const std::string& line, const WrittenBanking* written) {
  auto* cache = VendorStoreCache::instance();
  if (!cache || !cache->is_following(db)) return;
  log().info("{}", line);
  cache->refresh_vendor(db, vendor_id, written);
}

}  // namespace

VendorCommandRepository::VendorCommandRepository(Database& db) : BaseRepository(db), crypto_service(db) {
  this->db.on_repoint([this](Database* to) { crypto_service.db = to; });
}

std::int64_t VendorCommandRepository::insert_vendor(const VendorData& vendor, const SealedBanking* sealed) {
  log().info("Inserting vendor in thread {}", current_thread_id());
  const std::string timestamp = store::now_timestamp();
  try {
    const bool banking =
        non_empty(vendor.account_number) || non_empty(vendor.institution_number) || non_empty(vendor.transit_number);
    bool first = true;  // a package sealed ahead serves the first try only
    // Ahead or not, the package is sealed from the vendor's own numbers.
    WrittenBanking written{{}, BankNumbers{vendor.account_number, vendor.institution_number, vendor.transit_number}};
    const std::int64_t vendor_id = db->write_sealed(
        [&]() -> std::array<Value, 4> {
          const bool ahead = first && sealed && !sealed->merged_from && fits(*sealed, vendor, *db);
          first = false;
          if (ahead) return sealed->parts;
          if (!banking) return {};
          return parts_of(crypto_service.encrypt_banking_package(vendor.account_number, vendor.institution_number,
                                                                 vendor.transit_number));
        },
        [&](const std::array<Value, 4>& parts) -> std::int64_t {
          written.parts = parts;
          auto cursor = db->execute_query(
              "INSERT INTO vendors (name, email, contact_name, account_number, account_salt, "
              "account_user_key, account_support_key, notes, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
              {vendor.name, vendor.email, vendor.contact_name, parts[0], parts[1], parts[2], parts[3], vendor.notes,
               timestamp, timestamp});
          // An insert that stored no row (a trigger ignored it) has no id: the connection's last
          // row id would name a vendor inserted earlier.
          return cursor.rowcount() > 0 ? cursor.lastrowid() : 0;
        });
    log().info("Vendor inserted with ID {}", vendor_id);
    if (vendor_id != 0)
      tell_cache(*db, vendor_id, "Updating cache with new vendor " + std::to_string(vendor_id), &written);
    return vendor_id;
  } catch (const std::exception& e) {
    store::log_failure(log(), "inserting vendor", "VendorCommandRepository::insert_vendor", e);
    if (is_unique_violation(e)) throw IntegrityError("Vendor name '" + vendor.name.value_or("None") + "' already exists");
    throw QueryError(std::string("Failed to insert vendor: ") + e.what());
  }
}

namespace {

int numbers_given(const VendorData& changes) {
  return int(changes.account_number.has_value()) + int(changes.institution_number.has_value()) +
         int(changes.transit_number.has_value());
}

// `sealed` holds what the write would seal now; for a merge, the row must be the one the
// package was made from.
bool sealed_fits_update(const SealedBanking& sealed, const Row& row, const VendorData& changes, Database& db) {
  if (!fits(sealed, changes, db)) return false;
  if (sealed.merged_from) return *sealed.merged_from == row.values();
  return numbers_given(changes) == 3;
}

UpdatePlan plan_update(const VendorCryptoService& crypto, const Row& row, const VendorData& changes,
                       const SealedBanking* sealed) {
  UpdatePlan plan;
  plan.name = changes.name ? Value(*changes.name) : row["name"];
  plan.email = changes.email ? Value(*changes.email) : row["email"];
  plan.contact_name = changes.contact_name ? Value(*changes.contact_name) : row["contact_name"];
  plan.notes = changes.notes ? Value(*changes.notes) : row["notes"];

  const int given = numbers_given(changes);
  if (given == 0) {
    plan.parts = {row["account_number"], row["account_salt"], row["account_user_key"], row["account_support_key"]};
    return plan;
  }
  plan.clear_plain = true;
  if (sealed && sealed_fits_update(*sealed, row, changes, *crypto.db)) {
    plan.parts = sealed->parts;
    plan.sealed_from = sealed->sealed_from;
    return plan;
  }
  if (given == 3) {
    plan.parts = parts_of(
        crypto.encrypt_banking_package(changes.account_number, changes.institution_number, changes.transit_number));
    plan.sealed_from = BankNumbers{changes.account_number, changes.institution_number, changes.transit_number};
    return plan;
  }

  // Some numbers given: the others come from what is stored.
  if (non_empty(changes.account_number) || non_empty(changes.institution_number) ||
      non_empty(changes.transit_number))
    crypto.require_crypto();
  BankNumbers stored;
  if (store::has_bytes(row["account_number"]) && store::has_bytes(row["account_salt"])) {
    auto opened = crypto.open_banking_package(row["account_number"].opt_bytes(), row["account_salt"].opt_bytes(),
                                              row["account_user_key"].opt_bytes(),
                                              row["account_support_key"].opt_bytes());
    // Sealing only the given numbers would silently drop the ones that could not be read.
    if (!opened) throw std::runtime_error("stored banking details cannot be opened");
    stored = *opened;
  } else {
    // An older row keeps its numbers in the plain columns.
    stored = {stored_text(row["account_number"]), stored_text(row["institution_number"]),
              stored_text(row["transit_number"])};
  }
  const BankNumbers merged{changes.account_number.has_value() ? changes.account_number : stored.account_number,
                           changes.institution_number.has_value() ? changes.institution_number
                                                                  : stored.institution_number,
                           changes.transit_number.has_value() ? changes.transit_number : stored.transit_number};
  plan.parts =
      parts_of(crypto.encrypt_banking_package(merged.account_number, merged.institution_number, merged.transit_number));
  plan.sealed_from = merged;
  return plan;
}

}  // namespace

SealedBanking VendorCommandRepository::seal_banking(const VendorData& fields, const std::optional<Row>& base) const {
  SealedBanking out;
  out.given = {fields.account_number, fields.institution_number, fields.transit_number};
  const auto state = db->crypto_state();
  if (state->crypto_instance) out.generation = state->generation;  // read before sealing: a later switch only reseals
  const int given = numbers_given(fields);
  if (!base || given == 3) {
    if (non_empty(fields.account_number) || non_empty(fields.institution_number) || non_empty(fields.transit_number))
      out.parts = parts_of(crypto_service.encrypt_banking_package(fields.account_number, fields.institution_number,
                                                                  fields.transit_number));
    out.sealed_from = out.given;
    return out;
  }
  if (given == 0) return out;  // an update that keeps the stored package seals nothing
  UpdatePlan plan = plan_update(crypto_service, *base, fields, nullptr);
  out.parts = plan.parts;
  out.sealed_from = plan.sealed_from;
  out.merged_from = base->values();
  return out;
}

std::vector<std::optional<SealedBanking>> VendorCommandRepository::seal_banking_batch(
    std::span<const SealRequest> writes) const {
  std::vector<std::optional<SealedBanking>> out(writes.size());
  const auto state = db->crypto_state();
  std::optional<std::uint64_t> generation;
  if (state->crypto_instance) generation = state->generation;  // read before sealing, as seal_banking does

  // What each write seals: its own numbers, or for a merge its numbers over the stored ones.
  std::vector<BankNumbers> numbers(writes.size());
  std::vector<bool> merges(writes.size(), false);
  std::vector<SealedData> stored_packages;
  std::vector<std::size_t> stored_of;  // the write each stored package belongs to
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const VendorData& fields = writes[i].fields;
    const auto& base = writes[i].base;
    SealedBanking& sealed = out[i].emplace();
    sealed.given = {fields.account_number, fields.institution_number, fields.transit_number};
    sealed.generation = generation;
    const int given = numbers_given(fields);
    if (!base || given == 3) {
      numbers[i] = sealed.given;
      continue;
    }
    if (given == 0) continue;  // an update that keeps the stored package seals nothing
    merges[i] = true;
    sealed.merged_from = base->values();
    // As the write alone: a number to seal needs an encryption object before anything opens.
    if ((non_empty(fields.account_number) || non_empty(fields.institution_number) ||
         non_empty(fields.transit_number)) &&
        !state->crypto_instance) {
      out[i].reset();
      continue;
    }
    if (VendorCryptoService::holds_package(*base)) {
      stored_packages.push_back(VendorCryptoService::package_of(*base));
      stored_of.push_back(i);
    } else {
      // An older row keeps its numbers in the plain columns.
      numbers[i] = {stored_text((*base)["account_number"]), stored_text((*base)["institution_number"]),
                    stored_text((*base)["transit_number"])};
    }
  }
  const auto opened = crypto_service.open_banking_packages(stored_packages);
  for (std::size_t k = 0; k < opened.size(); ++k) {
    const std::size_t i = stored_of[k];
    if (opened[k]) {
      numbers[i] = *opened[k];
    } else {
      out[i].reset();  // sealing only the given numbers would drop the ones that could not be read
    }
  }
  for (std::size_t i = 0; i < writes.size(); ++i) {
    if (!merges[i] || !out[i]) continue;
    const VendorData& fields = writes[i].fields;
    if (fields.account_number) numbers[i].account_number = fields.account_number;
    if (fields.institution_number) numbers[i].institution_number = fields.institution_number;
    if (fields.transit_number) numbers[i].transit_number = fields.transit_number;
  }

  std::vector<BankNumbers> to_seal;
  std::vector<std::size_t> sealed_of;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const BankNumbers& n = numbers[i];
    // Nothing to seal: no numbers, or an update that keeps the stored package.
    if (!out[i] || (!non_empty(n.account_number) && !non_empty(n.institution_number) && !non_empty(n.transit_number)))
      continue;
    to_seal.push_back(n);
    sealed_of.push_back(i);
  }
  try {
    auto packages = crypto_service.encrypt_banking_packages(to_seal);
    for (std::size_t k = 0; k < packages.size(); ++k) {
      out[sealed_of[k]]->parts = parts_of(packages[k]);
      out[sealed_of[k]]->sealed_from = numbers[sealed_of[k]];
    }
  } catch (const std::exception&) {
    for (const std::size_t i : sealed_of) out[i].reset();  // each of these writes seals again and fails itself
  }
  return out;
}

bool VendorCommandRepository::update_vendor(std::int64_t vendor_id, const VendorData& changes,
                                            const SealedBanking* sealed) {
  log().info("Updating vendor in thread {}", current_thread_id());
  const std::string timestamp = store::now_timestamp();
  std::string used_name = changes.name.value_or("None");
  try {
    auto read = [&] { return db->execute_query("SELECT * FROM vendors WHERE id = ?", {vendor_id}).fetchone(); };
    // Opening and sealing take a key derivation each, too long to hold every thread's
    // statements up: the plan is made unlocked and written only if the row is still the
    // one it was made from; after a few lost races the whole update runs under the lock.
    for (int attempt = 0;; ++attempt) {
      const bool locked_throughout = attempt >= kOptimisticAttempts;
      // The place comes before the statement lock; a password change's last passes wait for it.
      std::optional<Database::SealedWritePlace> place;
      std::unique_lock<std::recursive_mutex> lock;
      if (locked_throughout) {
        place.emplace(*db);
        lock = store::lock_for_update(*db);
      }
      // Read before the row: a row read after a switch is never planned under the state before it.
      const std::uint64_t generation = db->crypto_state()->generation;
      auto row = read();
      if (!row && attempt == 0) {
        const std::string message = "Vendor with ID " + std::to_string(vendor_id) + " not found";
        log().warn("{}", message);
        throw NotFoundError(message, "vendor", vendor_id);
      }
      bool result = false;
      WrittenBanking written;
      if (row) {
        used_name = changes.name ? *changes.name : name_for_message((*row)["name"]);
        UpdatePlan plan;
        try {
          plan = plan_update(crypto_service, *row, changes, sealed);
        } catch (const std::exception&) {
          // A password change switched the state between the read and the opening: the row
          // was re-wrapped meanwhile, so read it again and open it under the new state.
          if (db->crypto_state()->generation != generation) continue;
          throw;
        }
        written = {plan.parts, plan.sealed_from};
        if (!locked_throughout) {
          place.emplace(*db);
          lock = store::lock_for_update(*db);
          auto current = read();
          if (current && current->values() != row->values()) continue;  // changed meanwhile: plan again
          // A password change switched the encryption state meanwhile: seal under the new one.
          if (db->crypto_state()->generation != generation) continue;
          row = current;
        }
        if (row) {
          std::string sql =
              "UPDATE vendors SET name = ?, email = ?, contact_name = ?, account_number = ?, account_salt = ?, "
              "account_user_key = ?, account_support_key = ?, notes = ?, updated_at = ?";
          if (plan.clear_plain) sql += ", institution_number = NULL, transit_number = NULL";
          sql += " WHERE id = ?";
          result = db->execute_query(sql, {plan.name, plan.email, plan.contact_name, plan.parts[0], plan.parts[1],
                                           plan.parts[2], plan.parts[3], plan.notes, timestamp, vendor_id})
                       .rowcount() > 0;
        }
      }
      // No row here: another thread deleted the vendor after the first read.
      log().info("Vendor update result: {}", store::flag_text(result));
      if (lock.owns_lock()) lock.unlock();  // the cache's read opens a package: never under the lock
      place.reset();
      if (result) tell_cache(*db, vendor_id, "Updating cache for vendor " + std::to_string(vendor_id), &written);
      return result;
    }
  } catch (const NotFoundError&) {
    throw;
  } catch (const std::exception& e) {
    store::log_failure(log(), "updating vendor", "VendorCommandRepository::update_vendor", e);
    if (is_unique_violation(e)) throw IntegrityError("Vendor name '" + used_name + "' already exists");
    throw QueryError(std::string("Failed to update vendor: ") + e.what());
  }
}

bool VendorCommandRepository::delete_vendor(std::int64_t vendor_id) {
  log().info("Deleting vendor in thread {}", current_thread_id());
  try {
    const bool result = db->execute_query("DELETE FROM vendors WHERE id = ?", {vendor_id}).rowcount() > 0;
    log().info("Vendor deletion result: {}", store::flag_text(result));
    if (result) tell_cache(*db, vendor_id, "Removing vendor " + std::to_string(vendor_id) + " from cache", nullptr);
    return result;
  } catch (const std::exception& e) {
    store::log_failure(log(), "deleting vendor", "VendorCommandRepository::delete_vendor", e);
    throw QueryError(std::string("Failed to delete vendor: ") + e.what());
  }
}

}  // namespace quorvane::core::db
