// The machine identifier from WMI, the machine-id files or digests of platform facts.
#include "utils/machine_id.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utils/system_facts.h"
#include "utils/crypto.h"
#include "utils/text.h"

namespace quorvane::utils {

namespace {

namespace fs = std::filesystem;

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
  if (!text::is_valid_utf8(content)) return std::nullopt;
  return std::string(text::strip(content));
}

std::string sha256_hex(const std::string& joined) { return Crypto::hash_password(joined); }

std::string hardware_number() {
  // No readable address: a fixed "0" rather than a random number, which would change
  // the identifier (and every key) on the next run.
  return std::to_string(utils::system_facts().hardware_address().value_or(0));
}

std::string windows_digest() {
  const auto& facts = utils::system_facts();
  return sha256_hex(facts.env("COMPUTERNAME").value_or("") + facts.env("USERNAME").value_or("") +
                    facts.node_name() + facts.processor_description());
}

std::string other_systems_digest() {
  const auto& facts = utils::system_facts();
  return sha256_hex(facts.node_name() + facts.platform_description() + facts.processor_description() +
                    hardware_number());
}

std::string fallback_machine_id() {
  const auto& facts = utils::system_facts();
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
    if (utils::system_facts().is_windows()) return windows_machine_id(sources);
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
