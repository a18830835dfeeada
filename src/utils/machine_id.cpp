// The machine identifier from WMI, the machine-id files or digests of platform facts.
#include "utils/machine_id.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/system_facts.h"
#include "utils/crypto.h"

namespace quorvane::utils {

namespace {

namespace fs = std::filesystem;

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  if (b >= 0xE0 && b <= 0xEF) n = 3;
  if (b >= 0xF0 && b <= 0xF4) n = 4;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;  // no surrogates
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  if (n == 0 || i + n > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return n;
}

// Well-formed UTF-8 throughout (what reading the file "as text" requires).
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The code point at s[i] (well-formed UTF-8) and its length in bytes.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  const std::size_t n = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// White space as the text rules of the original system count it (Unicode White_Space plus
// the information separators U+001C to U+001F).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims white space from both ends of well-formed UTF-8 text.
std::string strip(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = code_point(s, i);
    if (!is_space(cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? std::string(s.substr(begin, end - begin)) : std::string();
}

// The file's whole text, trimmed; nullopt when it cannot be read or is not UTF-8 text.
std::optional<std::string> read_id_file(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string content = text.str();
  if (!is_utf8(content)) return std::nullopt;
  return strip(content);
}

std::string sha256_hex(const std::string& joined) { return Crypto::hash_password(joined); }

std::string hardware_number() {
  // No readable address: a fixed "0" rather than a random number, which would change
  // the identifier (and every key) on the next run.
  return std::to_string(platform::system_facts().hardware_address().value_or(0));
}

std::string windows_digest() {
  const auto& facts = platform::system_facts();
  return sha256_hex(facts.env("COMPUTERNAME").value_or("") + facts.env("USERNAME").value_or("") +
                    facts.node_name() + facts.processor_description());
}

std::string other_systems_digest() {
  const auto& facts = platform::system_facts();
  return sha256_hex(facts.node_name() + facts.platform_description() + facts.processor_description() +
                    hardware_number());
}

std::string fallback_machine_id() {
  const auto& facts = platform::system_facts();
  return sha256_hex(facts.node_name() + facts.platform_description() + facts.processor_description() +
                    hardware_number() + facts.home_dir().value_or("~"));
}

// A failure of WMI itself (connection, query, property) leaves this function; only an
// absent client leads to the Windows digest.
std::string windows_machine_id(const MachineIdSources& sources) {
  std::unique_ptr<WmiClient> client = sources.load_wmi ? sources.load_wmi() : nullptr;
  if (client) {
    for (const auto& product : client->instances_of("Win32_ComputerSystemProduct")) {
      std::optional<std::string> uuid = product->get("UUID");
      if (uuid && !uuid->empty()) return *uuid;
    }
  }
  try {
    return windows_digest();
  } catch (const std::exception&) {
    return fallback_machine_id();
  }
}

std::string linux_machine_id(const MachineIdSources& sources) {
  // An empty first file does not send us to the second one: only an unreadable one does.
  std::optional<std::string> id = read_id_file(sources.machine_id_file);
  if (!id) id = read_id_file(sources.dbus_machine_id_file);
  if (id && !id->empty()) return *id;
  return other_systems_digest();
}

}  // namespace

std::string get_machine_id() { return get_machine_id(MachineIdSources{}); }

std::string get_machine_id(const MachineIdSources& sources) {
  try {
    if (platform::system_facts().is_windows()) return windows_machine_id(sources);
    return linux_machine_id(sources);
  } catch (const std::exception&) {
    return fallback_machine_id();
  }
}

std::string generate_support_access_key(std::string_view machine_id, std::string_view salt) {
  std::string joined;
  joined.reserve(machine_id.size() + salt.size());
  joined.append(machine_id).append(salt);
  return sha256_hex(joined);
}

}  // namespace quorvane::utils
