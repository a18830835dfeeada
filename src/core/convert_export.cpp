// Writing files: the export CSV through a flushed staging file renamed into place, never
// over another export, and the job's temporary workbook copy.
#include "core/convert.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

TempWorkbook::TempWorkbook(const std::string& suffix, const db::Blob& bytes) {
  std::string pattern = (fs::temp_directory_path() / ("quorvane-job-XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("Cannot create temporary workbook file: " + errno_text(errno));
  // The destructor never runs for a constructor that throws: a partial copy of the
  // payment report is removed here.
  try {
    write_all(fd, bytes.data(), bytes.size());
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(pattern.c_str());
    throw std::runtime_error("Cannot write temporary workbook file: " + e.code().message());
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(pattern.c_str());
    throw std::runtime_error("Cannot write temporary workbook file: " + errno_text(err));
  }
  path_ = pattern;
}

TempWorkbook::~TempWorkbook() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec) log().warn("Could not remove temporary workbook file: {}", ec.message());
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

// A 0600 file in the folder holding the whole text, flushed to disk. Its name never ends
// in the export suffix, so a partly written file is never taken for an export.
std::string write_staging_file(const fs::path& folder, const std::string& content) {
  std::string pattern = (folder / ".quorvane-export-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a file in " + folder.string());
  try {
    write_all(fd, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) throw std::system_error(errno, std::generic_category());
  } catch (const std::system_error& e) {
    ::close(fd);
    ::unlink(pattern.c_str());
    throw std::system_error(e.code(), "Cannot write " + pattern);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(pattern.c_str());
    throw std::system_error(err, std::generic_category(), "Cannot write " + pattern);
  }
  return pattern;
}

std::string write_new_export(const std::string& csv_content, const fs::path& folder, const std::string& stem) {
  const fs::path absolute = prepare_folder(folder);
  const std::string staging = write_staging_file(absolute, csv_content);
  try {
    for (int counter = 0; counter < 10000; ++counter) {
      const std::string name = stem + (counter == 0 ? "" : "_" + std::to_string(counter)) + kExportSuffix;
      const std::string target = (absolute / name).string();
      if (rename_no_replace(staging, target)) return target;
    }
    throw std::runtime_error("No free export file name for " + stem);
  } catch (...) {
    ::unlink(staging.c_str());
    throw;
  }
}

}  // namespace convert_detail

using namespace convert_detail;

bool EFTConverter::export_csv_to_file(const std::string& csv_content, const std::string& output_path) {
  try {
    const fs::path target = fs::absolute(output_path);
    const fs::path folder = prepare_folder(target.parent_path());
    const std::string staging = write_staging_file(folder, csv_content);
    if (::rename(staging.c_str(), target.c_str()) != 0) {
      const int err = errno;
      ::unlink(staging.c_str());
      throw std::system_error(err, std::generic_category(), target.string());
    }
    return true;
  } catch (const std::exception& e) {
    say(std::string("Error exporting CSV: ") + e.what());
    return false;
  }
}

}  // namespace quorvane::core
