// Single-vendor operations of the vendor screen over the vendor store.
#include "ui/vendors/operations/crud.h"

#include <exception>
#include <stdexcept>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "utils/page_values.h"
#include "utils/banking_validation.h"
#include "utils/text.h"

namespace quorvane::ui::vendors {

namespace {

using core::db::VendorRepository;

using utils::text::non_empty;

VendorRepository& store_of(core::db::Database& db) {
  if (!db.vendors) throw std::runtime_error("The database has no vendor store");
  return *db.vendors;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A stored record's field as a field value: text stays, anything else is no value.
std::optional<std::string> stored_field(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string stored_name(const Json& record) { return stored_field(record, "name").value_or("None"); }

// The stored form of the bank numbers the caller passed. `stored_institution` stands in
// for an institution number the caller left out (an edit).
void clean_bank_numbers(VendorFields& fields, const std::optional<std::string>& stored_institution = std::nullopt) {
  if (!non_empty(fields.institution_number) && !non_empty(fields.transit_number) && !non_empty(fields.account_number))
    return;
  if (non_empty(fields.institution_number))
    fields.institution_number = utils::format_institution_number(*fields.institution_number);
  if (non_empty(fields.transit_number)) fields.transit_number = utils::format_transit_number(*fields.transit_number);
  const auto institution = fields.institution_number ? fields.institution_number : stored_institution;
  if (non_empty(fields.account_number) && non_empty(institution))
    fields.account_number = utils::format_account_number(*fields.account_number, *institution);
}

std::optional<std::int64_t> record_id(const Json& record) {
  auto it = record.find("id");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Past 80 characters a name is cut with an ellipsis, so a notice stays a line or two. The
// record keeps the whole name; the page cuts the names in its titles at the same length.
std::string shown_vendor_name(std::string_view name) { return utils::text::shortened(name, 80); }

std::vector<Json> VendorCrudOperations::get_vendors(std::int64_t limit, std::int64_t offset, const Json& search,
                                                    const Json& sort_by, const Json& sort_dir) {
  return store_of(db).query_repo.get_vendors(limit, offset, search, sort_by, sort_dir);
}

std::optional<Json> VendorCrudOperations::get_vendor(const Json& vendor_id) {
  auto& store = store_of(db);
  const auto row_id = vendor_row_id(vendor_id);
  if (!row_id) return std::nullopt;
  return store.get_vendor(*row_id);
}

std::optional<Json> VendorCrudOperations::stored_row(const Json& vendor_id) {
  auto& store = store_of(db);
  const auto row_id = vendor_row_id(vendor_id);
  if (!row_id) return std::nullopt;
  auto row = store.query_repo.get_vendor_row(*row_id);
  if (!row) return std::nullopt;
  return core::db::store::to_record(*row);
}

ValidationResult VendorCrudOperations::validate_vendor_data(const VendorFields& data) const {
  return vendors::validate_vendor_data(data);
}

AddResult VendorCrudOperations::add_vendor(const VendorFields& fields) {
  try {
    auto check = validate_vendor_data(fields);
    if (!check.valid) return {false, join_lines(check.errors), std::nullopt};
    auto& store = store_of(db);
    const std::string& name = *fields.name;  // validation makes sure it is given
    // Only whether the name is held counts: the holder's package stays sealed.
    if (store.query_repo.get_vendor_row_by_name(name))
      return {false, "Vendor '" + shown_vendor_name(name) + "' already exists.", std::nullopt};
    VendorFields cleaned = fields;
    clean_bank_numbers(cleaned);
    const std::int64_t id = store.insert_vendor(cleaned);
    return {true, "Vendor '" + shown_vendor_name(name) + "' added successfully.", id};
  } catch (const std::exception& e) {
    return {false, std::string("Error adding vendor: ") + e.what(), std::nullopt};
  }
}

OperationResult VendorCrudOperations::update_vendor(const Json& vendor_id, const VendorFields& fields) {
  try {
    // The stored bank numbers matter only where the edit leaves one out: an edit that gives
    // all three is checked against the row as stored, its package left sealed.
    const bool all_bank_numbers = fields.institution_number && fields.transit_number && fields.account_number;
    auto stored = all_bank_numbers ? stored_row(vendor_id) : get_vendor(vendor_id);
    if (!stored) return {false, "Vendor with ID " + utils::page::text_form(vendor_id) + " not found."};
    const auto row_id = record_id(*stored);
    if (!row_id) throw std::runtime_error("The stored vendor has no id");

    // Validation sees the record as it would be; only the given fields are written.
    auto merged = [&](const std::optional<std::string>& given, const char* key) {
      return given ? given : stored_field(*stored, key);
    };
    const VendorFields effective{
        .name = merged(fields.name, "name"),
        .email = merged(fields.email, "email"),
        .contact_name = merged(fields.contact_name, "contact_name"),
        .institution_number = merged(fields.institution_number, "institution_number"),
        .transit_number = merged(fields.transit_number, "transit_number"),
        .account_number = merged(fields.account_number, "account_number"),
        .notes = merged(fields.notes, "notes"),
    };
    auto check = validate_vendor_data(effective);
    if (!check.valid) return {false, join_lines(check.errors)};

    auto& store = store_of(db);
    const std::string old_name = stored_name(*stored);
    if (non_empty(fields.name) && *fields.name != old_name) {
      auto holder = store.query_repo.get_vendor_row_by_name(*fields.name);
      if (holder && (*holder)["id"].opt_int() != row_id)
        return {false, "Vendor '" + shown_vendor_name(*fields.name) + "' already exists."};
    }

    VendorFields cleaned = fields;
    clean_bank_numbers(cleaned, stored_field(*stored, "institution_number"));
    if (!store.update_vendor(*row_id, cleaned)) return {false, "Failed to update vendor."};
    return {true, "Vendor '" + shown_vendor_name(non_empty(fields.name) ? *fields.name : old_name) + "' updated successfully."};
  } catch (const std::exception& e) {
    return {false, std::string("Error updating vendor: ") + e.what()};
  }
}

OperationResult VendorCrudOperations::delete_vendor(const Json& vendor_id) {
  try {
    auto stored = get_vendor(vendor_id);
    if (!stored) return {false, "Vendor with ID " + utils::page::text_form(vendor_id) + " not found."};
    const auto row_id = record_id(*stored);
    if (!row_id) throw std::runtime_error("The stored vendor has no id");
    if (!store_of(db).delete_vendor(*row_id)) return {false, "Failed to delete vendor."};
    return {true, "Vendor '" + shown_vendor_name(stored_name(*stored)) + "' deleted successfully."};
  } catch (const std::exception& e) {
    return {false, std::string("Error deleting vendor: ") + e.what()};
  }
}

}  // namespace quorvane::ui::vendors
