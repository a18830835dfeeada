// Temporary upload files.
#include "api/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace quorvane::api {

TempUpload::TempUpload(const std::vector<unsigned char>& bytes, const std::string& suffix) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane_upload_XXXXXX").string() + suffix;
  // mkstemps creates the file 0600 and exclusively.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("Cannot create a temporary file: " + std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      throw std::runtime_error("Cannot write the temporary file " + pattern + ": " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::string reason = std::strerror(errno);
    ::unlink(pattern.c_str());
    throw std::runtime_error("Cannot write the temporary file " + pattern + ": " + reason);
  }
  path_ = pattern;
}

TempUpload::~TempUpload() { ::unlink(path_.c_str()); }

}  // namespace quorvane::api
