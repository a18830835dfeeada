// expat behind XmlHandler, and the choice of parser for each part. Handler errors cannot
// unwind through expat's C frames, so they are caught in the callbacks, the parser is
// stopped, and they are thrown again. Namespace processing is left off (see xml_events.cpp).
#include "platform/xlsx/xml_stream.h"

#include <expat.h>

#include <exception>
#include <memory>
#include <string>

#include "platform/xlsx/fast_xml.h"
#include "platform/xlsx/read_types.h"
#include "platform/xlsx/xml_stream_testing.h"

namespace quorvane::platform::xlsx {

namespace {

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

namespace testing {
ElementEventsOnly::ElementEventsOnly() { ++element_events_depth; }
ElementEventsOnly::~ElementEventsOnly() { --element_events_depth; }
}  // namespace testing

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
