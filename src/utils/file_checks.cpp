// Bounded reading of page-named files and the checks on page-named write targets.
#include "utils/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace quorvane::utils {

namespace {

[[noreturn]] void too_large(const std::string& path, std::uint64_t max_bytes) {
  const std::uint64_t mib = std::uint64_t{1} << 20;
  const std::string limit = max_bytes % mib == 0 ? std::to_string(max_bytes / mib) + " MiB"
                                                 : std::to_string(max_bytes) + " bytes";
  throw std::runtime_error("The file is larger than " + limit + ": '" + path + "'");
}

// Refuses what is no regular file before anything opens it (opening a fifo blocks, and
// opening a device may act on it).
void check_regular(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("Not a regular file: '" + path + "'");
}

template <class Bytes>
Bytes read_bounded(const std::string& path, std::uint64_t max_bytes) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) throw os_error(errno, path);
  check_regular(named, path);
  if (static_cast<std::uint64_t>(named.st_size) > max_bytes) too_large(path, max_bytes);
  // Non-blocking, in case the name now points at a fifo; checked again on what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw os_error(errno, path);
  check_regular(opened, path);
  if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) too_large(path, max_bytes);
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno, path);
    if (n == 0) break;
    // A file that grows while it is read is held to the same limit.
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) too_large(path, max_bytes);
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

}  // namespace

std::runtime_error os_error(int err, const std::string& path) {
  return std::runtime_error("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'");
}

std::vector<std::uint8_t> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
  return read_bounded<std::vector<std::uint8_t>>(path, max_bytes);
}

std::string read_regular_text_file(const std::string& path, std::uint64_t max_bytes) {
  return read_bounded<std::string>(path, max_bytes);
}

void check_absolute_path(const std::string& path) {
  if (path.empty() || !std::filesystem::path(path).is_absolute()) {
    throw std::invalid_argument("The path must be absolute: '" + path + "'");
  }
}

void check_write_target(const std::string& path) {
  check_absolute_path(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // nothing there (or unreachable: the write reports it)
  if (!S_ISREG(st.st_mode)) throw std::invalid_argument("The target exists and is not a regular file: '" + path + "'");
}

std::string write_target_in(const std::string& chosen, const std::string& name) {
  check_absolute_path(chosen);
  // "folder/" would name the folder a link points to: the name itself is looked at.
  std::string bare = chosen;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  const std::string last = std::filesystem::path(bare).filename().string();
  if (last == "." || last == "..") throw std::invalid_argument("The path must name its target itself: '" + chosen + "'");
  struct stat st {};
  const bool folder = ::lstat(bare.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::string target = folder ? (std::filesystem::path(bare) / name).string() : chosen;
  check_write_target(target);
  return target;
}

}  // namespace quorvane::utils
