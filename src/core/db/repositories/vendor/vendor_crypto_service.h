// Seals a vendor's three bank numbers into one banking package and opens it again.
#pragma once

#include <optional>
#include <span>
#include <vector>
#include <string>

#include "core/db/repositories/base_repository.h"
#include "core/db/base.h"
#include "core/db/value.h"
#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/wipe.h"

namespace quorvane::core::db {

// The three bank numbers of one vendor; each text or absent.
struct BankNumbers {
  std::optional<std::string> account_number;
  std::optional<std::string> institution_number;
  std::optional<std::string> transit_number;
  // Opened numbers are wiped wherever a copy is let go (a write's plan, a sealed batch).
  ~BankNumbers() {
    for (auto* value : {&account_number, &institution_number, &transit_number})
      if (*value) utils::wipe_text(**value);
  }
  friend bool operator==(const BankNumbers&, const BankNumbers&) = default;
};

class VendorCryptoService {
 public:
  explicit VendorCryptoService(Database& db) : db(db) {}

  // The package text: {"account_number": "...", "institution_number": "...", "transit_number": "..."}
  // with only the non-empty members, ", " and ": " separators, and every character outside
  // printable ASCII as a short or \uXXXX escape. Throws std::invalid_argument for text that
  // is not UTF-8.
  [[nodiscard]] static std::string banking_package_text(const BankNumbers& numbers);

  // The four stored parts (ciphertext, salt, user key, support key), or nullopt when all
  // three numbers are absent or empty. Numbers without an encryption object fail: every
  // failure is a CryptoError "Failed to encrypt banking package: ...".
  [[nodiscard]] std::optional<utils::EncryptedText> encrypt_banking_package(
      const std::optional<std::string>& account_number, const std::optional<std::string>& institution_number,
      const std::optional<std::string>& transit_number) const;

  // The opened numbers; never throws: a package that cannot be opened (no ciphertext or
  // salt, no encryption object, wrong key) gives three absent values. Opened text that is
  // not a JSON object is taken whole as the account number.
  [[nodiscard]] BankNumbers decrypt_banking_package(const std::optional<Blob>& encrypted_data,
                                                    const std::optional<Blob>& user_salt,
                                                    const std::optional<Blob>& user_encrypted_key = std::nullopt,
                                                    const std::optional<Blob>& support_encrypted_key = std::nullopt) const;
  // As decrypt_banking_package, but nullopt when the package could not be opened, so that a
  // writer can tell "opened to nothing" from "did not open". Logs the same lines.
  [[nodiscard]] std::optional<BankNumbers> open_banking_package(
      const std::optional<Blob>& encrypted_data, const std::optional<Blob>& user_salt,
      const std::optional<Blob>& user_encrypted_key = std::nullopt,
      const std::optional<Blob>& support_encrypted_key = std::nullopt) const;

  // A vendor row's four banking columns.
  [[nodiscard]] static SealedData package_of(const Row& row);
  // Whether a vendor row holds a sealed banking package (its account ciphertext and salt).
  [[nodiscard]] static bool holds_package(const Row& row);
  // The vendor record of a row: its columns, with the opened package's numbers in the three
  // bank fields; without one, bytes in those fields (a damaged row) read as no number.
  [[nodiscard]] static Json record_with_numbers(const Row& row, const std::optional<BankNumbers>& numbers);

  // The batch forms, for one group of values on the calling thread (a batch path hands each
  // group to the worker pool): the group's password keys are derived together in lanes.
  // open_banking_package of each package, in order, with the same lines; with `logs` (one per
  // package) each package's lines are held in its own.
  [[nodiscard]] std::vector<std::optional<BankNumbers>> open_banking_packages(
      std::span<const SealedData> packages, std::span<utils::HeldLog> logs = {}) const;
  // encrypt_banking_package of each, in order; throws as it does.
  [[nodiscard]] std::vector<std::optional<utils::EncryptedText>> encrypt_banking_packages(
      std::span<const BankNumbers> numbers) const;

  // Throws the sealing's CryptoError ("Failed to encrypt banking package: Crypto instance
  // not set. Call set_crypto() first.") when the Database has no encryption object.
  void require_crypto() const;

  DbRef db;  // the repository's Database; re-pointed together with it
};

}  // namespace quorvane::core::db
