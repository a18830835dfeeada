// Streaming XML parsing of one workbook part, by a quick scanner or by expat: elements
// arrive by their local name, so prefixed, transitional and strict workbooks read alike. Document type declarations are
// refused, so no entity can be declared or expanded.
#pragma once

#include <optional>
#include <string_view>

#include "platform/xlsx/zip_archive.h"

namespace quorvane::platform::xlsx {

// Attribute list as expat gives it: name, value, name, value, ..., null. Names are
// "prefix:local" or just "local".
using XmlAttributes = const char* const*;

// The local part of an element or attribute name.
std::string_view local_name(const char* name);
// Whether a whole attribute name (xmlns, xmlns:*) declares a namespace rather than carrying data.
[[nodiscard]] bool is_namespace_declaration(std::string_view name);
// The value of the first attribute with that local name (any prefix); namespace
// declarations (xmlns, xmlns:*) are not attributes here.
std::optional<std::string_view> attribute(XmlAttributes attrs, std::string_view local);
// The first attribute of each of the three local names, in one pass over the list.
void attributes(XmlAttributes attrs, const std::string_view (&locals)[3], std::optional<std::string_view> (&values)[3]);

class PlainSink;  // fast_xml.h

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start_element(std::string_view name, XmlAttributes attrs) = 0;
  virtual void end_element(std::string_view name) = 0;
  // Character data, possibly in several pieces.
  virtual void characters(std::string_view text) = 0;
};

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

// While one lives, parse_part on this thread hands every element to the handler, also the
// items it would hand to a PlainSink whole (so the two ways can be compared).
class ElementEventsOnly {
 public:
  ElementEventsOnly();
  ~ElementEventsOnly();
  ElementEventsOnly(const ElementEventsOnly&) = delete;
  ElementEventsOnly& operator=(const ElementEventsOnly&) = delete;
};

}  // namespace quorvane::platform::xlsx
