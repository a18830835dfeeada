// Private working files, the record of the places they are made in, and the removal of
// the ones a killed run left behind.
#include "utils/scratch_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/data_dir.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/scratch_files_testing.h"

namespace quorvane::utils {

namespace fs = std::filesystem;

namespace {

// The record stays a few lines long; anything beyond this is no record of ours.
constexpr std::size_t kRecordLimit = 1 << 20;

std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.scratch_files"); }

std::string errno_text(int err) { return std::generic_category().message(err); }

// ---- names and their mark ------------------------------------------------------------

constexpr std::size_t kRandomLength = 8;  // fresh for every file
constexpr std::size_t kMarkLength = 8;    // from the keyed digest of the rest of the name
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

using Key = std::array<unsigned char, 32>;

bool in_alphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

// `count` random letters or digits; nullopt when the random source fails.
std::optional<std::string> random_text(std::size_t count) {
  std::array<unsigned char, 64> bytes{};
  if (count > bytes.size() || RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += kAlphabet[bytes[i] % kAlphabet.size()];
  return out;
}

// The mark of a name of `place` with the random part `random`: HMAC-SHA256 under the key
// of prefix, random part and suffix, its first bytes as letters or digits. Only a holder
// of the key makes a name that checks out.
std::optional<std::string> mark_of(const Key& key, const ScratchPlace& place, std::string_view random) {
  std::string message = place.prefix;
  message += '\0';
  message += random;
  message += '\0';
  message += place.suffix;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &size) ||
      size < kMarkLength) {
    return std::nullopt;
  }
  std::string mark;
  for (std::size_t i = 0; i < kMarkLength; ++i) mark += kAlphabet[digest[i] % kAlphabet.size()];
  return mark;
}

// Exactly "prefix" + random part + its mark + "suffix", the mark made with `key`.
bool made_name(std::string_view name, const ScratchPlace& place, const Key& key) {
  const std::string_view prefix = place.prefix;
  const std::string_view suffix = place.suffix;
  if (name.size() != prefix.size() + kRandomLength + kMarkLength + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view middle = name.substr(prefix.size(), kRandomLength + kMarkLength);
  for (char c : middle) {
    if (!in_alphabet(c)) return false;
  }
  const auto mark = mark_of(key, place, middle.substr(0, kRandomLength));
  return mark && middle.substr(kRandomLength) == *mark;
}

// ---- the clean-up of one place --------------------------------------------------------

// A file that may be an abandoned one of ours, open and flock'ed by us.
struct Candidate {
  fs::path path;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens `path` when it is a regular file of this user with no other name, which no copy
// of the program holds locked; the lock stays with the descriptor.
std::optional<Candidate> open_candidate(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat held {};
  if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && held.st_nlink == 1 &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    return Candidate{path, fd, held.st_dev, held.st_ino};
  }
  ::close(fd);
  return std::nullopt;
}

bool all_digits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// The candidates that a process holds open through a descriptor other than ours: every
// process whose descriptor table we may read (this one too) is looked through.
std::set<std::pair<dev_t, ino_t>> held_open(const std::vector<Candidate>& candidates) {
  std::set<std::pair<dev_t, ino_t>> wanted;
  std::set<int> own;
  for (const auto& c : candidates) {
    wanted.emplace(c.dev, c.ino);
    own.insert(c.fd);
  }
  std::set<std::pair<dev_t, ino_t>> held;
  const std::string self = std::to_string(::getpid());
  DIR* processes = ::opendir("/proc");
  if (!processes) return held;
  while (const dirent* process = ::readdir(processes)) {
    if (!all_digits(process->d_name)) continue;
    const bool is_self = self == process->d_name;
    const int table_fd = ::open((std::string("/proc/") + process->d_name + "/fd").c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (table_fd < 0) continue;  // gone, or another user's
    DIR* table = ::fdopendir(table_fd);
    if (!table) {
      ::close(table_fd);
      continue;
    }
    while (const dirent* entry = ::readdir(table)) {
      if (!all_digits(entry->d_name)) continue;
      const int number = std::atoi(entry->d_name);
      if (is_self && (own.count(number) || number == table_fd)) continue;
      struct stat st {};
      if (::fstatat(table_fd, entry->d_name, &st, 0) == 0 && wanted.count({st.st_dev, st.st_ino})) {
        held.emplace(st.st_dev, st.st_ino);
      }
    }
    ::closedir(table);
  }
  ::closedir(processes);
  return held;
}

// Removes the candidates nobody else holds open, still under the names they were found
// by; closes every one. Answers how many went.
std::size_t remove_candidates(std::vector<Candidate>& candidates) {
  std::size_t removed = 0;
  const auto held = held_open(candidates);
  for (auto& c : candidates) {
    struct stat named {};
    if (!held.count({c.dev, c.ino}) && ::lstat(c.path.c_str(), &named) == 0 && named.st_dev == c.dev &&
        named.st_ino == c.ino) {
      if (::unlink(c.path.c_str()) == 0) {
        logger()->info("Removed an abandoned file of an interrupted run: {}", log_safe(c.path.string()));
        ++removed;
      } else {
        logger()->warn("Could not remove the abandoned file {}: {}", log_safe(c.path.string()), errno_text(errno));
      }
    }
    ::close(c.fd);
    c.fd = -1;
  }
  candidates.clear();
  return removed;
}

// Files of ours looked at together: one look through the process table serves them all,
// and the descriptors held meanwhile stay few.
constexpr std::size_t kCandidateBatch = 64;

std::size_t remove_abandoned_with(const ScratchPlace& place, const Key& key) {
  std::vector<fs::path> named;
  std::error_code ec;
  fs::directory_iterator it(place.folder, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (made_name(it->path().filename().string(), place, key)) named.push_back(it->path());
  }
  std::size_t removed = 0;
  std::vector<Candidate> candidates;
  for (const auto& path : named) {
    if (auto c = open_candidate(path)) candidates.push_back(std::move(*c));
    if (candidates.size() == kCandidateBatch) removed += remove_candidates(candidates);
  }
  if (!candidates.empty()) removed += remove_candidates(candidates);
  return removed;
}

// Files of ours under `place` still in its folder, used or not.
bool any_named(const ScratchPlace& place, const Key& key) {
  std::error_code ec;
  fs::directory_iterator it(place.folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (made_name(it->path().filename().string(), place, key)) return true;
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

constexpr std::string_view kKeyField = "key\t";

std::string key_line(const Key& key) { return std::string(kKeyField) + hex::encode(key.data(), key.size()) + "\n"; }

// The key of a key line's digits, or nullopt when they are not 64 hex digits.
std::optional<Key> parse_key(std::string_view digits) {
  Key key{};
  if (digits.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = hex::digit_value(digits[2 * i]);
    const int low = hex::digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return key;
}

struct Record {
  std::optional<Key> key;            // the first whole key line's
  std::vector<ScratchPlace> places;  // each place once, in the order first written
};

bool holds(const std::vector<ScratchPlace>& places, const ScratchPlace& place) {
  for (const auto& p : places) {
    if (p == place) return true;
  }
  return false;
}

// The key and places of a record's text; a torn or foreign line is skipped.
Record parse_record(std::string_view text) {
  Record record;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // a line a killed writer did not finish
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.starts_with(kKeyField)) {
      if (!record.key) record.key = parse_key(line.substr(kKeyField.size()));
      continue;
    }
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos || line.find('\t', tab2 + 1) != std::string_view::npos) continue;
    const std::string folder = hex::percent_decode(line.substr(0, tab1));
    if (folder.empty() || !fs::path(folder).is_absolute()) continue;
    ScratchPlace place{folder, hex::percent_decode(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                       hex::percent_decode(line.substr(tab2 + 1))};
    // Every place of ours names its files with a prefix; a line without one is no place of ours.
    if (place.prefix.empty()) continue;
    if (!holds(record.places, place)) record.places.push_back(std::move(place));
  }
  return record;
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
      logger()->warn("No record of working files: {}", log_safe(e.what()));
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

  [[nodiscard]] Record read() const {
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

  // The record's key, made and written first when it has none; nullopt when no key could
  // be made or written (files are then made without a mark that checks out, and stay).
  [[nodiscard]] std::optional<Key> key(const Record& record) const {
    if (record.key) return record.key;
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      logger()->warn("Could not make the key of the record of working files: no random source");
      return std::nullopt;
    }
    if (!append(key_line(key))) {
      logger()->warn("Could not write the key of the record of working files: {}", errno_text(errno));
      return std::nullopt;
    }
    return key;
  }

  void add(const ScratchPlace& place) const {
    if (!append(line_of(place))) {
      logger()->warn("Could not add {} to the record of working files: {}", log_safe(place.folder.string()),
                     errno_text(errno));
    }
  }

  // Replaces the record with `record`, in place: the lock is on this very file.
  void replace(const Record& record) const {
    std::string text = record.key ? key_line(*record.key) : "";
    for (const auto& place : record.places) text += line_of(place);
    if (::lseek(fd_, 0, SEEK_SET) < 0 || !write_fully(text) || ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
      logger()->warn("Could not rewrite the record of working files: {}", errno_text(errno));
    }
  }

 private:
  // Adds `line` at the end; after a line a killed writer left unfinished, on a line of its own.
  bool append(std::string line) const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return false;
    char last = '\n';
    if (end > 0 && ::pread(fd_, &last, 1, end - 1) == 1 && last != '\n') line.insert(0, "\n");
    return write_fully(line);
  }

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

// A new file of `place`, 0600, locked, its name marked with `key` (without a key, a
// random mark that no key checks). A clean-up in another thread or process may take the
// file between its creation and the lock; it is then made again under another name.
int create_locked(const ScratchPlace& place, const std::optional<Key>& key, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto random = random_text(kRandomLength);
    const auto mark = !random ? std::nullopt : key ? mark_of(*key, place, *random) : random_text(kMarkLength);
    if (!mark) {
      errno = EIO;
      return -1;
    }
    path = (place.folder / (place.prefix + *random + *mark + place.suffix)).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void testing::set_scratch_hook(std::function<void(std::string_view, const std::string&)> hook) {
  std::lock_guard lock(hook_mutex);
  step_hook = std::move(hook);
}

fs::path scratch_record_path() { return fs::path(get_data_dir()) / "scratch_places"; }

ScratchFile::ScratchFile(ScratchPlace place) {
  place.folder = fs::absolute(place.folder);
  std::string path;
  {
    // Held until the file exists and is locked, so a clean-up that forgets places (and
    // the key with the last of them) never does so while this file is being made.
    LockedRecord record;
    std::optional<Key> key;
    if (record.open()) {
      const Record current = record.read();
      key = record.key(current);
      if (!holds(current.places, place)) record.add(place);
    }
    fd_ = create_locked(place, key, path);
  }
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file in " + place.folder.string());
  path_ = path;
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
    LockedRecord record;
    if (!record.open()) return 0;
    const auto key = record.read().key;
    return key ? remove_abandoned_with(place, *key) : 0;
  } catch (const std::exception& e) {
    logger()->warn("Could not clear abandoned files in {}: {}", log_safe(place.folder.string()), log_safe(e.what()));
    return 0;
  }
}

std::size_t remove_abandoned_scratch_files() {
  try {
    LockedRecord record;
    if (!record.open()) return 0;
    const Record current = record.read();
    Record still_used{current.key, {}};
    std::size_t removed = 0;
    if (current.key) {
      for (const auto& place : current.places) {
        removed += remove_abandoned_with(place, *current.key);
        // A file still there is held by a running copy of the program: its place stays.
        if (any_named(place, *current.key)) still_used.places.push_back(place);
      }
    }
    // With no place left the key guards nothing: the next file starts a new one.
    if (still_used.places.empty()) still_used.key.reset();
    if (still_used.places.size() != current.places.size() || still_used.key != current.key) record.replace(still_used);
    return removed;
  } catch (const std::exception& e) {
    logger()->warn("Could not clear abandoned working files: {}", log_safe(e.what()));
    return 0;
  }
}

}  // namespace quorvane::utils
