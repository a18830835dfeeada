// Password keys, Fernet tokens, the four-part envelope of stored values and the
// account password digest. Every function is safe to call from many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/crypto_failure.h"

namespace quorvane::utils {

using Bytes = std::vector<std::uint8_t>;

// A token that fails its check, or cannot be read as a token; its text is empty.
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("") {}
};

// The password key of one password, machine identifier and salt, and the Fernet
// cipher bound to it. Holds key material: not copyable, cleared when destroyed.
// The password itself is not kept once the key is derived.
class Crypto {
 public:
  // An empty or absent machine_id counts as ""; an empty or absent salt draws 16 random
  // bytes; a salt of any other length is used as given. Runs one PBKDF2 derivation.
  explicit Crypto(std::string password, std::optional<std::string> machine_id = std::nullopt,
                  std::optional<Bytes> salt = std::nullopt);
  ~Crypto();
  Crypto(const Crypto&) = delete;
  Crypto& operator=(const Crypto&) = delete;
  Crypto(Crypto&&) noexcept;
  Crypto& operator=(Crypto&&) = delete;

  // A Fernet token (URL-safe Base64 text as bytes). Text is sealed as its UTF-8 bytes.
  [[nodiscard]] Bytes encrypt(std::string_view data) const;
  [[nodiscard]] Bytes encrypt(const Bytes& data) const;
  [[nodiscard]] Bytes encrypt(std::span<const std::uint8_t> data) const;
  // The plaintext bytes. Throws InvalidToken for a token that does not open under this
  // key (damaged, another key, not a token at all). The token's time stamp is not checked.
  [[nodiscard]] Bytes decrypt(const Bytes& token) const;
  [[nodiscard]] Bytes decrypt(std::string_view token) const;
  [[nodiscard]] const Bytes& get_salt() const { return salt_; }
  [[nodiscard]] const std::string& machine_id() const { return machine_id_; }
  // The 44-character URL-safe Base64 password key.
  [[nodiscard]] const std::string& key() const { return key_; }

  // SHA-256 of the UTF-8 bytes, 64 lower-case hex digits; no salt.
  [[nodiscard]] static std::string hash_password(std::string_view password);
  [[nodiscard]] static Crypto create_crypto_from_salt(const std::string& password,
                                                       const std::optional<std::string>& machine_id,
                                                       const Bytes& salt);
  // The Crypto of each salt under one password and machine identifier, in salt order, as the
  // constructor gives them one by one (an empty salt draws 16 random bytes), but derived
  // together in lanes on the calling thread. A batch path calls it once per group of at most
  // kDerivationLanes values on the worker pool.
  [[nodiscard]] static std::vector<Crypto> create_crypto_batch(const std::string& password,
                                                               const std::optional<std::string>& machine_id,
                                                               std::vector<Bytes> salts);

 private:
  Crypto(std::string machine_id, Bytes salt, const std::array<std::uint8_t, 32>& raw_key);
  void derive_key(std::string_view password);

  std::string machine_id_;               // "" when none was given
  Bytes salt_;                           // as given, or 16 fresh random bytes; never empty
  std::array<std::uint8_t, 32> raw_key_;  // PBKDF2 output: signing half, then encryption half
  std::string key_;                      // URL-safe Base64 of raw_key_, 44 characters
};

// One sealed value: payload token, data key under the password key, data key under the
// support public key, password-key salt.
struct EncryptedPackage {
  Bytes encrypted_data;
  Bytes user_encrypted_key;
  Bytes support_encrypted_key;
  Bytes user_salt;
};

// Seals `text` under a fresh data key; the data key goes with it wrapped under the password
// key (fresh salt) and under the support public key (RSA-OAEP SHA-256). The support key is
// the assets folder's "support_public_key.pem" when present, else the built-in one.
[[nodiscard]] EncryptedPackage encrypt_envelope(std::string_view text, const std::string& user_password,
                                                const std::optional<std::string>& machine_id = std::nullopt);
[[nodiscard]] EncryptedPackage encrypt_envelope(const Bytes& payload, const std::string& user_password,
                                                const std::optional<std::string>& machine_id = std::nullopt);
// The payload bytes. Reads only encrypted_data, user_encrypted_key and user_salt.
// Every failure is a CryptoFailure "Decryption with user password failed: {cause}".
[[nodiscard]] Bytes decrypt_envelope_with_password(const EncryptedPackage& package, const std::string& password,
                                                   const std::optional<std::string>& machine_id = std::nullopt);
// The same with the password key of package.user_salt derived already (a batch's key).
[[nodiscard]] Bytes decrypt_envelope_with_key(const EncryptedPackage& package, const Crypto& user_key);

// The four stored parts, in column order: ciphertext, salt, user key, support key.
struct EncryptedText {
  Bytes encrypted_data;
  Bytes user_salt;
  Bytes user_encrypted_key;
  Bytes support_encrypted_key;
};

[[nodiscard]] EncryptedText encrypt_text(std::string_view text, const std::string& password,
                                         const std::optional<std::string>& machine_id = std::nullopt);
[[nodiscard]] EncryptedText encrypt_text(const Bytes& payload, const std::string& password,
                                         const std::optional<std::string>& machine_id = std::nullopt);
// encrypt_text of each text in turn, with the password keys derived together in lanes on the
// calling thread (one group of a batch path). Throws as encrypt_text does.
[[nodiscard]] std::vector<EncryptedText> encrypt_text_batch(std::span<const std::string> texts,
                                                            const std::string& password,
                                                            const std::optional<std::string>& machine_id = std::nullopt);

// An absent or empty field counts as not given. support_encrypted_key is accepted and ignored.
// Fields may be left out of a designated initializer: decrypt_text(data, {.password = p, .salt = s}).
struct DecryptTextArgs {
  std::optional<std::string> password = std::nullopt;
  std::optional<Bytes> salt = std::nullopt;
  std::optional<std::string> machine_id = std::nullopt;
  std::optional<Bytes> user_encrypted_key = std::nullopt;
  std::optional<Bytes> support_encrypted_key = std::nullopt;
};

// Opens an envelope (password, salt and user key given) or the direct form (a token under
// the password key of `salt`), and returns the payload as UTF-8 text.
// No password: CryptoFailure "Password is required for decryption".
// Envelope: any failure is a CryptoFailure "Envelope decryption failed: {cause}".
// Direct form: InvalidToken, or CryptoFailure for a payload that is not UTF-8, unwrapped.
[[nodiscard]] std::string decrypt_text(const Bytes& encrypted_data, const DecryptTextArgs& args);
// The same with `key`, the password key of args.salt (or of a fresh salt when none is given)
// under args.password and args.machine_id, derived already: no derivation runs here.
[[nodiscard]] std::string decrypt_text(const Bytes& encrypted_data, const DecryptTextArgs& args, const Crypto& key);

// For start-up: when the assets folder's key file replaces the built-in support key, logs
// one WARNING (logger "utils.crypto") naming the file and the key's SHA-256 fingerprint
// (of its DER public-key form, as `openssl pkey -pubin -outform DER | sha256sum` gives it;
// of the file's bytes when it holds no key), so a planted key cannot go unseen. Answers
// that fingerprint, or nullopt while the built-in key is in use. Never throws.
std::optional<std::string> warn_if_support_key_replaced();

}  // namespace quorvane::utils
