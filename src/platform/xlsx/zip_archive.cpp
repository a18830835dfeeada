// Bounded reading of zip entries through libzip.
#include "platform/xlsx/zip_archive.h"

#include <zip.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/xlsx/read_types.h"
#include "utils/log.h"

namespace quorvane::platform::xlsx {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Parts this large inflate on a helper thread while the caller parses.
constexpr std::uint64_t kReadAheadSize = 4u << 20;

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

[[noreturn]] void throw_encrypted() {
  throw XlsxError("The workbook is encrypted or password-protected. Remove the password in Excel and save it again as an .xlsx workbook.");
}

[[noreturn]] void throw_damaged(std::string_view name, const std::string& why) {
  throw XlsxError("The workbook file is damaged: its part '" + std::string(name) + "' cannot be read (" + why + ")");
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

void InflateBudget::consume(std::uint64_t bytes) {
  if (bytes > limit_ - used_) throw_too_large(limit_);
  used_ += bytes;
}

void HeldBudget::consume(std::uint64_t bytes) {
  if (bytes > limit_ - used_) {
    throw XlsxError("The workbook is too large to read: its cells and their text take more than " +
                    std::to_string(limit_ / (1024 * 1024)) + " MiB of memory");
  }
  used_ += bytes;
}

std::uint64_t HeldBudget::text_cost(const std::string& text) {
  if (text.capacity() < sizeof(std::string) / 2) return 0;  // held in the string object
  // The allocator's block: the bytes with their terminator and its own header, in 16s.
  return (text.capacity() + 1 + 8 + 15) / 16 * 16;
}

void throw_too_large(std::uint64_t limit) {
  throw XlsxError("The workbook is too large to read: its contents unpack to more than " +
                  std::to_string(limit / (1024 * 1024)) + " MiB");
}

namespace {

[[noreturn]] void throw_unopenable(int code) {
  throw XlsxError("The workbook file is damaged or incomplete and cannot be opened (" + zip_error_text(code) + ")");
}

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path) {
  int code = 0;
  za_ = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za_ == nullptr) throw_unopenable(code);
  check_names();
}

ZipArchive::ZipArchive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source != nullptr) {
    za_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (za_ == nullptr) zip_source_free(source);  // the archive owns the source only once opened
  }
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  if (za_ == nullptr) throw_unopenable(code);
  check_names();
}

void ZipArchive::check_names() {
  try {
    refuse_duplicate_names();
  } catch (...) {
    zip_discard(za_);
    za_ = nullptr;
    throw;
  }
}

// Readers differ on which of two entries of one name they take, so such an archive means
// different payments to different programs. Names are compared as the look-up of a
// part compares them: decoded as libzip decodes them, ignoring letter case.
void ZipArchive::refuse_duplicate_names() const {
  const zip_int64_t count = zip_get_num_entries(za_, 0);
  std::unordered_set<std::string> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) continue;
    std::string key(raw);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!seen.insert(std::move(key)).second) {
      std::string shown(raw);
      if (shown.size() > 200) shown = shown.substr(0, 200) + "...";
      throw XlsxError("The workbook file is damaged: it holds more than one part named '" + utils::log_safe(shown) + "'");
    }
  }
}

ZipArchive::~ZipArchive() {
  if (za_ != nullptr) zip_discard(za_);
}

std::optional<std::uint64_t> ZipArchive::locate(std::string_view name) const {
  const std::string n(name);
  const zip_int64_t index = zip_name_locate(za_, n.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

bool ZipArchive::contains(std::string_view name) const { return locate(name).has_value(); }

void ZipArchive::read(std::string_view name, InflateBudget& budget,
                      const std::function<void(const char*, std::size_t)>& sink) const {
  const std::optional<std::uint64_t> index = locate(name);
  if (!index) throw XlsxError("The workbook file is incomplete: its part '" + std::string(name) + "' is missing");

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za_, *index, 0, &st) != 0) throw_damaged(name, zip_strerror(za_));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) throw_encrypted();
  // A declared size past the budget is refused before anything is inflated; the count
  // below catches an archive whose declared sizes lie.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > budget.remaining()) throw_too_large(budget.limit());

  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za_, *index, 0));
  if (!file) {
    const int code = zip_error_code_zip(zip_get_error(za_));
    if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_WRONGPASSWD) throw_encrypted();
    throw_damaged(name, zip_error_text(code));
  }
  if ((st.valid & ZIP_STAT_SIZE) && st.size >= kReadAheadSize) {
    read_ahead(file.get(), name, budget, sink);
    return;
  }
  std::vector<char> buf(kChunk);
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
    if (n < 0) throw_damaged(name, zip_error_strerror(zip_file_get_error(file.get())));
    if (n == 0) break;
    budget.consume(static_cast<std::uint64_t>(n));
    sink(buf.data(), static_cast<std::size_t>(n));
  }
}

// A large part inflates on a helper thread one chunk ahead of the sink: the sheet's XML is
// parsed while its next chunk inflates. Only the helper touches the entry until it is joined.
void ZipArchive::read_ahead(zip_file_t* file, std::string_view name, InflateBudget& budget,
                            const std::function<void(const char*, std::size_t)>& sink) const {
  struct Chunk {
    std::vector<char> bytes = std::vector<char>(kChunk);
    zip_int64_t size = 0;  // bytes inflated into it; 0 at the end, -1 on damage
    bool full = false;     // inflated and not yet handed to the sink
  };
  Chunk chunks[2];
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;  // the sink is done or failed: the helper ends
  std::string damage;  // libzip's reason for a size of -1
  std::thread helper([&] {
    for (std::size_t k = 0;; k ^= 1) {
      Chunk& chunk = chunks[k];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || !chunk.full; });
        if (stop) return;
      }
      const zip_int64_t n = zip_fread(file, chunk.bytes.data(), chunk.bytes.size());
      std::lock_guard lock(mutex);
      if (n < 0) damage = zip_error_strerror(zip_file_get_error(file));
      chunk.size = n;
      chunk.full = true;
      changed.notify_all();
      if (n <= 0) return;
    }
  });
  struct Join {
    std::thread& helper;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~Join() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      helper.join();
    }
  } join{helper, mutex, changed, stop};
  for (std::size_t k = 0;; k ^= 1) {
    Chunk& chunk = chunks[k];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return chunk.full; });
    }
    if (chunk.size < 0) throw_damaged(name, damage);
    if (chunk.size == 0) return;
    budget.consume(static_cast<std::uint64_t>(chunk.size));
    sink(chunk.bytes.data(), static_cast<std::size_t>(chunk.size));
    std::lock_guard lock(mutex);
    chunk.full = false;
    changed.notify_all();
  }
}

}  // namespace quorvane::platform::xlsx
