// Named loggers that all write through one shared set of outputs, with the
// product's line format and upper-case level names.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::utils {

// The logger for a module name ("core.db.connection", "api", "__main__"); made on
// first use, shared afterwards, and always writing to the current outputs.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The line format of every output: "[YYYY-MM-DD HH:MM:SS,mmm] LEVEL name: message".
std::unique_ptr<spdlog::formatter> make_line_formatter();

// Outputs. The console writes to standard error. A sink's own level filters below the
// loggers' level; the loggers' level is the "root" level shared by all of them.
void add_console_output();
// Opens `path` for appending; throws spdlog::spdlog_ex when it cannot be opened.
void add_file_output(const std::filesystem::path& path, spdlog::level::level_enum level);
void remove_all_outputs();
void set_root_level(spdlog::level::level_enum level);
spdlog::level::level_enum root_level();
// Sets the level of the file output(s) only.
void set_file_level(spdlog::level::level_enum level);
// Sets the level of the console output(s) only (they start with none of their own).
void set_console_level(spdlog::level::level_enum level);
bool has_file_output();
bool has_console_output();

// Escapes control characters (CR, LF, tab, ...) of an outside value so it cannot
// forge or split log lines: "\n" becomes the two characters "\\n", others "\\xHH".
std::string log_safe(std::string_view value);

// Writes every buffered line to the outputs (the file output flushes each line anyway).
void flush_logs();

}  // namespace quorvane::utils
