// Shared outputs for all named loggers, and the product's line formatter.
#include "utils/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "utils/hex.h"

namespace quorvane::utils {

namespace {

// Upper-case level names as the log readers expect (spdlog's own are lower-case).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  // Trace and debug share one name, so a reader of the log cannot tell them apart.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern formatter clones its custom flags when it is itself cloned, so each copy owns its
  // own flag.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// Where the calling thread's log lines go instead of the sinks, while a HeldLog holds them.
thread_local std::vector<HeldLog::Line>* held_lines = nullptr;

// A logger whose lines a HeldLog can hold back and write later, to all of its sinks.
class ProductLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  // Calls the base version by name, past the override below, so released lines reach the sinks
  // even when the calling thread is inside a hold.
  void write_now(const spdlog::details::log_msg& msg) { spdlog::logger::sink_it_(msg); }

 protected:
  // The logger's level check has already passed when this runs, so held lines are only those the
  // root level let through. The sinks' own levels are applied later, when the line is written.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (held_lines != nullptr) {
      // log_msg only views its name and text, which may be gone once the logging call returns, so
      // the buffer copies them.
      held_lines->push_back({name(), spdlog::details::log_msg_buffer(msg)});
      return;
    }
    spdlog::logger::sink_it_(msg);
  }
};

// The mutex guards the two lists and the level, and keeps them in step with the sinks in the
// fan-out. Writing a line does not take it; the fan-out has a lock of its own.
struct Outputs {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> files;     // the file outputs among fanout's sinks
  std::vector<std::shared_ptr<spdlog::sinks::sink>> consoles;  // the console outputs among fanout's sinks
  spdlog::level::level_enum level = spdlog::level::info;       // level of every named logger
};

// Never destroyed: loggers may still write from other threads during exit.
Outputs& outputs() {
  static Outputs* instance = [] {
    auto* o = new Outputs();
    // The fan-out passes every level, leaving the filtering to the loggers before it and the sinks
    // behind it.
    o->fanout->set_level(spdlog::level::trace);
    return o;
  }();
  return *instance;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before the pattern is set, because set_pattern compiles the pattern
  // with the flags known at that moment.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S,%e] %* %n: %v");
  return formatter;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  // Lookup and registration happen under one lock, since register_logger throws on a name already
  // taken and two threads may ask for the same new name at once.
  if (auto existing = spdlog::get(name)) return existing;
  // The fan-out is the logger's one sink, so outputs added or removed later apply to loggers that
  // already exist.
  auto logger = std::make_shared<ProductLogger>(name, o.fanout);
  logger->set_level(o.level);
  // Trace is the lowest level, so each written line is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  return logger;
}

void add_console_output() {
  auto& o = outputs();
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_formatter(make_line_formatter());
  std::lock_guard lock(o.mutex);
  o.consoles.push_back(sink);
  o.fanout->add_sink(sink);
}

void add_file_output(const std::filesystem::path& path, spdlog::level::level_enum level) {
  auto& o = outputs();
  // The false means append, not truncate. Opening comes before the lock and the lists, so a
  // failure throws with the outputs unchanged.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false);
  sink->set_formatter(make_line_formatter());
  sink->set_level(level);
  std::lock_guard lock(o.mutex);
  o.files.push_back(sink);
  o.fanout->add_sink(sink);
}

void remove_all_outputs() {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  // The loggers keep the same, now empty, fan-out; their lines go nowhere until an output is added
  // again.
  o.fanout->set_sinks({});
  o.files.clear();
  o.consoles.clear();
}

void set_root_level(spdlog::level::level_enum level) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  // The stored level serves loggers made later, and apply_all reaches those already registered.
  // Both happen under the mutex, so a logger being made in get_logger cannot miss the change.
  o.level = level;
  spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& l) { l->set_level(level); });
}

spdlog::level::level_enum root_level() {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  return o.level;
}

void set_file_level(spdlog::level::level_enum level) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  // A file added afterwards keeps the level given to add_file_output.
  for (auto& sink : o.files) sink->set_level(level);
}

void set_console_level(spdlog::level::level_enum level) {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  for (auto& sink : o.consoles) sink->set_level(level);
}

bool has_console_output() {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  return !o.consoles.empty();
}

bool has_file_output() {
  auto& o = outputs();
  std::lock_guard lock(o.mutex);
  return !o.files.empty();
}

std::string log_cut(std::string_view value) {
  // Characters counted as UTF-8 lead bytes, so a cut never splits one.
  std::size_t characters = 0;
  std::size_t cut = value.size();
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
    // True at the lead byte of the first character too many. The loop still runs on to count the
    // rest: 250 ASCII letters set the cut at 200 and end in "... (250 characters)", while exactly
    // 200 stay whole.
    if (characters == kLogSafeShown) cut = i;
    ++characters;
  }
  std::string out(value.substr(0, cut));
  if (cut < value.size()) out += "... (" + std::to_string(characters) + " characters)";
  return out;
}

std::string log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
  // control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex::digit(c >> 4);
          out += hex::digit(c & 0xf);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// Cutting comes first, so the limit counts the value's own characters and no escape is split.
std::string log_safe(std::string_view value) { return log_text(log_cut(value)); }

// Remembering the earlier target lets holds nest. The destructor puts it back even when the held
// function throws.
HeldLog::Scope::Scope(std::vector<Line>& lines) : previous_(held_lines) { held_lines = &lines; }
HeldLog::Scope::~Scope() { held_lines = previous_; }

HeldLog& HeldLog::operator=(HeldLog&& other) noexcept {
  // Lines this object still held are dropped by the assignment; without the check a self-move
  // would clear its own.
  if (this != &other) {
    lines_ = std::move(other.lines_);
    other.lines_.clear();
  }
  return *this;
}

void HeldLog::release() {
  // Taking the lines out first leaves this object empty before anything is written.
  std::vector<Line> lines = std::move(lines_);
  lines_.clear();
  // One time for the whole batch, so lines held by several items and released in turn do not show
  // times running backwards.
  const auto now = spdlog::log_clock::now();
  for (Line& line : lines) {
    auto* logger = dynamic_cast<ProductLogger*>(spdlog::get(line.logger).get());
    if (logger == nullptr) continue;  // dropped from the registry meanwhile
    line.message.time = now;
    try {
      logger->write_now(line.message);
    } catch (...) {
      // A line that cannot be written is lost, as it would have been when first logged.
    }
  }
}

void flush_logs() { outputs().fanout->flush(); }

}  // namespace quorvane::utils
