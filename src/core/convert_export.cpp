// Writing files: the export CSV through a flushed staging file renamed into place, never
// over another export.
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
#include "core/convert_testing.h"
#include "utils/log.h"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace convert_detail {

namespace {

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

std::mutex hook_mutex;
std::function<void(std::string_view, const std::string&)> step_hook;  // guarded by hook_mutex; empty in the product

}  // namespace

void reach_step(std::string_view step, const std::string& path) {
  std::function<void(std::string_view, const std::string&)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(step, path);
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

namespace testing {

void set_step_hook(std::function<void(std::string_view, const std::string&)> hook) {
  std::lock_guard lock(convert_detail::hook_mutex);
  convert_detail::step_hook = std::move(hook);
}

}  // namespace testing

}  // namespace quorvane::core
