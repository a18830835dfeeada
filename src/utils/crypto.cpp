// Placeholder until the token cipher lands: every operation fails.
#include "utils/crypto.h"

namespace quorvane::utils {

namespace {
[[noreturn]] void missing() { throw CryptoFailure("field encryption is not available"); }
}  // namespace

Crypto::Crypto(std::string password, std::optional<std::string> machine_id, std::optional<Bytes> salt)
    : password_(std::move(password)), machine_id_(machine_id.value_or("")), salt_(salt.value_or(Bytes{})) {
  missing();
}
Crypto::~Crypto() = default;
Crypto::Crypto(Crypto&&) noexcept = default;
Bytes Crypto::encrypt(std::string_view) const { missing(); }
Bytes Crypto::encrypt(const Bytes&) const { missing(); }
Bytes Crypto::decrypt(const Bytes&) const { missing(); }
std::string Crypto::hash_password(std::string_view) { missing(); }
Crypto Crypto::create_crypto_from_salt(const std::string& password, const std::optional<std::string>& machine_id,
                                       const Bytes& salt) {
  return Crypto(password, machine_id, salt);
}
EncryptedPackage encrypt_envelope(std::string_view, const std::string&, const std::optional<std::string>&) { missing(); }
Bytes decrypt_envelope_with_password(const EncryptedPackage&, const std::string&, const std::optional<std::string>&) {
  missing();
}
EncryptedText encrypt_text(std::string_view, const std::string&, const std::optional<std::string>&) { missing(); }
std::string decrypt_text(const Bytes&, const DecryptTextArgs&) { missing(); }

}  // namespace quorvane::utils
