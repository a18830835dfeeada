// Logging set-up at start-up and the verbose switch used while the program runs.
#include "app/logging.h"

#include <exception>
#include <filesystem>

#include "utils/data_dir.h"
#include "utils/log.h"

namespace quorvane::app {

namespace {

struct Levels {
  spdlog::level::level_enum root;     // every named logger, and so the console
  spdlog::level::level_enum file;     // the log file's own filter
  spdlog::level::level_enum console;  // the console's own filter once switched at run time
};

Levels levels_for(bool debug_enabled) {
  if (debug_enabled) return {spdlog::level::debug, spdlog::level::debug, spdlog::level::debug};
  return {spdlog::level::info, spdlog::level::warn, spdlog::level::info};
}

}  // namespace

void configure_logging(bool debug_enabled) {
  const Levels levels = levels_for(debug_enabled);
  if (!utils::has_console_output()) utils::add_console_output();
  utils::set_root_level(levels.root);
  try {
    const std::filesystem::path logs_dir = utils::get_logs_dir();
    if (utils::has_file_output()) {
      utils::set_file_level(levels.file);
    } else {
      utils::add_file_output(logs_dir / "webui.log", levels.file);
    }
  } catch (const std::exception& e) {
    utils::get_logger("__main__")->warn("Failed to initialize file logging: {}", utils::log_text(e.what()));
  }
}

void set_debug_logging(bool enabled) {
  const Levels levels = levels_for(enabled);
  utils::set_root_level(levels.root);
  utils::set_file_level(levels.file);
  utils::set_console_level(levels.console);
}

void log_startup_failure(const std::string& cause) {
  utils::get_logger("__main__")->critical("Start-up failed: {}", utils::log_text(cause));
  utils::flush_logs();
}

}  // namespace quorvane::app
