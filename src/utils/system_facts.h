// The facts about the running system that path and identity code depend on,
// behind one interface so tests can stand in for another system (Windows included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::utils {

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual bool is_windows() const = 0;
  // An environment variable; nullopt when it is not set (an empty value is returned as "").
  virtual std::optional<std::string> env(const std::string& name) const = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  // The user's home folder; nullopt when none can be found.
  virtual std::optional<std::string> home_dir() const = 0;
  // Absolute path of the running program file.
  virtual std::filesystem::path program_path() const = 0;
  // The program path as it was typed (argv[0]).
  virtual std::string argv0() const = 0;
  virtual std::filesystem::path current_dir() const = 0;
  // The facts that name this host when it has no machine identifier of its own. Each must
  // read the same on every run of one computer.
  // The network node name.
  virtual std::string node_name() const = 0;
  // A one-line description of the processor; may be "".
  virtual std::string processor_description() const = 0;
  // A one-line description of the operating system, without anything an update changes.
  virtual std::string platform_description() const = 0;
  // The 48-bit hardware address of a network interface; nullopt when none can be read.
  virtual std::optional<std::uint64_t> hardware_address() const = 0;
};

// The process-wide facts: the real system unless a test installed its own.
SystemFacts& system_facts();

// Installs `facts` for the rest of the process (or until the next call); nullptr restores
// the real system. Tests only.
void set_system_facts(std::shared_ptr<SystemFacts> facts);

// Records argv[0]; called once by main before anything asks for the program path.
void set_argv0(const std::string& argv0);

}  // namespace quorvane::utils
