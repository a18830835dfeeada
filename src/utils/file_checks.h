// Checks on paths the page names: files read only when they are regular and of a bounded
// size, and write targets that are absolute and never a link, a device or a folder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::utils {

// An operating-system error in the form the screens have always shown:
// "[Errno 2] No such file or directory: 'path'".
std::runtime_error os_error(int err, const std::string& path);

// The whole content of the regular file that `path` names (links followed). Throws
// std::runtime_error, never blocking: os_error for a file that cannot be opened and for a
// folder (EISDIR); "Not a regular file: '<path>'" for a fifo, a device or a socket; "The
// file is larger than <n> MiB: '<path>'" past `max_bytes` (in bytes when not whole MiB).
// Nothing but a regular file is opened at all.
std::vector<std::uint8_t> read_regular_file(const std::string& path, std::uint64_t max_bytes);
std::string read_regular_text_file(const std::string& path, std::uint64_t max_bytes);

// Refuses a relative path of the page (it would land wherever the program was started):
// std::invalid_argument "The path must be absolute: '<path>'".
void check_absolute_path(const std::string& path);

// Refuses a write target of the page: std::invalid_argument "The path must be absolute:
// '<path>'" for a relative path, and "The target exists and is not a regular file: '<path>'"
// for a link (to anything), a fifo, a device, a socket or a folder. Nothing there is fine.
void check_write_target(const std::string& path);

// The file a write into the page's `chosen` path goes to: `chosen`/`name` when `chosen` is
// a folder itself (trailing slashes aside; never a link to one, whatever it points to),
// else `chosen`, refused as check_write_target refuses. A path that ends in "." or ".."
// is refused too, std::invalid_argument "The path must name its target itself: '<path>'":
// it would reach its folder through whatever link comes before.
[[nodiscard]] std::string write_target_in(const std::string& chosen, const std::string& name);

}  // namespace quorvane::utils
