// Name and attribute lookups. Names are matched by their local part after any prefix; the
// parts of a workbook never use one local name in two namespaces where it matters, and
// skipping namespace processing keeps both parsers quick.
#include "platform/xlsx/xml_events.h"

#include <cstring>

namespace quorvane::platform::xlsx {

namespace {

constexpr char kPrefixSeparator = ':';

// Attribute names are a byte or a few: a loop beats a call of memcmp.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// An attribute's whole name and its local part, found in one pass: this runs for every cell of a sheet.
struct AttributeName {
  std::string_view whole;
  std::string_view local;
};

AttributeName split_name(const char* name) {
  const char* local_start = name;
  const char* end = name;
  for (; *end != '\0'; ++end) {
    if (*end == kPrefixSeparator) local_start = end + 1;
  }
  return {std::string_view(name, static_cast<std::size_t>(end - name)),
          std::string_view(local_start, static_cast<std::size_t>(end - local_start))};
}

}  // namespace

std::string_view local_name(const char* name) {
  const char* sep = std::strrchr(name, kPrefixSeparator);
  return sep ? std::string_view(sep + 1) : std::string_view(name);
}

bool is_namespace_declaration(std::string_view name) {
  return name.starts_with("xmlns") && (name.size() == 5 || name[5] == ':');
}

std::optional<std::string_view> attribute(XmlAttributes attrs, std::string_view local) {
  for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
    const AttributeName name = split_name(attrs[i]);
    if (name.local != local || is_namespace_declaration(name.whole)) continue;
    return std::string_view(attrs[i + 1]);
  }
  return std::nullopt;
}

void attributes(XmlAttributes attrs, const std::string_view (&locals)[3], std::optional<std::string_view> (&values)[3]) {
  for (auto& value : values) value.reset();
  for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
    const AttributeName name = split_name(attrs[i]);
    for (std::size_t k = 0; k < 3; ++k) {
      if (values[k] || !same_text(name.local, locals[k])) continue;
      if (is_namespace_declaration(name.whole)) break;
      values[k] = std::string_view(attrs[i + 1]);
      break;
    }
  }
}

}  // namespace quorvane::platform::xlsx
