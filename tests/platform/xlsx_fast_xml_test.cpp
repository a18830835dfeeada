// The quick XML scanner against expat: for every text it takes it delivers expat's events,
// however the bytes are split; it takes what spreadsheet programs write; and a workbook
// with anything it declines still reads through expat.
#include "platform/xlsx/fast_xml.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/xlsx/reader.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace quorvane::platform::xlsx {
namespace {

namespace qt = quorvane::testing;
using Events = std::vector<std::string>;

// Every event as text; adjacent character data is one event, as handlers join it.
class Recorder final : public XmlHandler {
 public:
  void start_element(std::string_view name, XmlAttributes attrs) override {
    std::string e = "<" + std::string(name);
    for (std::size_t i = 0; attrs[i] != nullptr; i += 2) e += std::string(" ") + attrs[i] + "=[" + attrs[i + 1] + "]";
    events.push_back(e + ">");
  }
  void end_element(std::string_view name) override { events.push_back("</" + std::string(name) + ">"); }
  void characters(std::string_view text) override {
    if (!events.empty() && events.back().starts_with("T:")) events.back() += text;
    else events.push_back("T:" + std::string(text));
  }
  Events events;
};

class FastXml : public qt::QuorvaneTest {
 protected:
  // Expat's events for the text, or its error.
  Events by_expat(const std::string& xml) {
    const auto p = tmp() / "part.zip";
    qt::write_zip(p, {{"p.xml", xml}});
    const ZipArchive archive(p);
    InflateBudget budget(1u << 30);
    Recorder recorder;
    const ExpatOnly expat;
    try {
      parse_part(archive, "p.xml", budget, recorder);
    } catch (const XlsxError& e) {
      return {std::string("error: ") + e.what()};
    }
    return recorder.events;
  }

  // The scanner's events for the text fed in pieces of `piece` bytes (0: whole); nullopt
  // when it declines.
  static std::optional<Events> by_scanner(const std::string& xml, std::size_t piece = 0) {
    Recorder recorder;
    FastXmlScanner scanner(recorder);
    try {
      if (piece == 0) piece = xml.size() + 1;
      for (std::size_t at = 0; at < xml.size(); at += piece) scanner.feed(std::string_view(xml).substr(at, piece));
      scanner.finish();
    } catch (const FastXmlDeclined&) {
      return std::nullopt;
    }
    return recorder.events;
  }
};

TEST_F(FastXml, TakesPlainSpreadsheetXmlWithExpatsEvents) {
  const std::vector<std::string> taken = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"http://x\"><sheetData>"
      "<row r=\"1\" spans=\"1:2\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>1.5</v></c></row></sheetData></worksheet>",
      "<x:worksheet xmlns:x='u'><x:c x:r='A1'/></x:worksheet>",
      "<t a=\"&lt;&amp;&#65;&#x42;&quot;&apos;&gt;\">a&amp;b&#233;&#x1F600;&gt;&#13;</t>",
      "<t>Caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 ]] ] > x</t>",
      "\xef\xbb\xbf<a/>",
      "  \n<a  x = \"1\"\n y='2' b=\"\tc\nd\" ></a >\n\n",
      "<?xml version='1.0'?><a><b/><b></b>text<c>\n</c></a>",
      "<a>" + std::string(100000, 'x') + "</a>",
  };
  for (const auto& xml : taken) {
    const auto fast = by_scanner(xml);
    ASSERT_TRUE(fast.has_value()) << xml.substr(0, 200);
    EXPECT_EQ(*fast, by_expat(xml)) << xml.substr(0, 200);
    // However the bytes arrive, the events are the same.
    for (std::size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(by_scanner(xml, piece), fast) << piece << " " << xml.substr(0, 80);
  }
}

TEST_F(FastXml, DeclinesWhatItDoesNotTakeBeforeDeliveringIt) {
  const std::vector<std::string> declined = {
      "<a><!-- c --></a>", "<a><![CDATA[x]]></a>", "<!DOCTYPE a><a/>", "<a><?pi x?></a>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>", "<?xml version=\"1.1\"?><a/>",
      "<?xml-stylesheet href='s'?><a/>", "<a>x\r\ny</a>", "<a x=\"1\r\n2\"/>", "<a></b>", "<a><b></b>",
      "<a x=\"1\" x=\"2\"/>", "<a x=\"1\"y=\"2\"/>", "<a x=1/>", "<a>&unknown;</a>", "<a>&#0;</a>", "<a>&#xD800;</a>",
      "<a>&amp</a>", "<a>\xff</a>", "<a>\xc0\xaf</a>", "<a>\xed\xa0\x80</a>", "<a>\xef\xbf\xbe</a>", "<a>\xe2\x9c</a>",
      "<a/><b/>", "x<a/>", "<a/>x", "<a>]]></a>", "<a x=\"<\"/>", "<a>\x01</a>", "<1a/>", "<a:\xc3\xa9/>", "", "<a",
      "\xfe\xff\0<\0a\0/\0>",
  };
  for (const auto& xml : declined) {
    EXPECT_EQ(by_scanner(xml), std::nullopt) << xml;
    for (std::size_t piece : {1, 3}) EXPECT_EQ(by_scanner(xml, piece), std::nullopt) << piece << " " << xml;
  }
  // Nothing of a declined tag reaches the handler: the events stop before it.
  Recorder recorder;
  FastXmlScanner scanner(recorder);
  EXPECT_THROW(scanner.feed("<a><b x=\"1\" x=\"2\">"), FastXmlDeclined);
  EXPECT_EQ(recorder.events, (Events{"<a>"}));
}

TEST_F(FastXml, WorkbooksWithDeclinedPartsStillRead) {
  // The same sheet with a comment and a CDATA section, which the scanner declines.
  const std::string plain = "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Acme &amp; Co</t></is></c><c r=\"B1\"><v>7</v></c></row>";
  const std::string unusual =
      "<!-- written by hand --><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t><![CDATA[Acme & Co]]></t></is></c>"
      "<c r=\"B1\"><v>7</v></c></row>";
  std::vector<Sheet> sheets;
  for (const auto& rows : {plain, unusual}) {
    const auto p = tmp() / "book.xlsx";
    const std::string ns = "http://schemas.openxmlformats.org/";
    qt::write_zip(
        p, {{"[Content_Types].xml", "<Types xmlns=\"" + ns + "package/2006/content-types\"/>"},
            {"_rels/.rels", "<Relationships xmlns=\"" + ns + "package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
                                ns + "officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
            {"xl/workbook.xml", "<workbook xmlns=\"" + ns + "spreadsheetml/2006/main\" xmlns:r=\"" + ns +
                                    "officeDocument/2006/relationships\"><sheets><sheet name=\"S\" sheetId=\"1\" "
                                    "r:id=\"rId1\"/></sheets></workbook>"},
            {"xl/_rels/workbook.xml.rels", "<Relationships xmlns=\"" + ns + "package/2006/relationships\"><Relationship "
                                           "Id=\"rId1\" Type=\"" + ns + "officeDocument/2006/relationships/worksheet\" "
                                           "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
            {"xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + ns + "spreadsheetml/2006/main\"><sheetData>" + rows +
                                             "</sheetData></worksheet>"}});
    sheets.push_back(read_first_sheet(p));
  }
  EXPECT_EQ(sheets[0].rows, (std::vector<std::vector<Cell>>{{Cell::text("Acme & Co"), Cell::integer(7)}}));
  EXPECT_EQ(sheets[1].rows, sheets[0].rows);
}

}  // namespace
}  // namespace quorvane::platform::xlsx
