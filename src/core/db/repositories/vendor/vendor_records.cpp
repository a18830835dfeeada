// Vendor records from stored rows.
#include "core/db/repositories/vendor/vendor_records.h"

#include "core/db/repositories/vendor/vendor_crypto_service.h"
#include "utils/text.h"

namespace quorvane::core::db {

Json open_vendor_row(const Row& row, const VendorCryptoService& crypto) {
  std::optional<BankNumbers> numbers;
  if (VendorCryptoService::holds_package(row))
    numbers = crypto.decrypt_banking_package(row["account_number"].opt_bytes(), row["account_salt"].opt_bytes(),
                                             row["account_user_key"].opt_bytes(), row["account_support_key"].opt_bytes());
  return VendorCryptoService::record_with_numbers(row, numbers);
}

std::vector<Json> open_vendor_rows(const std::vector<Row>& rows, std::size_t begin, std::size_t end,
                                   const VendorCryptoService& crypto) {
  std::vector<SealedData> packages;
  for (std::size_t i = begin; i < end; ++i)
    if (VendorCryptoService::holds_package(rows[i])) packages.push_back(VendorCryptoService::package_of(rows[i]));
  auto numbers = crypto.open_banking_packages(packages);
  std::vector<Json> out;
  out.reserve(end - begin);
  for (std::size_t i = begin, k = 0; i < end; ++i) {
    std::optional<BankNumbers> opened_numbers;
    if (VendorCryptoService::holds_package(rows[i])) opened_numbers = std::move(numbers[k++]).value_or(BankNumbers{});
    out.push_back(VendorCryptoService::record_with_numbers(rows[i], opened_numbers));
  }
  return out;
}

BankNumbers opened_form(const BankNumbers& sealed) {
  auto opened = [](const std::optional<std::string>& value) -> std::optional<std::string> {
    return utils::text::non_empty(value) ? value : std::nullopt;
  };
  return {opened(sealed.account_number), opened(sealed.institution_number), opened(sealed.transit_number)};
}

}  // namespace quorvane::core::db
