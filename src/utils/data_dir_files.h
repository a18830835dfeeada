// File-system steps shared by the data-folder code: private folders, listings, and
// copies that never leave a half-written file under the destination's name.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::utils::data_dir_files {

namespace fs = std::filesystem;

// The logger of the data-folder module, "utils.data_dir".
std::shared_ptr<spdlog::logger> logger();

// A path as it may appear in a log line (control characters escaped).
std::string shown(const fs::path& path);

// Whether anything exists at `path`, following links; an unreadable path counts as absent.
bool entry_exists(const fs::path& path);
bool is_folder(const fs::path& path);
bool is_regular(const fs::path& path);
bool ends_with(std::string_view text, std::string_view suffix);

// Creates `dir` and its missing parents with mode 0700. A folder that exists already (or
// that another thread creates meanwhile) is no error; a file in the way is.
void make_private_dirs(const fs::path& dir);

// Entry names of `dir` in the order the system lists them. Throws when it cannot be listed.
std::vector<std::string> list_names(const fs::path& dir);

// Size in bytes of what `path` names (links followed). Throws when it cannot be read.
std::uintmax_t entry_size(const fs::path& path);

// Copies the file `src` onto `dst` with its content, modification time and permission
// bits, replacing a file at `dst`. The bytes go to a staging file beside `dst` first, so a
// failure (a full disk, a folder at `src`) leaves `dst` as it was. Throws on failure.
void copy_file_replacing(const fs::path& src, const fs::path& dst);

// Copies the tree `src` (links followed) to `dst`, which must not exist, leaving out the
// entries at the paths `leave_out` (relative to `src`). Folders are created 0700; files
// keep their modification time and permission bits. Throws on the first failure and
// leaves what was copied until then.
void copy_tree(const fs::path& src, const fs::path& dst, const std::vector<fs::path>& leave_out = {});

// Copies the database `src_dir`/`name` into `dst_dir` together with its "-wal" file.
// A database of that name already in `dst_dir` is first moved aside with its "-wal" and
// "-shm" files under a unique name (logged); when the copy fails, nothing changes in
// `dst_dir` and the error is thrown. Answers the name the replaced database was kept under.
std::optional<fs::path> copy_database(const fs::path& src_dir, const std::string& name, const fs::path& dst_dir);

// Replaces the content of `path` with `text`. Throws when it cannot be written.
void write_text_file(const fs::path& path, const std::string& text);

// Local date and time as "YYYY-MM-DDTHH:MM:SS.ffffff", the fraction left out when it is zero.
std::string iso_timestamp_now();

// The user's home folder joined with `rest`, or "~/" + `rest` when no home folder is known.
std::string under_home(const std::string& rest);

}  // namespace quorvane::utils::data_dir_files
