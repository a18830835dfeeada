// The spreadsheet reader: recognises the file by its first bytes, then follows the
// package relationships from the workbook to its first worksheet.
#include "platform/xlsx/reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/xlsx/fast_xml.h"
#include "platform/xlsx/reader_testing.h"
#include "platform/xlsx/sheet_reader.h"
#include "platform/xlsx/workbook_parts.h"
#include "platform/xlsx/xml_stream.h"
#include "platform/xlsx/zip_archive.h"

namespace quorvane::platform::xlsx {

namespace {

// What the first bytes say about the input. Only Zip goes on to be read; refuse_other_containers
// turns each other value into its own XlsxError, and Empty is kept apart from Other so that a file
// of no bytes gets a fitting message.
enum class Container { Zip, Ole, Empty, Other };

constexpr std::array<unsigned char, 8> kOleMagic = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// The kind of container from the file's first (up to) eight bytes.
Container sniff_head(std::span<const std::uint8_t> head) {
  if (head.empty()) return Container::Empty;
  // The pairs 3/4, 5/6 and 7/8 after "PK" are the zip signatures for a local file header, the end
  // record (all that an empty archive has) and a spanned archive. The size test comes first
  // because the head may be shorter than four bytes.
  if (head.size() >= 4 && head[0] == 'P' && head[1] == 'K' && (head[2] == 3 || head[2] == 5 || head[2] == 7) &&
      (head[3] == 4 || head[3] == 6 || head[3] == 8)) {
    return Container::Zip;
  }
  if (head.size() >= kOleMagic.size() && std::equal(kOleMagic.begin(), kOleMagic.end(), head.begin())) {
    return Container::Ole;
  }
  return Container::Other;
}

// Reads up to eight bytes from the file and leaves the decision to sniff_head, so a path and a
// buffer are judged by the same rule. The stream closes on return, and later steps open the path
// again.
Container sniff(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved before is_directory runs, since that call may change errno. A stream that failed
    // without setting errno is reported as ENOENT.
    const int err = errno;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw XlsxError("Cannot open the workbook: it is a folder, not a file");
    throw XlsxError("Cannot open the workbook file: " + std::string(std::strerror(err != 0 ? err : ENOENT)));
  }
  std::array<std::uint8_t, 8> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const auto n = static_cast<std::size_t>(in.gcount());
  // On some platforms a folder opens like a file and only the read fails, with a count of 0.
  // Without this test it would be reported as an empty workbook.
  if (n == 0) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw XlsxError("Cannot open the workbook: it is a folder, not a file");
  }
  // A short file is never taken for an OLE container: all eight bytes must be there.
  return sniff_head(std::span<const std::uint8_t>(head.data(), n));
}

// An OLE container is either an old binary workbook or an encrypted new one; the latter
// names its "EncryptedPackage" stream (UTF-16) in the container's directory, which sits
// well inside the first 64 MiB.
const std::string& encrypted_package_name() {
  // Built on the first call and shared by both scans. Each letter is followed by a zero byte, the
  // low-byte-first UTF-16 form, so the 16 letters become 32 bytes.
  static const std::string kName = [] {
    std::string s;
    for (char c : std::string("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  return kName;
}
constexpr std::size_t kOleScanLimit = 64u << 20;

bool ole_holds_encrypted_package(const std::filesystem::path& path) {
  const std::string& name = encrypted_package_name();
  std::ifstream in(path, std::ios::binary);
  constexpr std::size_t kChunk = 1 << 20;
  std::string window;
  std::vector<char> buf(kChunk);
  // Reads at most 64 chunks of 1 MiB, so a huge file costs bounded time and memory. A short last
  // read sets the stream's fail state, which ends the loop after that chunk has been searched.
  for (std::size_t scanned = 0; in && scanned < kOleScanLimit; scanned += kChunk) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(buf.data(), got);
    if (window.find(name) != std::string::npos) return true;
    // Keeps the last 32 bytes, the length of the name, so that a name split between two chunks is
    // found once the next chunk is appended. The window never grows past one chunk plus this tail.
    window.erase(0, window.size() > name.size() ? window.size() - name.size() : 0);
  }
  return false;
}

// The same search over bytes in memory, with the same limit so both entry points give one answer.
// The view copies nothing, and the bytes need no window because they are contiguous.
bool ole_holds_encrypted_package(std::span<const std::uint8_t> bytes) {
  const std::string& name = encrypted_package_name();
  const std::string_view scanned(reinterpret_cast<const char*>(bytes.data()), std::min(bytes.size(), kOleScanLimit));
  return scanned.find(name) != std::string_view::npos;
}

[[noreturn]] void not_a_workbook() {
  throw XlsxError("The file is not an Excel workbook (.xlsx). Open it in Excel and save it as an Excel Workbook (.xlsx).");
}

// Takes the first internal officeDocument relationship of the package root. The usual names are
// tried only when there is none: a relationship whose target is absent from the archive is an
// error and does not fall back.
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
  // The .bin part is looked for, and its absence tested above, so that a binary workbook gets this
  // advice and not the message that no workbook part exists.
  if (part->size() >= 4 && part->ends_with(".bin")) {
    throw XlsxError("The file is a binary Excel workbook (.xlsb), which cannot be read. Save it as an Excel Workbook (.xlsx).");
  }
  return *part;
}

// The result points into `rels`, so the vector must outlive it and stay unchanged. If an id is
// given twice the first internal one wins; null means no match.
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

// The refusal of every container but a zip, with the reason in the user's words.
void refuse_other_containers(Container container, bool encrypted_ole) {
  switch (container) {
    case Container::Zip:
      return;
    case Container::Ole:
      if (encrypted_ole) {
        throw XlsxError("The workbook is encrypted or password-protected. Remove the password in Excel and save it again as an .xlsx workbook.");
      }
      throw XlsxError("The file is an Excel 97-2003 workbook (.xls), which cannot be read. Open it in Excel and save it as an Excel Workbook (.xlsx).");
    case Container::Empty:
      throw XlsxError("The workbook file is empty");
    case Container::Other:
      not_a_workbook();
  }
}

// One complete pass over the package. The budgets and tables are local, so a second pass starts
// with full limits and keeps nothing from a pass that was abandoned halfway.
Sheet read_package_once(const ZipArchive& archive, const ReadLimits& limits) {
  InflateBudget budget(limits.max_inflated_bytes);
  const std::string workbook_part = find_workbook_part(archive, budget);
  const WorkbookInfo workbook = read_workbook(archive, workbook_part, budget);
  const std::vector<Relationship> rels = read_relationships(archive, workbook_part, budget);

  // The first sheet in workbook order that is a worksheet (chart sheets hold no cells).
  const SheetEntry* first = nullptr;
  const Relationship* sheet_rel = nullptr;
  // An entry whose id matches no internal relationship is passed over like a chart sheet, so one
  // dangling entry does not stop a later worksheet from being read.
  for (const SheetEntry& entry : workbook.sheets) {
    const Relationship* rel = find_rel(rels, entry.rel_id);
    if (rel != nullptr && has_type(*rel, "worksheet")) {
      first = &entry;
      sheet_rel = rel;
      break;
    }
  }
  if (first == nullptr) throw XlsxError("The workbook has no worksheet");

  // One budget covers both the string table and the sheet: what the strings use here is no longer
  // available to the cells placed later.
  HeldBudget held(limits.max_held_bytes);
  std::vector<std::string> shared_strings;
  // Shared strings and styles are optional parts. Without strings the table is empty, and a cell
  // that refers to it is refused as damage; without styles no number reads as a date.
  if (const Relationship* rel = find_rel_of_type(rels, "sharedStrings"); rel && archive.contains(rel->target)) {
    shared_strings = read_shared_strings(archive, rel->target, budget, limits.max_shared_strings, held);
  }
  std::vector<bool> date_styles;
  if (const Relationship* rel = find_rel_of_type(rels, "styles"); rel && archive.contains(rel->target)) {
    date_styles = read_date_styles(archive, rel->target, budget);
  }

  Sheet sheet;
  sheet.name = first->name;
  // The context holds addresses of locals of this function, so they must stay in place until
  // read_worksheet returns. Both tables have to be filled before it, because cells are typed as
  // they are parsed.
  const SheetContext context{&shared_strings, &date_styles, workbook.date1904, limits.max_cells, &held};
  read_worksheet(archive, sheet_rel->target, budget, context, sheet);
  return sheet;
}

thread_local std::uint64_t rereads_on_thread = 0;  // read_package's second reads on this thread

// The quick scanner reads what spreadsheet programs write; a workbook with anything else
// in its parts is read again from the start by expat, whose answer (the sheet or its
// error) then stands.
Sheet read_package(const ZipArchive& archive, const ReadLimits& limits) {
  // Only FastXmlDeclined leads to a second pass. Any other exception, such as an XlsxError for a
  // limit, leaves from the first one.
  try {
    return read_package_once(archive, limits);
  } catch (const FastXmlDeclined&) {
  }
  ++rereads_on_thread;
  // Must be alive during the call below: its lifetime is what keeps the second pass off the quick
  // scanner.
  const ExpatOnly expat;
  return read_package_once(archive, limits);
}

}  // namespace

std::uint64_t testing::expat_rereads() { return rereads_on_thread; }

Sheet read_first_sheet(const std::filesystem::path& path, const ReadLimits& limits) {
  const Container container = sniff(path);
  // The scan for the encrypted package runs only for an OLE container, thanks to the short
  // circuit, so an ordinary workbook does not pay for it. The refusal must come before the archive
  // is opened, to give the more helpful message.
  refuse_other_containers(container, container == Container::Ole && ole_holds_encrypted_package(path));
  const ZipArchive archive(path);
  return read_package(archive, limits);
}

Sheet read_first_sheet(std::span<const std::uint8_t> bytes, const ReadLimits& limits) {
  // The count is cut to the buffer's size because first() requires at least that many elements; an
  // empty buffer gives an empty head and so Container::Empty.
  const Container container = sniff_head(bytes.first(std::min<std::size_t>(bytes.size(), kOleMagic.size())));
  refuse_other_containers(container, container == Container::Ole && ole_holds_encrypted_package(bytes));
  const ZipArchive archive(bytes);
  return read_package(archive, limits);
}

}  // namespace quorvane::platform::xlsx
