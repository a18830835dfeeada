// Temporary upload files.
#include "api/temp_file.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace quorvane::api {

namespace {

// A missing temporary folder is reported here too, because temp_directory_path() throws
// filesystem_error, which is a std::system_error.
utils::ScratchFile make_file(const std::string& suffix) {
  try {
    return utils::ScratchFile(utils::ScratchPlace{std::filesystem::temp_directory_path(), "quorvane_upload_", suffix});
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot create a temporary file: " + e.code().message());
  }
}

}  // namespace

// file_ is built before the body's try, so a failed creation keeps make_file's message. When the
// body throws, ~TempUpload does not run, but the finished member file_ is still destroyed.
TempUpload::TempUpload(const std::vector<unsigned char>& bytes, const std::string& suffix) : file_(make_file(suffix)) {
  try {
    file_.write_all(bytes.data(), bytes.size());
  } catch (const std::system_error& e) {
    // The destructor of file_ removes what was written.
    throw std::runtime_error("Cannot write the temporary file " + file_.path() + ": " + e.code().message());
  }
}

}  // namespace quorvane::api
