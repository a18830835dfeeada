// The banking package: its exact JSON text, its sealing and its opening.
#include "core/db/repositories/vendor/vendor_crypto_service.h"

#include <stdexcept>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/store.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/redaction.h"
#include "utils/text.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  // Allocated once and never freed, so the logger stays usable for code that still logs while
  // static objects are being destroyed.
  static auto* logger =
      new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.repositories.vendor.vendor_crypto_service"));
  return **logger;
}

using utils::text::non_empty;

// Decodes one UTF-8 sequence at `i`; throws for malformed text.
char32_t decode_utf8(const std::string& s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // Continuation bytes (0x80 to 0xbf), 0xc0, 0xc1 and anything above 0xf4 cannot start a sequence
  // and get length 0, which is rejected next.
  std::size_t len = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3
                                  : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
  // The length check comes before the loop, so a sequence cut off at the end of the text throws
  // instead of reading past it.
  if (len == 0 || i + len > s.size()) throw std::invalid_argument("bank number is not valid UTF-8 text");
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) throw std::invalid_argument("bank number is not valid UTF-8 text");
    // Each continuation byte adds six bits: for C3 A9, 0x03 shifted left by six, or 0x29, gives
    // 0xE9.
    cp = (cp << 6) | (d & 0x3f);
  }
  // Smallest code point each length may carry, indexed by length. E0 80 80 decodes to 0, below
  // 0x800, and is refused as overlong; surrogates and values above 0x10ffff are refused too.
  const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    throw std::invalid_argument("bank number is not valid UTF-8 text");
  // The index moves only once the sequence is accepted, and by its whole length;
  // append_json_string relies on this to advance.
  i += len;
  return cp;
}

// "\\u" and four lower-case hex digits of one UTF-16 unit.
void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  // Highest digit first: 0xe9 is written as 00e9. The shifted value still carries the higher
  // digits, so this counts on digit using the low four bits alone.
  for (int shift = 12; shift >= 0; shift -= 4) out += utils::hex::digit(unit >> shift);
}

// A JSON string in ASCII only: short escapes where they exist, \uXXXX (surrogate pairs
// beyond the basic plane) for every other character outside blank..tilde.
void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  // There is no increment here because decode_utf8 moves i. Each `continue` in the switch goes on
  // with this loop, skipping the generic output below.
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode_utf8(text, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out += static_cast<char>(cp);
    } else if (cp > 0xffff) {
      // Example: U+1F600 leaves v = 0xF600; its top bits 0x3D give d83d and its low ten bits 0x200
      // give de00.
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xd800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

// Characters (code points) of UTF-8 text.
std::size_t character_count(const std::string& text) {
  std::size_t n = 0;
  // Counts every byte that is not a continuation byte, so C3 A9 31 counts as 2. Unlike decode_utf8
  // it never throws, which suits a value that is only logged.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

const char* kind_name(const Json& value) {
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  // Must be tested before is_number, which is true for integers as well.
  if (value.is_number_integer()) return "integer";
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "boolean";
  return "null";
}

// A member of an opened package: text stays text, null and a missing key are absent,
// any other JSON value is read as its JSON text.
std::optional<std::string> member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // An unquoted 12345 in the package therefore comes back as the text "12345", and true as "true".
  return it->dump();
}

// The reader's description of a parse error without the text it last read: that text is
// part of an opened bank number.
std::string parse_error_text(const Json::parse_error& error) {
  std::string text = error.what();
  // Everything from the marker on is erased, including any "expected" hint after it; a message
  // without the marker is kept whole.
  if (auto cut = text.find("; last read: "); cut != std::string::npos) text.erase(cut);
  return text;
}

}  // namespace

// Written by hand so that member order, the ", " and ": " separators and the escapes stay fixed.
// Empty or absent numbers are left out: account 12 and transit 3 give {"account_number": "12",
// "transit_number": "3"}, and no numbers give {}. Throws std::invalid_argument for malformed
// UTF-8.
std::string VendorCryptoService::banking_package_text(const BankNumbers& numbers) {
  std::string out = "{";
  auto member = [&](const char* key, const std::optional<std::string>& value) {
    if (!non_empty(value)) return;
    // A size above 1 means a member already follows the opening brace, so a comma is due even when
    // the first kinds were skipped.
    if (out.size() > 1) out += ", ";
    out += '"';
    out += key;
    out += "\": ";
    append_json_string(out, *value);
  };
  member("account_number", numbers.account_number);
  member("institution_number", numbers.institution_number);
  member("transit_number", numbers.transit_number);
  out += '}';
  return out;
}

// nullopt means there was no number to seal, never that sealing failed; failures throw
// CryptoError. The text is built inside the try, so a malformed number is logged and reported the
// same way.
std::optional<utils::EncryptedText> VendorCryptoService::encrypt_banking_package(
    const std::optional<std::string>& account_number, const std::optional<std::string>& institution_number,
    const std::optional<std::string>& transit_number) const {
  if (!non_empty(account_number) && !non_empty(institution_number) && !non_empty(transit_number))
    return std::nullopt;
  try {
    const std::string text = banking_package_text({account_number, institution_number, transit_number});
    // Without an encryption object this fails: bank numbers are never dropped in silence.
    return db->encrypt_data(text);
  } catch (const std::exception& e) {
    store::log_failure(log(), "encrypting banking package", "VendorCryptoService::encrypt_banking_package", e);
    throw CryptoError(std::string("Failed to encrypt banking package: ") + e.what());
  }
}

// Answers one entry per input, nullopt where no number is given. One failure throws for the whole
// group, so no partial result gets out; seal_banking_batch then clears those entries and each
// write seals on its own.
std::vector<std::optional<utils::EncryptedText>> VendorCryptoService::encrypt_banking_packages(
    std::span<const BankNumbers> numbers) const {
  std::vector<std::optional<utils::EncryptedText>> out(numbers.size());
  std::vector<std::string> texts;
  std::vector<std::size_t> sealed;  // the values with a number, in order
  try {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      const BankNumbers& n = numbers[i];
      if (!non_empty(n.account_number) && !non_empty(n.institution_number) && !non_empty(n.transit_number)) continue;
      texts.push_back(banking_package_text(n));
      sealed.push_back(i);
    }
    auto parts = db->encrypt_data_batch(texts);
    // texts and sealed grow together, so package k belongs to input sealed[k]. With numbers only
    // in inputs 0 and 2, sealed is {0, 2} and out[1] stays nullopt.
    for (std::size_t k = 0; k < sealed.size(); ++k) out[sealed[k]] = std::move(parts[k]);
  } catch (const std::exception& e) {
    store::log_failure(log(), "encrypting banking package", "VendorCryptoService::encrypt_banking_package", e);
    throw CryptoError(std::string("Failed to encrypt banking package: ") + e.what());
  }
  return out;
}

// plan_update calls this before it opens a stored package. Without it, a partial update with no
// encryption object would fail as "stored banking details cannot be opened", because
// open_banking_package answers nullopt in that case too.
void VendorCryptoService::require_crypto() const {
  if (db->crypto_instance()) return;
  const CryptoError cause(kCryptoNotSet);
  store::log_failure(log(), "encrypting banking package", "VendorCryptoService::require_crypto", cause);
  throw CryptoError(std::string("Failed to encrypt banking package: ") + kCryptoNotSet);
}

// A package that does not open yields three absent numbers, the same as an empty one. Code that
// writes the numbers back needs open_banking_package, which keeps the two apart.
BankNumbers VendorCryptoService::decrypt_banking_package(const std::optional<Blob>& encrypted_data,
                                                         const std::optional<Blob>& user_salt,
                                                         const std::optional<Blob>& user_encrypted_key,
                                                         const std::optional<Blob>& support_encrypted_key) const {
  return open_banking_package(encrypted_data, user_salt, user_encrypted_key, support_encrypted_key)
      .value_or(BankNumbers{});
}

namespace {

bool openable(const SealedData& p, bool has_crypto) {
  // Only the data and the salt are required here; absent wrapped keys are passed on to the
  // decryption. The pointers are tested before their contents are looked at.
  if (!p.encrypted_data || p.encrypted_data->empty() || !p.user_salt || p.user_salt->empty() || !has_crypto) {
    log().warn("Missing required data for decryption (encrypted_data, salt, or crypto)");
    return false;
  }
  log().debug("Attempting to decrypt banking package: data_len={} salt_len={}", p.encrypted_data->size(),
              p.user_salt->size());
  return true;
}

// The numbers of an opened package text.
BankNumbers numbers_of(const std::string& text) {
  log().debug("Attempting to parse decrypted banking package JSON (len={})", character_count(text));
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& json_err) {
    log().warn("Failed to parse as JSON (error: {}), treating as plain account number",
               utils::log_text(parse_error_text(json_err)));
    // Text that is not JSON still counts as opened, with the whole text as the account number.
    // "0012" lands here, since JSON allows no leading zeros.
    return BankNumbers{text, std::nullopt, std::nullopt};
  }
  if (!parsed.is_object()) {
    log().warn("Parsed JSON is not a dictionary but {}, using as account_number", kind_name(parsed));
    // "1234567" is valid JSON but a bare integer. The original text is used rather than the parsed
    // value, so nothing is reformatted.
    return BankNumbers{text, std::nullopt, std::nullopt};
  }
  BankNumbers numbers{member_text(parsed, "account_number"), member_text(parsed, "institution_number"),
                      member_text(parsed, "transit_number")};
  std::string fields_found;
  // The pairs hold pointers, so the loop does not copy the numbers; only the names of the
  // non-empty ones reach the log line.
  for (const auto& [name, value] : {std::pair{"account_number", &numbers.account_number},
                                    std::pair{"institution_number", &numbers.institution_number},
                                    std::pair{"transit_number", &numbers.transit_number}}) {
    if (!non_empty(*value)) continue;
    if (!fields_found.empty()) fields_found += ", ";
    fields_found += name;
  }
  log().debug("Successfully extracted fields from banking package: {}", fields_found);
  log().debug("Extracted banking values (masked): account={} institution={} transit={}",
              utils::mask_account_number(numbers.account_number),
              utils::mask_institution_number(numbers.institution_number),
              utils::mask_transit_number(numbers.transit_number));
  return numbers;
}

// Shared by the single and the batch opening, so both log a failure under the same method name.
void log_open_failure(const std::exception& e) {
  store::log_failure(log(), "decrypting banking package", "VendorCryptoService::open_banking_package", e);
}

}  // namespace

// nullopt means the package could not be opened; a package that opened as {} gives a value with
// three absent numbers. plan_update depends on that difference to refuse a merge that would lose
// stored numbers. Errors raised inside the try are logged here, not passed on.
std::optional<BankNumbers> VendorCryptoService::open_banking_package(
    const std::optional<Blob>& encrypted_data, const std::optional<Blob>& user_salt,
    const std::optional<Blob>& user_encrypted_key, const std::optional<Blob>& support_encrypted_key) const {
  const SealedData package{encrypted_data, user_salt, user_encrypted_key, support_encrypted_key};
  if (!openable(package, db->crypto_instance() != nullptr)) return std::nullopt;
  try {
    return numbers_of(db->decrypt_data(encrypted_data, user_salt, user_encrypted_key, support_encrypted_key));
  } catch (const std::exception& e) {
    log_open_failure(e);
    return std::nullopt;
  }
}

SealedData VendorCryptoService::package_of(const Row& row) {
  // The order must match SealedData's: data, salt, user key, support key. The account_number
  // column holds the sealed data of the whole package, not just the account number.
  return {row["account_number"].opt_bytes(), row["account_salt"].opt_bytes(), row["account_user_key"].opt_bytes(),
          row["account_support_key"].opt_bytes()};
}

// The same test plan_update makes inline; both must agree on which rows are opened and which are
// read from the plain columns, or batch and single merges would differ.
bool VendorCryptoService::holds_package(const Row& row) {
  return store::has_bytes(row["account_number"]) && store::has_bytes(row["account_salt"]);
}

// With numbers, all three fields are overwritten, absent ones with null, so the sealed bytes never
// stay in the record. Without them, binary values become null while the plain text of an older row
// is kept.
Json VendorCryptoService::record_with_numbers(const Row& row, const std::optional<BankNumbers>& numbers) {
  auto opened = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  Json record = store::to_record(row);
  if (numbers) {
    record["account_number"] = opened(numbers->account_number);
    record["institution_number"] = opened(numbers->institution_number);
    record["transit_number"] = opened(numbers->transit_number);
  } else {
    for (const char* key : {"account_number", "institution_number", "transit_number"})
      if (record[key].is_binary()) record[key] = nullptr;
  }
  return record;
}

// Results keep the order of the packages, nullopt for each one that did not open. logs is either
// empty, and lines are then written directly, or holds one entry for each package at the same
// index.
std::vector<std::optional<BankNumbers>> VendorCryptoService::open_banking_packages(
    std::span<const SealedData> packages, std::span<utils::HeldLog> logs) const {
  auto in_log = [&](std::size_t i, auto&& fn) {
    if (logs.empty()) {
      fn();
    } else {
      logs[i].hold(fn);
    }
  };
  std::vector<std::optional<BankNumbers>> out(packages.size());
  const bool has_crypto = db->crypto_instance() != nullptr;
  std::vector<SealedData> ready;
  std::vector<std::size_t> where;  // index of each ready package
  for (std::size_t i = 0; i < packages.size(); ++i) {
    bool ok = false;
    in_log(i, [&] { ok = openable(packages[i], has_crypto); });
    if (!ok) continue;
    ready.push_back(packages[i]);
    where.push_back(i);
  }
  // The decryption's own lines follow each package's first ones, in its log.
  std::vector<utils::HeldLog> ready_logs(logs.empty() ? 0 : ready.size());
  // Each log is lent to the batch under the compacted index k and moved back to its own place
  // afterwards, before in_log uses it again. If packages 0 and 2 are ready, logs[2] travels as
  // ready_logs[1].
  for (std::size_t k = 0; k < ready_logs.size(); ++k) ready_logs[k] = std::move(logs[where[k]]);
  auto opened = db->decrypt_data_batch(ready, ready_logs);
  for (std::size_t k = 0; k < ready_logs.size(); ++k) logs[where[k]] = std::move(ready_logs[k]);
  for (std::size_t k = 0; k < ready.size(); ++k) {
    const std::size_t i = where[k];
    in_log(i, [&] {
      try {
        // Rethrowing the stored error sends it through the same catch as a failure in numbers_of.
        // Only this package's entry stays nullopt; the loop carries on with the others.
        if (opened[k].error) std::rethrow_exception(opened[k].error);
        out[i] = numbers_of(*opened[k].text);
      } catch (const std::exception& e) {
        log_open_failure(e);
      }
    });
  }
  return out;
}

}  // namespace quorvane::core::db
