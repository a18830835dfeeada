// Password keys, Fernet tokens, the four-part envelope of stored values and the
// account password digest. Every function is safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::utils {

using Bytes = std::vector<std::uint8_t>;

// A token that fails its check, or cannot be read as a token; its text is empty.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("") {}
};

// Any other failure of this module (bad key, bad arguments, non-UTF-8 payload, ...).
class CryptoFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The password key of one password, machine identifier and salt, and the Fernet
// cipher bound to it. Holds key material: not copyable.
class Crypto {
 public:
  // An empty or absent machine_id counts as ""; an empty or absent salt draws 16 random bytes.
  explicit Crypto(std::string password, std::optional<std::string> machine_id = std::nullopt,
                  std::optional<Bytes> salt = std::nullopt);
  ~Crypto();
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;

  [[nodiscard]] Bytes encrypt(std::string_view data) const;
  [[nodiscard]] Bytes encrypt(const Bytes& data) const;
  // Throws InvalidToken for a token that does not open under this key.
  [[nodiscard]] Bytes decrypt(const Bytes& token) const;
  [[nodiscard]] const Bytes& get_salt() const { return salt_; }
  [[nodiscard]] const std::string& machine_id() const { return machine_id_; }
  // The 44-character URL-safe Base64 password key.
  [[nodiscard]] const std::string& key() const { return key_; }

  // SHA-256 of the UTF-8 bytes, 64 lower-case hex digits.
  [[nodiscard]] static std::string hash_password(std::string_view password);
  [[nodiscard]] static Crypto create_crypto_from_salt(const std::string& password,
                                                       const std::optional<std::string>& machine_id,
                                                       const Bytes& salt);
  Crypto(Crypto&&) noexcept;

 private:
  std::string password_;    // as given
  std::string machine_id_;  // "" when none was given
  Bytes salt_;              // as given, or 16 fresh random bytes
  std::string key_;         // URL-safe Base64 of the 32-byte PBKDF2 output
};

// One sealed value: payload token, password-key salt, data key under the password
// key, data key under the support public key.
struct EncryptedPackage {
  Bytes encrypted_data;
  Bytes user_encrypted_key;
  Bytes support_encrypted_key;
  Bytes user_salt;
};

[[nodiscard]] EncryptedPackage encrypt_envelope(std::string_view text, const std::string& user_password,
                                                const std::optional<std::string>& machine_id = std::nullopt);
[[nodiscard]] Bytes decrypt_envelope_with_password(const EncryptedPackage& package, const std::string& password,
                                                   const std::optional<std::string>& machine_id = std::nullopt);

// The four stored parts, in column order: ciphertext, salt, user key, support key.
struct EncryptedText {
  Bytes encrypted_data;
  Bytes user_salt;
  Bytes user_encrypted_key;
  Bytes support_encrypted_key;
};

[[nodiscard]] EncryptedText encrypt_text(std::string_view text, const std::string& password,
                                         const std::optional<std::string>& machine_id = std::nullopt);

struct DecryptTextArgs {
  std::optional<std::string> password;
  std::optional<Bytes> salt;
  std::optional<std::string> machine_id;
  std::optional<Bytes> user_encrypted_key;
  std::optional<Bytes> support_encrypted_key;
};

// Opens an envelope (when a user key is given) or the direct form (a token under
// the password key of `salt`), and returns the payload as UTF-8 text.
[[nodiscard]] std::string decrypt_text(const Bytes& encrypted_data, const DecryptTextArgs& args);

}  // namespace quorvane::utils
