// The machine identifier: a text that names this computer, the same on every run, mixed
// into every password key. It is never random and never empty.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::utils {

// One instance of a WMI class.
class WmiObject {
 public:
  virtual ~WmiObject() = default;
  // The property's text; nullopt when the instance has none. Throws when it cannot be read.
  virtual std::optional<std::string> get(const std::string& property) const = 0;
};

// A connection to Windows Management Instrumentation on the local computer.
class WmiClient {
 public:
  virtual ~WmiClient() = default;
  // Every instance of `wmi_class`, in the order WMI gives them. Throws when WMI cannot be
  // reached or the query fails.
  virtual std::vector<std::unique_ptr<WmiObject>> instances_of(const std::string& wmi_class) = 0;
};

// Loads the WMI client. nullptr means there is none on this system, which is no error.
using WmiLoader = std::function<std::unique_ptr<WmiClient>()>;

// Where the identifier is read from. The platform facts (Windows or not, environment,
// node name, processor, platform, hardware address, home) come from utils::system_facts().
struct MachineIdSources {
  std::filesystem::path machine_id_file = "/etc/machine-id";
  std::filesystem::path dbus_machine_id_file = "/var/lib/dbus/machine-id";
  WmiLoader load_wmi;  // empty: no WMI client (the case on every system but Windows)
};

// Asks the sources afresh on every call. Windows: the first non-empty UUID of
// Win32_ComputerSystemProduct, else a digest of COMPUTERNAME, USERNAME, node and processor.
// Elsewhere: the trimmed text of the first machine-id file that can be read, else a digest
// of platform facts. Any failure gives the fall-back digest, which also covers the home folder.
[[nodiscard]] std::string get_machine_id();
[[nodiscard]] std::string get_machine_id(const MachineIdSources& sources);

// SHA-256 hex of `machine_id` immediately followed by `salt`.
[[nodiscard]] std::string generate_support_access_key(std::string_view machine_id, std::string_view salt);

}  // namespace quorvane::utils
