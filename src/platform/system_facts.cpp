// The real system's facts, read from the process environment and /proc.
#include "platform/system_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace quorvane::platform {

namespace {

std::mutex argv0_mutex;
std::string argv0_value;  // guarded by argv0_mutex; what main was started as

class RealSystemFacts final : public SystemFacts {
 public:
  bool is_windows() const override { return false; }

  std::optional<std::string> env(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    // A variable set to nothing, as in `NAME=`, yields an empty string; only an unset one yields
    // nullopt.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  void set_env(const std::string& name, const std::string& value) override {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::optional<std::string> home_dir() const override {
    // An empty HOME counts as unset, so the lookup goes on to the user's password entry.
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
    // Reached when the link cannot be read; a relative argv0 is resolved against the current
    // directory, and a filesystem error gives an empty path instead of throwing.
    return std::filesystem::absolute(argv0(), ec);
  }

  std::string argv0() const override {
    std::lock_guard lock(argv0_mutex);
    return argv0_value;
  }

  // Throws std::filesystem::filesystem_error when the current directory cannot be determined, for
  // example after its removal.
  std::filesystem::path current_dir() const override { return std::filesystem::current_path(); }
};

std::mutex facts_mutex;
std::shared_ptr<SystemFacts> installed;  // guarded by facts_mutex; null means the real system

}  // namespace

SystemFacts& system_facts() {
  static RealSystemFacts real;
  std::lock_guard lock(facts_mutex);
  // The lock ends on return and the reference owns nothing, so don't keep it across a
  // set_system_facts call.
  if (installed) return *installed;
  return real;
}

void set_system_facts(std::shared_ptr<SystemFacts> facts) {
  std::lock_guard lock(facts_mutex);
  // Null brings the real system back. The replaced object may be destroyed here under the lock, so
  // its destructor must not call system_facts().
  installed = std::move(facts);
}

void set_argv0(const std::string& argv0) {
  std::lock_guard lock(argv0_mutex);
  argv0_value = argv0;
}

}  // namespace quorvane::platform
