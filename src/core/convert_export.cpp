// Writing files: the export CSV through a flushed staging file renamed into place, never
// over another export, and the job's temporary workbook copy.
#include "core/convert.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/convert_internal.h"
#include "utils/log.h"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace convert_detail {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
    done += static_cast<std::size_t>(n);
  }
}

// Moves `from` to `to` only when nothing has that name yet; false when the name is taken.
bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) throw std::system_error(err, std::generic_category(), to);
  // The file system cannot rename without replacing; a hard link is just as exclusive.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  err = errno;
  if (err == EEXIST) return false;
  if (err != EPERM && err != ENOTSUP) throw std::system_error(err, std::generic_category(), to);
  // Neither is offered (some removable media): test the name, then rename.
  if (::access(to.c_str(), F_OK) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), to);
  return true;
}

constexpr std::string_view kStagingPrefix = ".quorvane-export-";
constexpr std::string_view kCopyPrefix = "quorvane-job-";

std::mutex hook_mutex;
std::function<void(std::string_view, const std::string&)> step_hook;  // guarded by hook_mutex; empty in the product

// A new file from the mkstemps pattern, 0600, locked with flock. A clean-up may take the
// file between its creation and the lock; it is then made again.
int create_locked(std::string& pattern, int suffix_length) {
  const std::string blank = pattern;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pattern = blank;
    const int fd = ::mkstemps(pattern.data(), suffix_length);
    if (fd < 0) return -1;
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void reach_step(std::string_view step, const std::string& path) {
  std::function<void(std::string_view, const std::string&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(step, path);
}

TempWorkbook::TempWorkbook(const std::string& suffix, const db::Blob& bytes) {
  std::string pattern = (fs::temp_directory_path() / (std::string(kCopyPrefix) + "XXXXXX" + suffix)).string();
  const int fd = create_locked(pattern, static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("Cannot create temporary workbook file: " + errno_text(errno));
  // The destructor never runs for a constructor that throws: a partial copy of the
  // payment report is removed here.
  try {
    write_all(fd, bytes.data(), bytes.size());
  } catch (const std::system_error& e) {
    ::unlink(pattern.c_str());
    ::close(fd);
    throw std::runtime_error("Cannot write temporary workbook file: " + e.code().message());
  }
  path_ = pattern;
  fd_ = fd;
}

TempWorkbook::~TempWorkbook() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) log().warn("Could not remove temporary workbook file: {}", ec.message());
  }
  if (fd_ >= 0) ::close(fd_);  // the lock goes with it, after the file
}

void TempWorkbook::remove(std::error_code& ec) {
  fs::remove(path_, ec);
  path_.clear();
}

fs::path prepare_folder(const fs::path& folder) {
  const fs::path absolute = fs::absolute(folder);
  fs::create_directories(absolute);
  if (!fs::is_directory(absolute)) throw std::runtime_error("Not a folder: " + absolute.string());
  return absolute;
}

// Its name never ends in the export suffix, so a partly written file is never taken for
// an export.
StagingFile::StagingFile(const fs::path& folder, const std::string& content)
    : file_(utils::ScratchPlace{folder, std::string(kStagingPrefix), ""}) {
  file_.write_all(content);
  file_.sync();
}

std::string write_new_export(const std::string& csv_content, const fs::path& folder, const std::string& stem) {
  const fs::path absolute = prepare_folder(folder);
  (void)remove_stale_export_staging(absolute);
  StagingFile staging(absolute, csv_content);
  reach_step("export staged", staging.path());
  for (int counter = 0; counter < 10000; ++counter) {
    const std::string name = stem + (counter == 0 ? "" : "_" + std::to_string(counter)) + kExportSuffix;
    const std::string target = (absolute / name).string();
    if (rename_no_replace(staging.path(), target)) {
      staging.placed();
      return target;
    }
  }
  throw std::runtime_error("No free export file name for " + stem);
}

}  // namespace convert_detail

using namespace convert_detail;

std::size_t remove_stale_export_staging(const fs::path& folder) {
  return utils::remove_abandoned(utils::ScratchPlace{folder, std::string(kStagingPrefix), ""});
}

std::size_t remove_stale_workbook_copies() {
  try {
    const fs::path folder = fs::temp_directory_path();
    return utils::remove_abandoned(utils::ScratchPlace{folder, std::string(kCopyPrefix), ".xlsx"}) +
           utils::remove_abandoned(utils::ScratchPlace{folder, std::string(kCopyPrefix), ".xls"});
  } catch (const std::exception& e) {
    log().warn("Could not clear abandoned workbook copies: {}", utils::log_safe(e.what()));
    return 0;
  }
}

void set_step_hook_for_testing(std::function<void(std::string_view, const std::string&)> hook) {
  std::lock_guard lock(hook_mutex);
  step_hook = std::move(hook);
}

bool EFTConverter::export_csv_to_file(const std::string& csv_content, const std::string& output_path) {
  try {
    const fs::path target = fs::absolute(output_path);
    const fs::path folder = prepare_folder(target.parent_path());
    (void)remove_stale_export_staging(folder);
    StagingFile staging(folder, csv_content);
    reach_step("export staged", staging.path());
    if (::rename(staging.path().c_str(), target.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), target.string());
    }
    staging.placed();
    return true;
  } catch (const std::exception& e) {
    say(std::string("Error exporting CSV: ") + e.what());
    return false;
  }
}

}  // namespace quorvane::core
