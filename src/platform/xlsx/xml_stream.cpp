// expat behind XmlHandler. Handler errors cannot unwind through expat's C frames, so
// they are caught in the callbacks, the parser is stopped, and they are thrown again.
// Names are matched by their local part after any prefix; the parts of a workbook never
// use one local name in two namespaces where it matters, and skipping namespace
// processing keeps the parser quick.
#include "platform/xlsx/xml_stream.h"

#include <expat.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "platform/xlsx/fast_xml.h"
#include "platform/xlsx/reader.h"

namespace quorvane::platform::xlsx {

namespace {

constexpr char kPrefixSeparator = ':';

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

struct Context {
  XML_Parser parser;
  XmlHandler* handler;
  std::exception_ptr error;  // first failure of a callback; the parser is stopped after it
};

template <class Fn>
void guarded(void* data, Fn&& fn) {
  auto* ctx = static_cast<Context*>(data);
  if (ctx->error) return;
  try {
    fn(*ctx->handler);
  } catch (...) {
    ctx->error = std::current_exception();
    XML_StopParser(ctx->parser, XML_FALSE);
  }
}

void on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  guarded(data, [&](XmlHandler& h) { h.start_element(local_name(name), attrs); });
}

void on_end(void* data, const XML_Char* name) {
  guarded(data, [&](XmlHandler& h) { h.end_element(local_name(name)); });
}

void on_text(void* data, const XML_Char* s, int len) {
  guarded(data, [&](XmlHandler& h) { h.characters(std::string_view(s, static_cast<std::size_t>(len))); });
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  guarded(data, [](XmlHandler&) { throw XlsxError("The workbook holds a document type declaration, which workbooks never do"); });
}

// Attribute names are a byte or a few: a loop beats a call of memcmp.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view local_name(const char* name) {
  const char* sep = std::strrchr(name, kPrefixSeparator);
  return sep ? std::string_view(sep + 1) : std::string_view(name);
}

bool is_namespace_declaration(std::string_view name) {
  return name.starts_with("xmlns") && (name.size() == 5 || name[5] == ':');
}

namespace {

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

std::optional<std::string_view> attribute(XmlAttributes attrs, std::string_view local) {
  for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
    const AttributeName name = split_name(attrs[i]);
    if (name.local != local || is_namespace_declaration(name.whole)) continue;
    return std::string_view(attrs[i + 1]);
  }
  return std::nullopt;
}

namespace {

// Parses one part through expat.
void parse_with_expat(const ZipArchive& archive, std::string_view name, InflateBudget& budget, XmlHandler& handler) {
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) throw XlsxError("Out of memory while reading the workbook");
  Context ctx{parser.get(), &handler, nullptr};
  XML_SetUserData(parser.get(), &ctx);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);

  auto check = [&](XML_Status status) {
    if (ctx.error) std::rethrow_exception(ctx.error);
    if (status == XML_STATUS_ERROR) {
      throw XlsxError("The workbook file is damaged: its part '" + std::string(name) + "' is not well-formed XML (line " +
                      std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                      XML_ErrorString(XML_GetErrorCode(parser.get())) + ")");
    }
  };
  archive.read(name, budget, [&](const char* data, std::size_t size) {
    check(XML_Parse(parser.get(), data, static_cast<int>(size), XML_FALSE));
  });
  check(XML_Parse(parser.get(), nullptr, 0, XML_TRUE));
}

thread_local int expat_only_depth = 0;     // > 0 while an ExpatOnly scope is open on this thread
thread_local int element_events_depth = 0;  // > 0 while an ElementEventsOnly scope is open on this thread

}  // namespace

ExpatOnly::ExpatOnly() { ++expat_only_depth; }
ExpatOnly::~ExpatOnly() { --expat_only_depth; }
ElementEventsOnly::ElementEventsOnly() { ++element_events_depth; }
ElementEventsOnly::~ElementEventsOnly() { --element_events_depth; }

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

void parse_part(const ZipArchive& archive, std::string_view name, InflateBudget& budget, XmlHandler& handler,
                PlainSink* plain) {
  if (expat_only_depth > 0) {
    parse_with_expat(archive, name, budget, handler);
    return;
  }
  FastXmlScanner scanner(handler, element_events_depth > 0 ? nullptr : plain);
  archive.read(name, budget, [&](const char* data, std::size_t size) { scanner.feed(std::string_view(data, size)); });
  scanner.finish();
}

}  // namespace quorvane::platform::xlsx
