// Placeholder data folder: ~/.config/quorvane with its working folders.
#include "utils/data_dir.h"

#include <filesystem>

#include "platform/system_facts.h"

namespace quorvane::utils {

namespace fs = std::filesystem;

std::string get_data_dir() {
  auto home = platform::system_facts().home_dir().value_or("~");
  fs::path dir = fs::path(home) / ".config" / "quorvane";
  fs::create_directories(dir);
  return dir.string();
}

std::string get_db_path(const std::string& filename) {
  fs::path dir = fs::path(get_data_dir()) / "db";
  fs::create_directories(dir);
  return (dir / filename).string();
}

std::string get_logs_dir() {
  fs::path dir = fs::path(get_data_dir()) / "logs";
  fs::create_directories(dir);
  return dir.string();
}

void initialize_data_dir() {
  get_db_path("");
  get_logs_dir();
}

std::optional<std::string> get_asset_path(const std::string&) { return std::nullopt; }
std::string get_base_path() { return platform::system_facts().program_path().parent_path().string(); }
std::string get_exe_dir() { return get_base_path(); }

}  // namespace quorvane::utils
