// The real system's facts, read from the process environment, uname, /proc and /sys.
#include "utils/system_facts.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "utils/hex.h"

namespace quorvane::utils {

namespace {

std::mutex argv0_mutex;
std::string argv0_value;  // guarded by argv0_mutex; what main was started as

utsname host_uname() {
  utsname names{};
  if (::uname(&names) != 0) throw std::system_error(errno, std::generic_category(), "uname");
  return names;
}

// "aa:bb:cc:dd:ee:ff" as a number; nullopt for any other shape and for all zeros.
std::optional<std::uint64_t> parse_mac(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    const int digit = hex::digit_value(c);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Picks one interface address the same way on every run: universally administered
// addresses before locally administered ones (virtual interfaces draw theirs at random),
// interfaces backed by a device before purely virtual ones, then by interface name.
std::optional<std::uint64_t> first_hardware_address() {
  namespace fs = std::filesystem;
  struct Candidate {
    int rank;
    std::string name;
    std::uint64_t address;
  };
  std::vector<Candidate> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "lo") continue;
    std::ifstream in(entry.path() / "address");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto address = parse_mac(line);
    if (!address) continue;
    const bool local = ((*address >> 40) & 0x02) != 0;
    std::error_code dev_ec;
    const bool device = fs::exists(entry.path() / "device", dev_ec);
    found.push_back({(local ? 2 : 0) + (device ? 0 : 1), name, *address});
  }
  if (found.empty()) return std::nullopt;
  return std::min_element(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
           return a.rank != b.rank ? a.rank < b.rank : a.name < b.name;
         })->address;
}

class RealSystemFacts final : public SystemFacts {
 public:
  bool is_windows() const override { return false; }

  std::optional<std::string> env(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void set_env(const std::string& name, const std::string& value) override {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::optional<std::string> home_dir() const override {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
      return std::string(pw->pw_dir);
    }
    return std::nullopt;
  }

  std::filesystem::path program_path() const override {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe;
    return std::filesystem::absolute(argv0(), ec);
  }

  std::string argv0() const override {
    std::lock_guard lock(argv0_mutex);
    return argv0_value;
  }

  std::filesystem::path current_dir() const override { return std::filesystem::current_path(); }

  std::string node_name() const override { return host_uname().nodename; }

  std::string processor_description() const override { return host_uname().machine; }

  // The kernel release and version are left out: they change with every update.
  std::string platform_description() const override {
    const utsname names = host_uname();
    return std::string(names.sysname) + "-" + names.machine;
  }

  std::optional<std::uint64_t> hardware_address() const override { return first_hardware_address(); }
};

std::mutex facts_mutex;
std::shared_ptr<SystemFacts> installed;  // guarded by facts_mutex; null means the real system

}  // namespace

SystemFacts& system_facts() {
  static RealSystemFacts real;
  std::lock_guard lock(facts_mutex);
  if (installed) return *installed;
  return real;
}

void set_system_facts(std::shared_ptr<SystemFacts> facts) {
  std::lock_guard lock(facts_mutex);
  installed = std::move(facts);
}

void set_argv0(const std::string& argv0) {
  std::lock_guard lock(argv0_mutex);
  argv0_value = argv0;
}

}  // namespace quorvane::utils
