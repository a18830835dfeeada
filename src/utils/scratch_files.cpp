// Private working files, the record of the places they are made in, and the removal of
// the ones a killed run left behind.
#include "utils/scratch_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "utils/data_dir.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace quorvane::utils {

namespace fs = std::filesystem;

namespace {

// The record stays a few lines long; anything beyond this is no record of ours.
constexpr std::size_t kRecordLimit = 1 << 20;

std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.scratch_files"); }

std::string errno_text(int err) { return std::generic_category().message(err); }

// "prefix" + the six characters mkstemps puts in + "suffix".
bool made_name(std::string_view name, const ScratchPlace& place) {
  const std::string_view prefix = place.prefix;
  const std::string_view suffix = place.suffix;
  if (name.size() != prefix.size() + 6 + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  for (char c : name.substr(prefix.size(), 6)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes `path` when it is a regular file of this user that no process holds locked;
// true when it went.
bool remove_if_abandoned(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held {};
  struct stat named {};
  bool removed = false;
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    if (::unlink(path.c_str()) == 0) {
      removed = true;
    } else {
      logger()->warn("Could not remove the abandoned file {}: {}", log_safe(path.string()), errno_text(errno));
    }
  }
  ::close(fd);
  return removed;
}

// Names of `place` still in its folder, ours or not.
bool any_named(const ScratchPlace& place) {
  std::error_code ec;
  fs::directory_iterator it(place.folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (made_name(it->path().filename().string(), place)) return true;
  }
  return false;
}

// ---- the record -----------------------------------------------------------------------

// One field of a record line: '%', tab, line ends and other control bytes as %HH.
std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += hex::digit(c >> 4, true);
      out += hex::digit(c & 0xf, true);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string line_of(const ScratchPlace& place) {
  return encoded(place.folder.string()) + "\t" + encoded(place.prefix) + "\t" + encoded(place.suffix) + "\n";
}

// The places of a record's text; a torn or foreign line is skipped.
std::vector<ScratchPlace> parse_record(std::string_view text) {
  std::vector<ScratchPlace> places;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line a killed writer did not finish
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos) continue;
    const std::string folder = hex::percent_decode(line.substr(0, tab1));
    if (folder.empty() || !fs::path(folder).is_absolute()) continue;
    ScratchPlace place{folder, hex::percent_decode(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                       hex::percent_decode(line.substr(tab2 + 1))};
    // Every place of ours names its files with a prefix; without one, any six-letter name would match.
    if (place.prefix.empty()) continue;
    bool known = false;
    for (const auto& p : places) known = known || p == place;
    if (!known) places.push_back(std::move(place));
  }
  return places;
}

// The record file, open and locked exclusively while the object lives; fd() is -1 when
// the data folder or the file is out of reach (logged).
class LockedRecord {
 public:
  LockedRecord() {
    fs::path file;
    try {
      file = scratch_record_path();
    } catch (const std::exception& e) {
      logger()->warn("No record of working files: {}", log_text(e.what()));
      return;
    }
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      logger()->warn("No record of working files: cannot open {}: {}", log_safe(file.string()), errno_text(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      logger()->warn("No record of working files: cannot lock {}: {}", log_safe(file.string()), errno_text(errno));
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~LockedRecord() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockedRecord(const LockedRecord&) = delete;
  LockedRecord& operator=(const LockedRecord&) = delete;

  [[nodiscard]] bool open() const { return fd_ >= 0; }

  std::vector<ScratchPlace> places() const {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0; text.size() < kRecordLimit;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
    return parse_record(text);
  }

  void add(const ScratchPlace& place) const {
    std::string line = line_of(place);
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    char last = '\n';
    // After a line a killed writer left unfinished, the new one starts a line of its own.
    if (end > 0 && ::pread(fd_, &last, 1, end - 1) == 1 && last != '\n') line.insert(0, "\n");
    if (end < 0 || !write_fully(line)) {
      logger()->warn("Could not add {} to the record of working files: {}", log_safe(place.folder.string()),
                     errno_text(errno));
    }
  }

  // Replaces the record with `places`, in place: the lock is on this very file.
  void replace(const std::vector<ScratchPlace>& places) const {
    std::string text;
    for (const auto& place : places) text += line_of(place);
    if (::lseek(fd_, 0, SEEK_SET) < 0 || !write_fully(text) || ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
      logger()->warn("Could not rewrite the record of working files: {}", errno_text(errno));
    }
  }

 private:
  bool write_fully(std::string_view data) const {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;  // the record, flock'ed exclusively; -1 without one
};

std::mutex hook_mutex;
std::function<void(std::string_view, const std::string&)> step_hook;  // guarded by hook_mutex; empty in the product

void reach_step(std::string_view step, const std::string& path) {
  std::function<void(std::string_view, const std::string&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(step, path);
}

// A new file from `pattern` (mkstemps form), 0600, locked. A clean-up in another thread
// or process may take the file between its creation and the lock; it is then made again.
int create_locked(std::string& pattern, int suffix_length) {
  const std::string blank = pattern;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern = blank;
    const int fd = ::mkostemps(pattern.data(), suffix_length, O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void set_scratch_hook_for_testing(std::function<void(std::string_view, const std::string&)> hook) {
  std::lock_guard lock(hook_mutex);
  step_hook = std::move(hook);
}

fs::path scratch_record_path() { return fs::path(get_data_dir()) / "scratch_places"; }

ScratchFile::ScratchFile(ScratchPlace place) {
  place.folder = fs::absolute(place.folder);
  std::string pattern = (place.folder / (place.prefix + "XXXXXX" + place.suffix)).string();
  {
    // Held until the file exists and is locked, so a clean-up that forgets places never
    // forgets this one while its file is being made.
    LockedRecord record;
    if (record.open()) {
      bool known = false;
      for (const auto& p : record.places()) known = known || p == place;
      if (!known) record.add(place);
    }
    fd_ = create_locked(pattern, static_cast<int>(place.suffix.size()));
  }
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file in " + place.folder.string());
  path_ = pattern;
  reach_step("created", path_);
}

ScratchFile::~ScratchFile() {
  if (!removed_by_owner_ && !path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);  // the lock goes with it, after the file
}

void ScratchFile::write_all(std::string_view data) {
  write_all(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

void ScratchFile::write_all(const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "Cannot write " + path_);
    done += static_cast<std::size_t>(n);
  }
}

void ScratchFile::sync() {
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    throw std::system_error(errno, std::generic_category(), "Cannot write " + path_);
  }
  reach_step("synced", path_);
}

void ScratchFile::keep() {
  removed_by_owner_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::size_t remove_abandoned(const ScratchPlace& place) {
  try {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(place.folder, ec);
    if (ec) return 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (made_name(it->path().filename().string(), place) && remove_if_abandoned(it->path())) {
        logger()->info("Removed an abandoned file of an interrupted run: {}", log_safe(it->path().string()));
        ++removed;
      }
    }
    return removed;
  } catch (const std::exception& e) {
    logger()->warn("Could not clear abandoned files in {}: {}", log_safe(place.folder.string()), log_text(e.what()));
    return 0;
  }
}

std::size_t remove_abandoned_scratch_files() {
  try {
    LockedRecord record;
    if (!record.open()) return 0;
    std::size_t removed = 0;
    std::vector<ScratchPlace> still_used;
    const auto places = record.places();
    for (const auto& place : places) {
      removed += remove_abandoned(place);
      // A file still there is held by a running copy of the program: its place stays.
      if (any_named(place)) still_used.push_back(place);
    }
    if (still_used.size() != places.size()) record.replace(still_used);
    return removed;
  } catch (const std::exception& e) {
    logger()->warn("Could not clear abandoned working files: {}", log_text(e.what()));
    return 0;
  }
}

}  // namespace quorvane::utils
