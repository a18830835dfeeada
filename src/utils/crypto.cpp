// Fernet tokens, PBKDF2 password keys, RSA-OAEP key escrow and the four-part envelope,
// on the OpenSSL 3 EVP API (the key derivation on its SHA-256 block functions). Nothing here
// keeps state between calls.
#include "utils/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/crypto_testing.h"
#include "utils/data_dir.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/pbkdf2.h"
#include "utils/pbkdf2_batch.h"

namespace quorvane::utils {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kIterations = 100000;
constexpr std::size_t kKeySize = 32;  // a Fernet key: 16 bytes signing key, 16 bytes AES-128 key
constexpr std::size_t kHalfKey = 16;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::uint8_t kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + kBlockSize;  // version, time stamp, IV
constexpr const char* kSupportKeyFile = "support_public_key.pem";

// Password keys derived so far; only tests read it (crypto_testing.h).
std::atomic<std::uint64_t> derivations{0};

// Clears a buffer of secret bytes when the scope ends, however it ends.
class Wipe {
 public:
  Wipe(void* data, std::size_t size) : data_(data), size_(size) {}
  template <class Buffer>
  explicit Wipe(Buffer& buffer) : Wipe(buffer.data(), buffer.size()) {}
  ~Wipe() { OPENSSL_cleanse(data_, size_); }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  void* data_;        // start of the buffer; the buffer outlives this object
  std::size_t size_;  // bytes to clear
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Raises a CryptoFailure for a failed library call; the thread's OpenSSL error queue is
// emptied so it cannot leak into a later, unrelated call on this thread.
[[noreturn]] void fail(const std::string& what) {
  ERR_clear_error();
  throw CryptoFailure(what);
}

[[noreturn]] void invalid_token() {
  ERR_clear_error();
  throw InvalidToken();
}

int checked_int(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) fail("Value too large to encrypt");
  return static_cast<int>(size);
}

void random_bytes(std::uint8_t* out, std::size_t size) {
  if (RAND_bytes(out, checked_int(size)) != 1) fail("The secure random source failed");
}

// ---- URL-safe Base64 (RFC 4648 section 5) with padding -----------------------------

std::string b64url_encode(const std::uint8_t* data, std::size_t size) {
  return base64_encode(std::span<const std::uint8_t>(data, size), Base64Alphabet::UrlSafe);
}

// Nullopt for anything but padded URL-safe Base64.
std::optional<Bytes> b64url_decode(std::string_view text) { return base64_decode_strict(text, Base64Alphabet::UrlSafe); }

// ---- Fernet tokens ------------------------------------------------------------------

void hmac_sha256(const std::uint8_t* key, const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
  std::size_t out_size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, kHalfKey, data, size, out, kMacSize, &out_size) ==
          nullptr ||
      out_size != kMacSize) {
    fail("HMAC-SHA256 failed");
  }
}

// `key` is a raw 32-byte Fernet key.
Bytes fernet_encrypt(const std::uint8_t* key, std::span<const std::uint8_t> plain) {
  const std::size_t cipher_size = (plain.size() / kBlockSize + 1) * kBlockSize;
  Bytes body(kHeaderSize + cipher_size + kMacSize);
  body[0] = kVersion;
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  for (int i = 0; i < 8; ++i) body[1 + i] = static_cast<std::uint8_t>(now >> (56 - 8 * i));
  std::uint8_t* iv = body.data() + 9;
  random_bytes(iv, kBlockSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  std::uint8_t* out = body.data() + kHeaderSize;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + kHalfKey, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &written, plain.data(), checked_int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + written, &last) != 1 ||
      static_cast<std::size_t>(written + last) != cipher_size) {
    fail("AES-128-CBC encryption failed");
  }
  hmac_sha256(key, body.data(), kHeaderSize + cipher_size, body.data() + kHeaderSize + cipher_size);
  std::string text = b64url_encode(body.data(), body.size());
  return Bytes(text.begin(), text.end());
}

Bytes fernet_decrypt(const std::uint8_t* key, std::string_view token) {
  std::optional<Bytes> data = b64url_decode(token);
  if (!data || data->size() < kHeaderSize + kBlockSize + kMacSize || (*data)[0] != kVersion ||
      (data->size() - kHeaderSize - kMacSize) % kBlockSize != 0) {
    invalid_token();
  }
  const std::size_t signed_size = data->size() - kMacSize;
  std::uint8_t mac[kMacSize];
  hmac_sha256(key, data->data(), signed_size, mac);
  if (CRYPTO_memcmp(mac, data->data() + signed_size, kMacSize) != 0) invalid_token();

  const std::uint8_t* iv = data->data() + 9;
  const std::uint8_t* cipher = data->data() + kHeaderSize;
  const std::size_t cipher_size = signed_size - kHeaderSize;
  Bytes plain(cipher_size);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key + kHalfKey, iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &written, cipher, checked_int(cipher_size)) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    fail("AES-128-CBC decryption failed");
  }
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &last) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    invalid_token();  // bad padding: the token was made under another key
  }
  plain.resize(static_cast<std::size_t>(written + last));
  return plain;
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- UTF-8 --------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at the start of `s` (Unicode table 3-7), or 0.
std::size_t utf8_sequence(const std::uint8_t* s, std::size_t left) {
  const std::uint8_t b = s[0];
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n || s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return n;
}

// The payload as text; the error names only the position, never the bytes themselves.
std::string utf8_text(Bytes&& payload) {
  Wipe wipe(payload);
  for (std::size_t i = 0; i < payload.size();) {
    std::size_t n = utf8_sequence(payload.data() + i, payload.size() - i);
    if (n == 0) {
      throw CryptoFailure("'utf-8' codec can't decode the payload at position " + std::to_string(i) +
                          ": invalid UTF-8");
    }
    i += n;
  }
  return std::string(payload.begin(), payload.end());
}

// ---- RSA-OAEP under the support public key ------------------------------------------

fs::path support_key_file() { return fs::path(get_data_dir()) / "assets" / kSupportKeyFile; }

std::string support_public_key_pem() {
  const fs::path file = support_key_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return constants::SUPPORT_PUBLIC_KEY_PEM;
  std::ifstream in(file, std::ios::binary);
  std::string pem(std::istreambuf_iterator<char>(in), {});
  if (!in.is_open() || in.bad()) fail("Cannot read the support public key file " + file.string());
  return pem;
}

// Support keys parsed at most, one per key text seen; a key file replaced more often than
// this is parsed at each use.
constexpr std::size_t kKeptSupportKeys = 8;

// The support key of `pem`. Parsing takes OpenSSL's decoder locks, on which many sealing
// threads at once queue for longer than they seal: each key text is parsed once and its key
// kept for the life of the program, shared by all sealers (sealing only reads it), so no
// thread ever frees a key another may still be using. `own` holds a key that is not kept.
EVP_PKEY* support_key(const std::string& pem, Pkey& own) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::pair<std::string, EVP_PKEY*>>();  // never freed: see above
  auto find = [&]() -> EVP_PKEY* {
    for (const auto& [text, key] : *kept)
      if (text == pem) return key;
    return nullptr;
  };
  {
    std::lock_guard lock(mutex);
    if (EVP_PKEY* key = find()) return key;
  }
  Bio bio(BIO_new_mem_buf(pem.data(), checked_int(pem.size())));
  if (!bio) fail("Cannot read the support public key");
  own.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!own || EVP_PKEY_get_base_id(own.get()) != EVP_PKEY_RSA) {
    fail("The support public key is not an RSA public key in PEM form");
  }
  std::lock_guard lock(mutex);
  if (EVP_PKEY* key = find()) return key;  // parsed meanwhile by another sealer; `own` goes with this call
  if (kept->size() >= kKeptSupportKeys) return own.get();
  kept->emplace_back(pem, own.get());
  return own.release();
}

Bytes rsa_oaep_encrypt(const std::string& pem, std::span<const std::uint8_t> plain) {
  Pkey own;
  EVP_PKEY* key = support_key(pem, own);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) != 1) {
    fail("RSA-OAEP encryption failed");
  }
  Bytes out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()) != 1) {
    fail("RSA-OAEP encryption failed");
  }
  out.resize(size);
  return out;
}

// `user` is the password key under a fresh salt.
EncryptedPackage seal_with(std::span<const std::uint8_t> payload, const Crypto& user, const std::string& support_pem) {
  std::array<std::uint8_t, kKeySize> data_key;
  Wipe wipe(data_key);
  random_bytes(data_key.data(), data_key.size());
  EncryptedPackage package;
  package.encrypted_data = fernet_encrypt(data_key.data(), payload);
  package.user_encrypted_key = user.encrypt(std::span<const std::uint8_t>(data_key));
  package.support_encrypted_key = rsa_oaep_encrypt(support_pem, data_key);
  package.user_salt = user.get_salt();
  return package;
}

EncryptedPackage seal(std::span<const std::uint8_t> payload, const std::string& password,
                      const std::optional<std::string>& machine_id) {
  const Crypto user(password, machine_id);
  return seal_with(payload, user, support_public_key_pem());
}

EncryptedText reorder(EncryptedPackage&& package) {
  return EncryptedText{std::move(package.encrypted_data), std::move(package.user_salt),
                       std::move(package.user_encrypted_key), std::move(package.support_encrypted_key)};
}

template <class T>
bool given(const std::optional<T>& value) {
  return value.has_value() && !value->empty();
}

}  // namespace

// ---- PBKDF2-HMAC-SHA256 ------------------------------------------------------------------

// The derivation costs 200,000 SHA-256 blocks per password key, and it is nearly all the time a
// sign-in or an opened bank detail takes. PKCS5_PBKDF2_HMAC re-copies and wipes its EVP digest
// contexts on every iteration; here the HMAC inner and outer states are hashed once and copied
// as plain structures, which leaves only the block function (the CPU's SHA instructions). That
// needs OpenSSL's low-level SHA256_* calls, deprecated in OpenSSL 3 but still provided and with
// no EVP equivalent for copying a bare state; they stay in this one function.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        unsigned iterations, std::span<std::uint8_t> out) {
  constexpr std::size_t kShaBlock = SHA256_CBLOCK;       // 64
  constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;  // 32
  if (iterations < 1 || out.empty()) fail("Key derivation failed");

  std::array<std::uint8_t, kShaBlock> pad{};  // the HMAC key block, then each pad in turn
  SHA256_CTX inner;                           // state after the inner pad
  SHA256_CTX outer;                           // state after the outer pad
  SHA256_CTX ctx;                             // working copy
  std::array<std::uint8_t, kDigest> u{};      // U_j
  std::array<std::uint8_t, kDigest> t{};      // the block being built: U_1 ^ ... ^ U_c
  Wipe wipe_pad(pad);
  Wipe wipe_inner(&inner, sizeof inner);
  Wipe wipe_outer(&outer, sizeof outer);
  Wipe wipe_ctx(&ctx, sizeof ctx);
  Wipe wipe_u(u);
  Wipe wipe_t(t);

  // A key longer than one block is replaced by its digest.
  if (password.size() > kShaBlock) {
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, password.data(), password.size());
    SHA256_Final(pad.data(), &ctx);
  } else if (!password.empty()) {
    std::copy(password.begin(), password.end(), pad.begin());
  }
  for (auto& b : pad) b ^= 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad.data(), pad.size());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad.data(), pad.size());

  for (std::size_t done = 0, block = 1; done < out.size(); done += kDigest, ++block) {
    const std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                   static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
    ctx = inner;
    SHA256_Update(&ctx, salt.data(), salt.size());
    SHA256_Update(&ctx, index, sizeof index);
    SHA256_Final(u.data(), &ctx);
    ctx = outer;
    SHA256_Update(&ctx, u.data(), u.size());
    SHA256_Final(u.data(), &ctx);
    t = u;
    for (unsigned j = 1; j < iterations; ++j) {
      ctx = inner;
      SHA256_Update(&ctx, u.data(), u.size());
      SHA256_Final(u.data(), &ctx);
      ctx = outer;
      SHA256_Update(&ctx, u.data(), u.size());
      SHA256_Final(u.data(), &ctx);
      for (std::size_t k = 0; k < kDigest; ++k) t[k] ^= u[k];
    }
    const std::size_t take = std::min(kDigest, out.size() - done);
    std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
  }
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// ---- Crypto ---------------------------------------------------------------------------

Crypto::Crypto(std::string password, std::optional<std::string> machine_id, std::optional<Bytes> salt)
    : machine_id_(given(machine_id) ? std::move(*machine_id) : std::string()), raw_key_{} {
  Wipe wipe(password);
  if (given(salt)) {
    salt_ = std::move(*salt);
  } else {
    salt_.resize(kSaltSize);
    random_bytes(salt_.data(), salt_.size());
  }
  derive_key(password);
}

Crypto::~Crypto() {
  OPENSSL_cleanse(raw_key_.data(), raw_key_.size());
  OPENSSL_cleanse(key_.data(), key_.size());
}

// key_ is 44 characters, beyond any short-string buffer, so moving it hands over its heap
// block and leaves no copy behind in `other`.
Crypto::Crypto(Crypto&& other) noexcept
    : machine_id_(std::move(other.machine_id_)),
      salt_(std::move(other.salt_)),
      raw_key_(other.raw_key_),
      key_(std::move(other.key_)) {
  OPENSSL_cleanse(other.raw_key_.data(), other.raw_key_.size());
}

Crypto::Crypto(std::string machine_id, Bytes salt, const std::array<std::uint8_t, 32>& raw_key)
    : machine_id_(std::move(machine_id)), salt_(std::move(salt)), raw_key_(raw_key),
      key_(b64url_encode(raw_key_.data(), raw_key_.size())) {}

std::vector<Crypto> Crypto::create_crypto_batch(const std::string& password,
                                                const std::optional<std::string>& machine_id,
                                                std::vector<Bytes> salts) {
  const std::string id = given(machine_id) ? *machine_id : std::string();
  for (Bytes& salt : salts) {
    if (!salt.empty()) continue;
    salt.resize(kSaltSize);
    random_bytes(salt.data(), salt.size());
  }
  std::string joined;
  joined.reserve(password.size() + id.size());
  joined.append(password).append(id);
  Wipe wipe_joined(joined);
  Bytes keys(salts.size() * kKeySize);
  Wipe wipe_keys(keys);
  const std::vector<std::span<const std::uint8_t>> views(salts.begin(), salts.end());
  pbkdf2_hmac_sha256_batch(as_bytes(joined), views, kIterations, kKeySize, keys);
  derivations.fetch_add(salts.size(), std::memory_order_relaxed);
  std::vector<Crypto> out;
  out.reserve(salts.size());
  std::array<std::uint8_t, kKeySize> raw{};
  Wipe wipe_raw(raw);
  for (std::size_t i = 0; i < salts.size(); ++i) {
    std::copy_n(keys.begin() + static_cast<std::ptrdiff_t>(i * kKeySize), kKeySize, raw.begin());
    out.push_back(Crypto(id, std::move(salts[i]), raw));
  }
  return out;
}

void Crypto::derive_key(std::string_view password) {
  // The password and the machine identifier count only as one joined text.
  std::string joined;
  joined.reserve(password.size() + machine_id_.size());
  joined.append(password).append(machine_id_);
  Wipe wipe(joined);
  // A group of one: on the SHA extensions its one-lane kernel keeps the state in registers,
  // which the plain stream's block calls cannot; elsewhere the batch is that plain stream.
  const std::span<const std::uint8_t> salts[] = {salt_};
  pbkdf2_hmac_sha256_batch(as_bytes(joined), salts, kIterations, kKeySize, raw_key_);
  derivations.fetch_add(1, std::memory_order_relaxed);
  key_ = b64url_encode(raw_key_.data(), raw_key_.size());
}

Bytes Crypto::encrypt(std::string_view data) const { return fernet_encrypt(raw_key_.data(), as_bytes(data)); }
Bytes Crypto::encrypt(const Bytes& data) const { return fernet_encrypt(raw_key_.data(), data); }
Bytes Crypto::encrypt(std::span<const std::uint8_t> data) const { return fernet_encrypt(raw_key_.data(), data); }
Bytes Crypto::decrypt(const Bytes& token) const { return fernet_decrypt(raw_key_.data(), as_text(token)); }
Bytes Crypto::decrypt(std::string_view token) const { return fernet_decrypt(raw_key_.data(), token); }

std::string Crypto::hash_password(std::string_view password) {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &size, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  return hex::encode(digest, size);
}

std::uint64_t CryptoTesting::key_derivations() { return derivations.load(std::memory_order_relaxed); }

Crypto Crypto::create_crypto_from_salt(const std::string& password, const std::optional<std::string>& machine_id,
                                       const Bytes& salt) {
  return Crypto(password, machine_id, salt);
}

// ---- The envelope -----------------------------------------------------------------------

EncryptedPackage encrypt_envelope(std::string_view text, const std::string& user_password,
                                  const std::optional<std::string>& machine_id) {
  return seal(as_bytes(text), user_password, machine_id);
}

EncryptedPackage encrypt_envelope(const Bytes& payload, const std::string& user_password,
                                  const std::optional<std::string>& machine_id) {
  return seal(payload, user_password, machine_id);
}

namespace {

Bytes open_envelope(const EncryptedPackage& package, const Crypto& user) {
  Bytes data_key = user.decrypt(package.user_encrypted_key);
  Wipe wipe(data_key);
  if (data_key.size() != kKeySize) throw CryptoFailure("Fernet key must be 32 url-safe base64-encoded bytes.");
  return fernet_decrypt(data_key.data(), as_text(package.encrypted_data));
}

}  // namespace

Bytes decrypt_envelope_with_key(const EncryptedPackage& package, const Crypto& user_key) {
  try {
    return open_envelope(package, user_key);
  } catch (const std::exception& e) {
    throw CryptoFailure(std::string("Decryption with user password failed: ") + e.what());
  }
}

Bytes decrypt_envelope_with_password(const EncryptedPackage& package, const std::string& password,
                                     const std::optional<std::string>& machine_id) {
  try {
    const Crypto user = Crypto::create_crypto_from_salt(password, machine_id, package.user_salt);
    return open_envelope(package, user);
  } catch (const std::exception& e) {
    throw CryptoFailure(std::string("Decryption with user password failed: ") + e.what());
  }
}

EncryptedText encrypt_text(std::string_view text, const std::string& password,
                           const std::optional<std::string>& machine_id) {
  return reorder(encrypt_envelope(text, password, machine_id));
}

EncryptedText encrypt_text(const Bytes& payload, const std::string& password,
                           const std::optional<std::string>& machine_id) {
  return reorder(encrypt_envelope(payload, password, machine_id));
}

std::vector<EncryptedText> encrypt_text_batch(std::span<const std::string> texts, const std::string& password,
                                              const std::optional<std::string>& machine_id) {
  std::vector<EncryptedText> out;
  if (texts.empty()) return out;
  const std::vector<Crypto> users = Crypto::create_crypto_batch(password, machine_id, std::vector<Bytes>(texts.size()));
  const std::string support_pem = support_public_key_pem();
  out.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(reorder(seal_with(as_bytes(texts[i]), users[i], support_pem)));
  return out;
}

namespace {

// `key`, when given, is the password key of args.salt; otherwise each form derives its own.
std::string decrypt_text_with(const Bytes& encrypted_data, const DecryptTextArgs& args, const Crypto* key) {
  if (!given(args.password)) throw CryptoFailure("Password is required for decryption");
  if (given(args.salt) && given(args.user_encrypted_key)) {
    try {
      EncryptedPackage package{encrypted_data, *args.user_encrypted_key, {}, *args.salt};
      return utf8_text(key ? decrypt_envelope_with_key(package, *key)
                           : decrypt_envelope_with_password(package, *args.password, args.machine_id));
    } catch (const std::exception& e) {
      throw CryptoFailure(std::string("Envelope decryption failed: ") + e.what());
    }
  }
  // The direct form: a token straight under the password key of `salt`. Without a salt the
  // key comes from a fresh random one, so the token cannot open.
  if (key) return utf8_text(key->decrypt(encrypted_data));
  const Crypto direct =
      Crypto::create_crypto_from_salt(*args.password, args.machine_id, args.salt.value_or(Bytes{}));
  return utf8_text(direct.decrypt(encrypted_data));
}

}  // namespace

std::string decrypt_text(const Bytes& encrypted_data, const DecryptTextArgs& args) {
  return decrypt_text_with(encrypted_data, args, nullptr);
}

std::string decrypt_text(const Bytes& encrypted_data, const DecryptTextArgs& args, const Crypto& key) {
  return decrypt_text_with(encrypted_data, args, &key);
}

std::optional<std::string> warn_if_support_key_replaced() {
  try {
    const fs::path file = support_key_file();
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const std::string pem = support_public_key_pem();
    std::string der;
    Bio bio(BIO_new_mem_buf(pem.data(), checked_int(pem.size())));
    Pkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (key) {
      unsigned char* out = nullptr;
      const int size = i2d_PUBKEY(key.get(), &out);
      if (size > 0) der.assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
      OPENSSL_free(out);
    }
    const std::string& hashed = der.empty() ? pem : der;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(hashed.data(), hashed.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
    const std::string fingerprint = hex::encode(digest, digest_size);
    auto log = get_logger("utils.crypto");
    if (der.empty()) {
      log->warn("The support public key file {} replaces the built-in key but holds no RSA public key; sealing "
                "will fail (SHA-256 of the file {})", log_safe(file.string()), fingerprint);
    } else {
      log->warn("The support public key file {} replaces the built-in key: every value sealed from now on can be "
                "opened with its private half (SHA-256 fingerprint {})", log_safe(file.string()), fingerprint);
    }
    return fingerprint;
  } catch (const std::exception& e) {
    get_logger("utils.crypto")->warn("Cannot check the support public key file: {}", log_safe(e.what()));
    return std::nullopt;
  }
}

}  // namespace quorvane::utils
