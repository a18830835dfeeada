// A read-only zip archive over libzip whose entries are read in chunks against a shared
// budget of inflated bytes, so a compressed bomb is stopped before it fills memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct zip;       // libzip's archive handle; only zip_archive.cpp includes libzip
struct zip_file;  // libzip's handle of one entry being read

namespace quorvane::platform::xlsx {

// Inflated bytes that the parts of one workbook may still take.
class InflateBudget {
 public:
  explicit InflateBudget(std::uint64_t limit) : limit_(limit) {}
  // Counts `bytes` more; throws XlsxError once the total passes the limit.
  void consume(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t remaining() const { return limit_ - used_; }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;     // the most bytes all parts may inflate to
  std::uint64_t used_ = 0;  // inflated so far; never above limit_
};

[[noreturn]] void throw_too_large(std::uint64_t limit);

// Bytes of memory the reader holds for one workbook, all under one limit: every cell of
// the table at its size, every text at its heap cost (a shared string at each use, since
// each cell gets its own copy), and the shared string table.
class HeldBudget {
 public:
  explicit HeldBudget(std::uint64_t limit) : limit_(limit) {}
  // Counts `bytes` more; throws XlsxError once the total passes the limit.
  void consume(std::uint64_t bytes);
  // The heap bytes a string's text takes (none while it fits in the string itself).
  [[nodiscard]] static std::uint64_t text_cost(const std::string& text);

 private:
  std::uint64_t limit_;     // the most bytes the reader may hold
  std::uint64_t used_ = 0;  // held so far; never above limit_
};

class ZipArchive {
 public:
  // Opens the archive read-only; each entry is checked (CRC, size) as it is read. Throws
  // XlsxError (damaged or not a zip; two entries of one name, ignoring letter case, are damage).
  explicit ZipArchive(const std::filesystem::path& path);
  // The same over bytes in memory, which must outlive the archive; nothing is copied.
  explicit ZipArchive(std::span<const std::uint8_t> bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Whether an entry of that name exists (part names ignore letter case).
  [[nodiscard]] bool contains(std::string_view name) const;
  // Hands the entry's inflated bytes to `sink` chunk by chunk, charging `budget` (also
  // for a size the archive declares). Throws XlsxError for a missing, encrypted or
  // damaged entry and for a budget overrun.
  void read(std::string_view name, InflateBudget& budget,
            const std::function<void(const char* data, std::size_t size)>& sink) const;

 private:
  [[nodiscard]] std::optional<std::uint64_t> locate(std::string_view name) const;
  void refuse_duplicate_names() const;
  void read_ahead(::zip_file* file, std::string_view name, InflateBudget& budget,
                  const std::function<void(const char* data, std::size_t size)>& sink) const;
  void check_names();
  struct zip* za_ = nullptr;  // owned; closed (discarding nothing, read-only) by the destructor
};

}  // namespace quorvane::platform::xlsx
