// Private working files that may hold bank numbers, settings or workbooks (staging copies
// renamed into place, temporary views and uploads): made 0600 and held under an exclusive
// flock while in use, each one's place written to a record in the data folder before the
// file exists, so whatever a killed run left behind is found again and removed. Each name
// carries a mark made with a secret key kept in that record, so the clean-up takes only
// files this program made, never a user's file that merely looks like one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::utils {

// Where working files are made: in `folder`, named `prefix`, eight random letters or
// digits, eight letters or digits of the mark (a keyed digest of prefix, random part and
// suffix), then `suffix`.
struct ScratchPlace {
  std::filesystem::path folder;  // absolute once the file is made
  std::string prefix;
  std::string suffix;

  bool operator==(const ScratchPlace&) const = default;
};

// One working file, open and locked while the object lives.
class ScratchFile {
 public:
  // Records the place, then creates the file exclusively, 0600, and locks it. A record that
  // cannot be written is logged and the file made all the same (with a mark no key checks,
  // so no clean-up ever takes it). Throws std::system_error with the system's reason when
  // the file cannot be made.
  explicit ScratchFile(ScratchPlace place);
  // Removes the file unless it was placed or kept, then closes it (the lock goes with it).
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_; }

  // Writes all of `data` at the current position; throws std::system_error.
  void write_all(std::string_view data);
  void write_all(const std::uint8_t* data, std::size_t size);
  // fsync; file systems that cannot sync are no error. Throws std::system_error.
  void sync();
  // The file now lives under another name (renamed into place): nothing is removed.
  void placed() { removed_by_owner_ = true; }
  // Leaves the file for a caller that removes it itself, and closes it (unlocked from then on).
  void keep();

 private:
  std::string path_;               // the file's path while it is ours
  int fd_ = -1;                    // open and flock'ed until the destructor (or keep)
  bool removed_by_owner_ = false;  // true once placed or kept: the destructor leaves the name alone
};

// Removes the files of `place` that this program made and nobody uses: the name is the
// place's exactly, with a mark that checks out under the record's key, and the file is a
// regular file of this user with no second name (hard link), which no process holds open
// or locked. Everything else stays (links, folders, near-miss names, a user's own file of
// the same shape); answers how many went. Never throws.
std::size_t remove_abandoned(const ScratchPlace& place);

// Runs remove_abandoned over every place in the record, then forgets the places that hold
// no file of ours any more (and the key with the last of them). Never throws; answers how
// many files went.
std::size_t remove_abandoned_scratch_files();

// The record: "scratch_places" in the data folder, 0600. One line "key", tab, 64 hex
// digits (the key of the marks, made with the first place), and one line per place:
// folder, prefix and suffix separated by tabs, control bytes and '%' as %HH. Throws when
// the data folder cannot be formed.
std::filesystem::path scratch_record_path();

}  // namespace quorvane::utils
