// Named loggers that all write through one shared set of outputs, with the
// product's line format and upper-case level names.
#pragma once

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// How many characters of an outside value a log line shows.
inline constexpr std::size_t kLogSafeShown = 200;

// What a log line does with its parts. An outside value (a name, a cell, a path, a page
// value, a peer's error text) is cut where it is put into the line; the line's own words
// and the reason of a failure are never cut, so a long value costs neither.

// An outside value cut to its first kLogSafeShown characters with its length after them
// ("... (1234 characters)"), so a value that swallowed a whole file never reaches the log
// whole; its characters otherwise as they are, for a value that a quoting form escapes next.
std::string log_cut(std::string_view value);
// Text as a log line may show it whole (its own words, a failure's reason, a line whose
// values were cut where they were put in): control characters (CR, LF, tab, ...) escaped so
// nothing in it can forge or split log lines: "\n" becomes the two characters "\\n", others
// "\\xHH". Nothing is cut.
std::string log_text(std::string_view text);
// An outside value as a log line shows it: log_text(log_cut(value)).
std::string log_safe(std::string_view value);

// Lines held back from the outputs so that work done on many threads at once logs as if it
// had run one item after another: each item logs into its own HeldLog on whatever thread runs
// it, and the caller releases the HeldLogs in item order. Not thread-safe itself: one thread
// at a time uses one HeldLog.
class HeldLog {
 public:
  HeldLog() = default;
  // Lines never released are dropped: work done ahead whose turn never came (the batch
  // stopped at an error first) logs nothing, as it would not have run one item at a time.
  ~HeldLog() = default;
  HeldLog(HeldLog&& other) noexcept : lines_(std::move(other.lines_)) { other.lines_.clear(); }
  HeldLog& operator=(HeldLog&& other) noexcept;
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  // Runs fn(); every line the calling thread logs meanwhile, through any logger of
  // get_logger and to every sink of that logger, is kept here instead of written.
  // Holds nest: an inner hold keeps its own lines.
  template <class F>
  decltype(auto) hold(F&& fn) {
    Scope scope(lines_);
    return std::forward<F>(fn)();
  }
  // Writes the kept lines through their loggers, in the order they were logged, stamped
  // with the time of this call; then holds nothing.
  void release();
  [[nodiscard]] bool empty() const { return lines_.empty(); }

  struct Line {
    std::string logger;                       // the name of the logger that wrote it
    spdlog::details::log_msg_buffer message;  // owns copies of the name and text
  };

 private:
  // Points the calling thread's lines at `lines` for its lifetime.
  class Scope {
   public:
    explicit Scope(std::vector<Line>& lines);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::vector<Line>* previous_;  // the hold this one nests in, or none
  };

  std::vector<Line> lines_;
};

// Writes every buffered line to the outputs (the file output flushes each line anyway).
void flush_logs();

}  // namespace quorvane::utils
