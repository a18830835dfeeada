// The events of one XML part as its handlers take them, whichever parser delivers them,
// and the lookups of names and attributes that every handler and both parsers share.
#pragma once

#include <optional>
#include <string_view>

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

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void start_element(std::string_view name, XmlAttributes attrs) = 0;
  virtual void end_element(std::string_view name) = 0;
  // Character data, possibly in several pieces.
  virtual void characters(std::string_view text) = 0;
};

}  // namespace quorvane::platform::xlsx
