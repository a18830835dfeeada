// A vendor record made from its stored row, with the bank numbers opened, and the wipe of
// one that is let go: what the vendor cache and its loader both need.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/db/repositories/base_repository.h"

namespace quorvane::core::db {

class VendorCryptoService;
struct BankNumbers;

// A `vendors` row as the vendor store reads it: every column, the three bank numbers opened
// from the package when one is stored (null when it does not open), otherwise the plain
// values, bytes reading as null. One key derivation for a row with a package.
[[nodiscard]] Json open_vendor_row(const Row& row, const VendorCryptoService& crypto);
// open_vendor_row of rows[begin, end), in order, their keys derived together: one lane group.
[[nodiscard]] std::vector<Json> open_vendor_rows(const std::vector<Row>& rows, std::size_t begin, std::size_t end,
                                                 const VendorCryptoService& crypto);
// The numbers a package sealed from `sealed` opens to: a number left empty was not sealed
// and opens as absent.
[[nodiscard]] BankNumbers opened_form(const BankNumbers& sealed);

// Zeroes the texts of the record's three bank numbers in place (utils::wipe_text), so that
// the memory of a record that is let go holds no opened number. Other fields stay.
void wipe_vendor_record(Json& record) noexcept;
// The same for the three numbers themselves.
void wipe_bank_numbers(BankNumbers& numbers) noexcept;

}  // namespace quorvane::core::db
