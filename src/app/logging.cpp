// Stand-in logging set-up: console at INFO (DEBUG), webui.log at WARNING (DEBUG).
#include "app/logging.h"

#include <filesystem>

#include "utils/data_dir.h"
#include "utils/log.h"

namespace quorvane::app {

void configure_logging(bool debug_enabled) {
  utils::add_console_output();
  utils::set_root_level(debug_enabled ? spdlog::level::debug : spdlog::level::info);
  try {
    std::filesystem::path logs = utils::get_logs_dir();
    utils::add_file_output(logs / "webui.log", debug_enabled ? spdlog::level::debug : spdlog::level::warn);
  } catch (const std::exception& e) {
    utils::get_logger("__main__")->warn("Failed to initialize file logging: {}", e.what());
  }
}

void set_debug_logging(bool enabled) {
  utils::set_root_level(enabled ? spdlog::level::debug : spdlog::level::info);
  utils::set_file_level(enabled ? spdlog::level::debug : spdlog::level::warn);
}

}  // namespace quorvane::app
