// Streaming XML parsing of one workbook part, by a quick scanner or by expat: elements
// arrive by their local name, so prefixed, transitional and strict workbooks read alike.
// Document type declarations are refused, so no entity can be declared or expanded.
#pragma once

#include <string_view>

#include "platform/xlsx/xml_events.h"
#include "platform/xlsx/zip_archive.h"

namespace quorvane::platform::xlsx {

class PlainSink;  // the quick scanner's takers of whole items (fast_xml.h)

// Streams the part `name` of `archive` through `handler`. Throws XlsxError for malformed
// XML (with the part's name and position) and passes on whatever the handler throws.
// Parts go through the quick scanner of fast_xml.h, which throws FastXmlDeclined for any
// text it does not take; a reader then reads the whole workbook again under ExpatOnly.
// With `plain`, that scanner hands plain rows, cells and string items to it whole.
void parse_part(const ZipArchive& archive, std::string_view name, InflateBudget& budget, XmlHandler& handler,
                PlainSink* plain = nullptr);

// While one lives, parse_part on this thread uses expat alone.
class ExpatOnly {
 public:
  ExpatOnly();
  ~ExpatOnly();
  ExpatOnly(const ExpatOnly&) = delete;
  ExpatOnly& operator=(const ExpatOnly&) = delete;
};

}  // namespace quorvane::platform::xlsx
