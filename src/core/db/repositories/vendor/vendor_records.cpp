// Vendor records from stored rows, and their wipe.
#include "core/db/repositories/vendor/vendor_records.h"

#include "core/db/repositories/vendor/vendor_crypto_service.h"
#include "utils/text.h"
#include "utils/wipe.h"

namespace quorvane::core::db {

// A row without a package leaves `numbers` unset, which tells record_with_numbers to take the
// plain columns instead.
Json open_vendor_row(const Row& row, const VendorCryptoService& crypto) {
  std::optional<BankNumbers> numbers;
  if (VendorCryptoService::holds_package(row))
    numbers = crypto.decrypt_banking_package(row["account_number"].opt_bytes(), row["account_salt"].opt_bytes(),
                                             row["account_user_key"].opt_bytes(), row["account_support_key"].opt_bytes());
  Json record = VendorCryptoService::record_with_numbers(row, numbers);
  if (numbers) wipe_bank_numbers(*numbers);  // the record holds the only copy
  return record;
}

std::vector<Json> open_vendor_rows(const std::vector<Row>& rows, std::size_t begin, std::size_t end,
                                   const VendorCryptoService& crypto) {
  std::vector<SealedData> packages;
  for (std::size_t i = begin; i < end; ++i)
    if (VendorCryptoService::holds_package(rows[i])) packages.push_back(VendorCryptoService::package_of(rows[i]));
  auto numbers = crypto.open_banking_packages(packages);
  std::vector<Json> out;
  out.reserve(end - begin);
  // `k` counts packages, not rows, so this loop must apply the same holds_package test as the one
  // that filled `packages`. With begin 4, end 7 and packages in rows 4 and 6, numbers[0] goes to
  // row 4, row 5 leaves `k` alone, and numbers[1] goes to row 6.
  for (std::size_t i = begin, k = 0; i < end; ++i) {
    std::optional<BankNumbers> opened_numbers;
    if (VendorCryptoService::holds_package(rows[i])) {
      std::optional<BankNumbers>& opened = numbers[k++];
      // A package that did not open becomes an empty BankNumbers rather than nullopt, so its
      // record shows nulls and not the stored columns. value_or copies here, hence the two wipes:
      // the source now, the copy once the record is built.
      opened_numbers = opened.value_or(BankNumbers{});
      if (opened) wipe_bank_numbers(*opened);
    }
    out.push_back(VendorCryptoService::record_with_numbers(rows[i], opened_numbers));
    if (opened_numbers) wipe_bank_numbers(*opened_numbers);  // each record holds the only copy
  }
  return out;
}

// An account number of "" comes back as nullopt, while "123" comes back unchanged.
BankNumbers opened_form(const BankNumbers& sealed) {
  auto opened = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    return utils::text::non_empty(value) ? value : std::nullopt;
  };
  return {opened(sealed.account_number), opened(sealed.institution_number), opened(sealed.transit_number)};
}

void wipe_vendor_record(Json& record) noexcept {
  if (!record.is_object()) return;
  for (const char* key : {"account_number", "institution_number", "transit_number"}) {
    auto it = record.find(key);
    // get_ref yields the record's own string, so the wipe reaches its memory and not a copy; a
    // missing or null number is passed over.
    if (it != record.end() && it->is_string()) utils::wipe_text(it->get_ref<std::string&>());
  }
}

void wipe_bank_numbers(BankNumbers& numbers) noexcept {
  for (auto* value : {&numbers.account_number, &numbers.institution_number, &numbers.transit_number})
    if (*value) utils::wipe_text(**value);
}

}  // namespace quorvane::core::db
