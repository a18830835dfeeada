// File-system steps of the data-folder code: private folders, listings, staged copies.
#include "utils/data_dir_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "utils/system_facts.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::utils::data_dir_files {

namespace {

// The error number is passed in rather than read here, so callers can name an error where no
// system call failed, such as ENOTDIR for a file in the way.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Appends to the whole name instead of replacing the extension: "a.db" with "-wal" gives
// "a.db-wal", the name SQLite uses for the log of "a.db".
fs::path with_suffix(const fs::path& path, const std::string& suffix) {
  return fs::path(path.string() + suffix);
}

// The staging file for a copy onto `dst`: beside it, and not ending in ".db", so no
// search for databases ever counts it.
fs::path staging_path(const fs::path& dst) { return with_suffix(dst, ".partial"); }

// Meant for error paths: a removal that fails is ignored, so it cannot take the place of the error
// being reported.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd = -1;  // an open descriptor, or -1
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void throw_copy_error(const fs::path& src, const fs::path& dst, int err) {
  throw fs::filesystem_error("cannot copy file", src, dst, std::error_code(err, std::generic_category()));
}

// Copies the bytes, permission bits and times of the file `src` to `staged`, flushed to
// disk; `dst` names the copy's real destination in errors. On failure removes `staged`.
void copy_to_staging(const fs::path& src, const fs::path& staged, const fs::path& dst) {
  // Looked at before opening, so a pipe among the files cannot block the copy.
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) throw_copy_error(src, dst, errno);
  if (S_ISDIR(st.st_mode)) throw_copy_error(src, dst, EISDIR);
  if (!S_ISREG(st.st_mode)) throw_copy_error(src, dst, EINVAL);
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) throw_copy_error(src, dst, errno);
  // Asked again of the open descriptor, since the name may have come to mean another file after
  // the first look. The mode and times applied below are then those of the file that is read.
  if (::fstat(in.fd, &st) != 0) throw_copy_error(src, dst, errno);
  if (!S_ISREG(st.st_mode)) throw_copy_error(src, dst, EINVAL);

  // A new staging file starts as 0600 and gets the source's permission bits only after the last
  // byte. O_TRUNC empties one left by an interrupted copy.
  Fd out{::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) throw_copy_error(src, dst, errno);
  int err = 0;
  std::vector<char> buffer(1 << 16);
  while (err == 0) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // A write may take fewer bytes than asked. With 65536 read and 40000 written, the next round
    // writes the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n && err == 0;) {
      ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else done += w;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // The times are set after the last write, which would otherwise change them again, and fsync
  // comes last so that it covers mode and times too. Each step runs only while err is 0, so the
  // first failure is the one reported.
  if (err == 0 && ::fchmod(out.fd, st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && ::futimens(out.fd, times) != 0) err = errno;
  if (err == 0 && ::fsync(out.fd) != 0) err = errno;
  // Closed by hand because an error from close also means a failed copy. Setting -1 keeps the
  // destructor of Fd from closing the same number again, which another thread may have been given
  // by then.
  if (::close(out.fd) != 0 && err == 0) err = errno;
  out.fd = -1;
  if (err != 0) {
    remove_quietly(staged);
    throw_copy_error(src, dst, err);
  }
}

const char* const kSideSuffixes[] = {"", "-wal", "-shm"};

// A name for a replaced database that is free together with its side files.
fs::path free_aside_name(const fs::path& db) {
  // The first 19 characters are "YYYY-MM-DDTHH:MM:SS", without the fraction. The colons, which
  // Windows does not allow in file names, become hyphens: 10:20:30 turns into 10-20-30.
  std::string stamp = iso_timestamp_now().substr(0, 19);
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const std::string base = db.string() + ".replaced-" + stamp;
  // The plain name is tried first, then "_1", "_2" and so on, which tells apart databases replaced
  // within the same second.
  for (int n = 0;; ++n) {
    std::string candidate = n == 0 ? base : base + "_" + std::to_string(n);
    bool taken = false;
    // All three names must be free, because move_aside() uses one base for the whole set and a
    // rename would silently replace a file already there.
    for (const char* suffix : kSideSuffixes) {
      std::error_code ec;
      // Looks at the entry itself, so even a link that points nowhere counts as taken.
      const fs::file_type type = fs::symlink_status(candidate + suffix, ec).type();
      // A name the system refuses to look at (too long, say) stays refused with every
      // counter added: fail instead of searching for ever.
      if (type == fs::file_type::none) {
        throw fs::filesystem_error("cannot keep the replaced database aside", candidate + suffix, ec);
      }
      if (type != fs::file_type::not_found) taken = true;
    }
    if (!taken) return candidate;
  }
}

struct MovedAside {
  fs::path from;  // where the file was
  fs::path to;    // where it is now
};

// Moves `db` and its side files (those present) to `aside`; on failure moves back what
// was moved and throws.
std::vector<MovedAside> move_aside(const fs::path& db, const fs::path& aside) {
  std::vector<MovedAside> moved;
  try {
    for (const char* suffix : kSideSuffixes) {
      fs::path from = with_suffix(db, suffix);
      std::error_code ec;
      // Absent files are skipped. When none of the three exists the answer is empty, which
      // copy_database() reads as nothing replaced.
      if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
      fs::path to = with_suffix(aside, suffix);
      fs::rename(from, to);
      // Noted only after the rename succeeded, so the way back below touches only files that
      // really moved.
      moved.push_back({from, to});
    }
  } catch (...) {
    for (const auto& m : moved) {
      std::error_code ec;
      // An error here is ignored so that the remaining files are still moved back and the caller
      // gets the original error.
      fs::rename(m.to, m.from, ec);
    }
    throw;
  }
  return moved;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = get_logger("utils.data_dir");
  return instance;
}

std::string shown(const fs::path& path) { return log_safe(path.string()); }

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix. A name that is only ".db" matches too.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void make_private_dirs(const fs::path& dir) {
  if (dir.empty() || is_folder(dir)) return;
  fs::path parent = dir.parent_path();
  // Parents are made from the outermost missing one inwards: for a/b/c with only a present, b is
  // created before c. The root is its own parent, so the comparison with dir ends the recursion
  // there.
  if (!parent.empty() && parent != dir) make_private_dirs(parent);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // EEXIST is let through because another thread may have created the folder since the test
    // above. It also arises when a file has that name, which the last check turns into ENOTDIR.
    if (err != EEXIST) throw_errno("cannot create directory", dir, err);
  }
  if (!is_folder(dir)) throw_errno("cannot create directory", dir, ENOTDIR);
}

std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

std::uintmax_t entry_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno("cannot read size", path, errno);
  return static_cast<std::uintmax_t>(st.st_size);
}

void copy_file_replacing(const fs::path& src, const fs::path& dst) {
  const fs::path staged = staging_path(dst);
  copy_to_staging(src, staged, dst);
  std::error_code ec;
  // The staging file is in the same folder, so this rename replaces dst in one step: a reader
  // finds the old content or the new, not a part of it.
  fs::rename(staged, dst, ec);
  if (ec) {
    remove_quietly(staged);
    throw fs::filesystem_error("cannot copy file", src, dst, ec);
  }
}

namespace {

// `relative` is the path below the top of the tree, which is what leave_out is compared with. An
// entry "assets/x" therefore leaves out x inside the top-level assets folder, but not an x
// elsewhere.
void copy_tree_below(const fs::path& src, const fs::path& dst, const fs::path& relative,
                     const std::vector<fs::path>& leave_out) {
  if (entry_exists(dst)) throw_errno("cannot copy folder", dst, EEXIST);
  if (::mkdir(dst.c_str(), 0700) != 0) throw_errno("cannot create directory", dst, errno);
  for (const auto& name : list_names(src)) {
    const fs::path from = src / name;
    const fs::path below = relative / name;
    if (std::find(leave_out.begin(), leave_out.end(), below) != leave_out.end()) continue;
    // Links are followed, so a link to a folder becomes a real folder in the copy. An entry that
    // is neither a folder nor a regular file, such as a pipe or a dangling link, makes the copy
    // throw.
    if (is_folder(from)) {
      copy_tree_below(from, dst / name, below, leave_out);
    } else {
      copy_file_replacing(from, dst / name);
    }
  }
  // Set last, since each entry created in dst changes its modification time.
  fs::last_write_time(dst, fs::last_write_time(src));
}

}  // namespace

void copy_tree(const fs::path& src, const fs::path& dst, const std::vector<fs::path>& leave_out) {
  copy_tree_below(src, dst, fs::path(), leave_out);
}

std::optional<fs::path> copy_database(const fs::path& src_dir, const std::string& name, const fs::path& dst_dir) {
  const fs::path src = src_dir / name;
  const fs::path dst = dst_dir / name;
  const fs::path src_wal = with_suffix(src, "-wal");
  const fs::path dst_wal = with_suffix(dst, "-wal");
  // In SQLite's write-ahead mode the log can hold committed changes that the main file lacks, so
  // leaving it behind could lose them. The "-shm" file is not copied, as SQLite rebuilds it from
  // the log.
  const bool with_wal = is_regular(src_wal);
  const fs::path staged = staging_path(dst);
  const fs::path staged_wal = staging_path(dst_wal);

  // Both files are staged before anything in dst_dir is renamed, so a full disk or an unreadable
  // source shows up while the present database is still in place.
  copy_to_staging(src, staged, dst);
  if (with_wal) {
    try {
      copy_to_staging(src_wal, staged_wal, dst_wal);
    } catch (...) {
      // copy_to_staging() removes its own file when it fails, so only the database's staging file
      // is left to clear.
      remove_quietly(staged);
      throw;
    }
  }

  std::vector<MovedAside> moved;
  fs::path aside;
  bool wal_placed = false;  // only a log this call put in place may be removed again
  try {
    aside = free_aside_name(dst);
    // The old "-wal" and "-shm" files have to leave with their database, or SQLite would find them
    // beside the new one.
    moved = move_aside(dst, aside);
    if (with_wal) {
      // The log goes in before the database, so the new database does not appear under its name
      // without its log, even if the program stops between the two renames.
      fs::rename(staged_wal, dst_wal);
      wal_placed = true;
    }
    fs::rename(staged, dst);
  } catch (...) {
    // The new log must go before the old files return: the old log comes back under the same name
    // and would otherwise be the one deleted.
    if (wal_placed) remove_quietly(dst_wal);
    remove_quietly(staged);
    remove_quietly(staged_wal);
    for (const auto& m : moved) {
      std::error_code ec;
      fs::rename(m.to, m.from, ec);
    }
    throw;
  }
  if (moved.empty()) return std::nullopt;
  logger()->info("Kept the replaced database {} as {}", shown(dst), shown(aside));
  return aside;
}

void write_text_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A stream need not set errno, so EIO stands in when it is 0; the exception would otherwise
  // carry the code for success.
  if (!out) throw_errno("cannot write file", path, errno ? errno : EIO);
  out << text;
  // Closed explicitly because buffered text may reach the system only now. A full disk can show up
  // here, and the destructor would hide it.
  out.close();
  if (!out) throw_errno("cannot write file", path, errno ? errno : EIO);
}

std::string iso_timestamp_now() { return utils::text::iso_local_timestamp(std::chrono::system_clock::now()); }

std::string under_home(const std::string& rest) {
  auto home = utils::system_facts().home_dir();
  if (!home || home->empty()) return "~/" + rest;
  // `rest` must be relative, since joining an absolute path would drop the home folder.
  return (fs::path(*home) / rest).string();
}

}  // namespace quorvane::utils::data_dir_files
