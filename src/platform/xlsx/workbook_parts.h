// The workbook-level parts the first sheet needs: package relationships, the sheet list,
// shared strings and the date styles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx/zip_archive.h"

namespace quorvane::platform::xlsx {

struct Relationship {
  std::string id;      // "rId1"
  std::string type;    // the full relationship type URI
  std::string target;  // part name inside the package, resolved against the source part
  bool external = false;
};

struct SheetEntry {
  std::string name;  // as shown on the sheet's tab
  std::string rel_id;  // the workbook relationship that names its part
};

struct WorkbookInfo {
  std::vector<SheetEntry> sheets;  // in workbook order
  bool date1904 = false;           // dates count from 1904 rather than 1900
};

// True when a relationship type URI ends in "/<kind>" (transitional and strict alike).
bool has_type(const Relationship& rel, std::string_view kind);

// The relationships of `source_part` ("" for the package itself), from its _rels part;
// empty when there is none.
std::vector<Relationship> read_relationships(const ZipArchive& archive, std::string_view source_part,
                                             InflateBudget& budget);
WorkbookInfo read_workbook(const ZipArchive& archive, std::string_view part, InflateBudget& budget);
// The shared string table, rich runs joined, phonetic runs left out, escapes decoded;
// more than `max_strings` entries is refused, and the table is charged to `held`.
std::vector<std::string> read_shared_strings(const ZipArchive& archive, std::string_view part, InflateBudget& budget,
                                             std::uint64_t max_strings, HeldBudget& held);
// For each cell style (index of cellXfs): whether its number format shows a date.
std::vector<bool> read_date_styles(const ZipArchive& archive, std::string_view part, InflateBudget& budget);

// Decodes the "_xHHHH_" escapes of workbook text (control characters, and "_x005F_" for
// a literal underscore).
std::string decode_escapes(std::string_view text);

}  // namespace quorvane::platform::xlsx
