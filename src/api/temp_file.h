// The temporary file of a content upload: the page's bytes written to a new 0600 file in
// the system's temporary folder, locked and on the record of working files while it
// lives, removed when the object goes.
#pragma once

#include <string>
#include <vector>

#include "utils/scratch_files.h"

namespace quorvane::api {

class TempUpload {
 public:
  // Creates the file exclusively with a unique name ending in `suffix` and writes all of
  // `bytes`. Throws std::runtime_error with the system's reason; a file that could not be
  // written whole is removed again.
  TempUpload(const std::vector<unsigned char>& bytes, const std::string& suffix);
  // Removes the file; a failure is dropped.
  ~TempUpload() = default;
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;

  const std::string& path() const { return file_.path(); }

 private:
  utils::ScratchFile file_;  // absolute path, open and locked while the object lives
};

}  // namespace quorvane::api
