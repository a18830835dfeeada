// The spreadsheet reader: recognises the file by its first bytes, then follows the
// package relationships from the workbook to its first worksheet.
#include "platform/xlsx/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/xlsx/sheet_reader.h"
#include "platform/xlsx/workbook_parts.h"
#include "platform/xlsx/zip_archive.h"

namespace quorvane::platform::xlsx {

namespace {

enum class Container { Zip, Ole, Empty, Other };

constexpr std::array<unsigned char, 8> kOleMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

Container sniff(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw XlsxError("Cannot open the workbook: it is a folder, not a file");
    throw XlsxError("Cannot open the workbook file: " + std::string(std::strerror(err != 0 ? err : ENOENT)));
  }
  std::array<unsigned char, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n == 0) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw XlsxError("Cannot open the workbook: it is a folder, not a file");
    return Container::Empty;
  }
  if (n >= 4 && head[0] == 'P' && head[1] == 'K' && (head[2] == 3 || head[2] == 5 || head[2] == 7) &&
      (head[3] == 4 || head[3] == 6 || head[3] == 8)) {
    return Container::Zip;
  }
  if (n == kOleMagic.size() && std::equal(head.begin(), head.end(), kOleMagic.begin())) return Container::Ole;
  return Container::Other;
}

// An OLE container is either an old binary workbook or an encrypted new one; the latter
// names its "EncryptedPackage" stream (UTF-16) in the container's directory.
bool ole_holds_encrypted_package(const std::filesystem::path& path) {
  static const std::string kName = [] {
    std::string s;
    for (char c : std::string("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  std::ifstream in(path, std::ios::binary);
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kScanLimit = 64u << 20;  // directories sit well inside this
  std::string window;
  std::vector<char> buf(kChunk);
  for (std::size_t scanned = 0; in && scanned < kScanLimit; scanned += kChunk) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(buf.data(), got);
    if (window.find(kName) != std::string::npos) return true;
    window.erase(0, window.size() > kName.size() ? window.size() - kName.size() : 0);
  }
  return false;
}

[[noreturn]] void not_a_workbook() {
  throw XlsxError("The file is not an Excel workbook (.xlsx). Open it in Excel and save it as an Excel Workbook (.xlsx).");
}

std::string find_workbook_part(const ZipArchive& archive, InflateBudget& budget) {
  std::optional<std::string> part;
  for (const Relationship& rel : read_relationships(archive, "", budget)) {
    if (!rel.external && has_type(rel, "officeDocument")) {
      part = rel.target;
      break;
    }
  }
  if (!part && archive.contains("xl/workbook.xml")) part = "xl/workbook.xml";
  if (!part && archive.contains("xl/workbook.bin")) part = "xl/workbook.bin";
  if (!part || !archive.contains(*part)) {
    throw XlsxError("The file is a zip archive but not an Excel workbook (.xlsx): it holds no workbook part");
  }
  if (part->size() >= 4 && part->ends_with(".bin")) {
    throw XlsxError("The file is a binary Excel workbook (.xlsb), which cannot be read. Save it as an Excel Workbook (.xlsx).");
  }
  return *part;
}

const Relationship* find_rel(const std::vector<Relationship>& rels, std::string_view id) {
  for (const Relationship& rel : rels) {
    if (rel.id == id && !rel.external) return &rel;
  }
  return nullptr;
}

const Relationship* find_rel_of_type(const std::vector<Relationship>& rels, std::string_view kind) {
  for (const Relationship& rel : rels) {
    if (!rel.external && has_type(rel, kind)) return &rel;
  }
  return nullptr;
}

}  // namespace

Sheet read_first_sheet(const std::filesystem::path& path, const ReadLimits& limits) {
  switch (sniff(path)) {
    case Container::Zip:
      break;
    case Container::Ole:
      if (ole_holds_encrypted_package(path)) {
        throw XlsxError("The workbook is encrypted or password-protected. Remove the password in Excel and save it again as an .xlsx workbook.");
      }
      throw XlsxError("The file is an Excel 97-2003 workbook (.xls), which cannot be read. Open it in Excel and save it as an Excel Workbook (.xlsx).");
    case Container::Empty:
      throw XlsxError("The workbook file is empty");
    case Container::Other:
      not_a_workbook();
  }

  const ZipArchive archive(path);
  InflateBudget budget(limits.max_inflated_bytes);
  const std::string workbook_part = find_workbook_part(archive, budget);
  const WorkbookInfo workbook = read_workbook(archive, workbook_part, budget);
  const std::vector<Relationship> rels = read_relationships(archive, workbook_part, budget);

  // The first sheet in workbook order that is a worksheet (chart sheets hold no cells).
  const SheetEntry* first = nullptr;
  const Relationship* sheet_rel = nullptr;
  for (const SheetEntry& entry : workbook.sheets) {
    const Relationship* rel = find_rel(rels, entry.rel_id);
    if (rel != nullptr && has_type(*rel, "worksheet")) {
      first = &entry;
      sheet_rel = rel;
      break;
    }
  }
  if (first == nullptr) throw XlsxError("The workbook has no worksheet");

  HeldBudget held(limits.max_held_bytes);
  std::vector<std::string> shared_strings;
  if (const Relationship* rel = find_rel_of_type(rels, "sharedStrings"); rel && archive.contains(rel->target)) {
    shared_strings = read_shared_strings(archive, rel->target, budget, limits.max_shared_strings, held);
  }
  std::vector<bool> date_styles;
  if (const Relationship* rel = find_rel_of_type(rels, "styles"); rel && archive.contains(rel->target)) {
    date_styles = read_date_styles(archive, rel->target, budget);
  }

  Sheet sheet;
  sheet.name = first->name;
  const SheetContext context{&shared_strings, &date_styles, workbook.date1904, limits.max_cells, &held};
  read_worksheet(archive, sheet_rel->target, budget, context, sheet);
  return sheet;
}

}  // namespace quorvane::platform::xlsx
