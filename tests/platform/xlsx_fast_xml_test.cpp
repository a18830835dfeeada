// The quick XML scanner against expat: for every text it takes it delivers expat's events,
// however the bytes are split; it takes what spreadsheet programs write; and a workbook
// with anything it declines still reads through expat.
#include "platform/xlsx/fast_xml.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/xlsx/reader.h"
#include "platform/xlsx/xml_stream.h"
#include "platform/xlsx_indented.h"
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

// Indentation of every kind between every pair of tags (line ends of Unix, Windows and old
// Macs among them) is taken, with expat's events, however the bytes arrive.
TEST_F(FastXml, TakesIndentedXmlWithExpatsEvents) {
  const std::vector<std::string> parts = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><worksheet xmlns=\"http://x\"><sheetData>"
      "<row r=\"1\" spans=\"1:2\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>1.5</v></c><c r=\"C1\"/><c r=\"D1\"><f>B1</f><v/></c>"
      "</row></sheetData></worksheet>",
      "\xef\xbb\xbf<sst><si><t xml:space=\"preserve\"> a </t></si><si><r><rPr><b/></rPr><t>b</t></r><rPh><t>c</t></rPh></si></sst>",
      "<a><b/><b></b>text<c>\n</c><d><e/></d></a>",
  };
  const std::vector<qt::Indentation> styles = {{"\n", "  "}, {"\n", "     "}, {"\r\n", "\t"}, {"\r", " "}, {" \t\r\n\n\r", ""}};
  for (const auto& plain : parts) {
    for (const auto& style : styles) {
      const std::string xml = qt::indented(plain, style);
      ASSERT_NE(xml, plain);
      const Events expected = by_expat(xml);
      ASSERT_EQ(by_scanner(xml), expected) << xml;
      for (std::size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(by_scanner(xml, piece), expected) << piece << " " << xml;
    }
  }
}

// The first bytes decide whether a part opens with a byte-order mark and a declaration;
// pieces of any size, cutting through both, give the events of the whole part.
TEST_F(FastXml, TheStartOfAPartReadsAlikeInPiecesOfEverySize) {
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string body = "<sst count=\"1\"><si><t>a</t></si></sst>";
  const std::string bom = "\xef\xbb\xbf";
  const std::vector<std::string> parts = {bom + declaration + body, declaration + body, bom + body, body,
                                          bom + "<a/>", "<a/>", bom + "<?xml version='1.0'?><a/>"};
  for (const auto& xml : parts) {
    const Events expected = by_expat(xml);
    ASSERT_EQ(by_scanner(xml), expected) << xml;
    for (std::size_t piece = 1; piece <= bom.size() + declaration.size() + 8; ++piece) {
      EXPECT_EQ(by_scanner(xml, piece), expected) << piece << " " << xml;
    }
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

// A sheet handler's view: element events as Recorder writes them, and what a PlainSink gets,
// as "ROW r" and "CELL r t s: content".
class SheetRecorder final : public XmlHandler, public PlainSink {
 public:
  void start_element(std::string_view name, XmlAttributes attrs) override {
    if (name == "sheetData") cells_open = true;
    events.start_element(name, attrs);
  }
  void end_element(std::string_view name) override {
    if (name == "sheetData") cells_open = false;
    events.end_element(name);
  }
  void characters(std::string_view text) override { events.characters(text); }
  void row(std::optional<std::string_view> r) override { events.events.push_back("ROW " + std::string(r.value_or("-"))); }
  void cell(const PlainCell& c) override {
    static constexpr const char* kinds[] = {"none", "v", "is"};
    events.events.push_back("CELL " + std::string(c.r.value_or("-")) + " " + std::string(c.t.value_or("-")) + " " +
                            std::string(c.s.value_or("-")) + ": " + kinds[static_cast<int>(c.content)] + "[" +
                            std::string(c.text) + "]");
  }
  void string_item(std::string_view text) override { events.events.push_back("SI [" + std::string(text) + "]"); }
  Recorder events;
};

// Which rows and cells go to the sheet whole: their plain forms, in any attribute order or
// quotes, with entities decoded; anything else (formulas, runs, white space between the tags,
// prefixes, text the scanner would decline) comes element by element, or is declined.
TEST(FastXmlCells, PlainRowsAndCellsGoWholeAndNothingElse) {
  struct Case {
    std::string row;        // the content of <sheetData>
    std::optional<Events> expected;  // nullopt: declined
  };
  const std::vector<Case> cases = {
      {"<row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\"><c r=\"A1\" t=\"s\"><v>3</v></c></row>",
       Events{"ROW 1", "CELL A1 s -: v[3]", "</row>"}},
      {"<row><c s='2' t = \"n\"  r = 'B1' ><v/></c><c r=\"C1\"/><c r=\"D1\"></c></row >",
       Events{"ROW -", "CELL B1 n 2: v[]", "CELL C1 - -: none[]", "CELL D1 - -: none[]", "</row>"}},
      {"<row/><c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a &amp; &#x42; \xc3\xa9 </t></is></c>",
       Events{"ROW -", "</row>", "CELL A1 inlineStr -: is[ a & B \xc3\xa9 ]"}},
      {"<c xmlns:r=\"urn:x\" r=\"A1\"><v>1</v></c><c x:r=\"B1\" x:t=\"b\"><v>0</v></c>",
       Events{"CELL A1 - -: v[1]", "CELL B1 b -: v[0]"}},
      {"<c r=\"A1\"><f>1+1</f><v>2</v></c>",
       Events{"<c r=[A1]>", "<f>", "T:1+1", "</f>", "<v>", "T:2", "</v>", "</c>"}},
      // Indentation between a cell's tags and after it goes with the cell; other text stays text.
      {"<c r=\"A1\"> <v>2</v></c>", Events{"CELL A1 - -: v[2]"}},
      {"<row><c r=\"A1\"/> x</row>", Events{"ROW -", "CELL A1 - -: none[]", "T: x", "</row>"}},
      {"<row r=\"1\">\r\n  <c r=\"A1\" t=\"inlineStr\">\n\t<is>\r<t xml:space=\"preserve\"> a\n</t>\n </is>\n</c>\r\n"
       "  <c r=\"B1\">\n<v> 2 </v>\n</c> <c r=\"C1\">\n</c> <c r=\"D1\">\r\n<v/>\r\n</c>\n</row>",
       Events{"ROW 1", "T:\n  ", "CELL A1 inlineStr -: is[ a\n]", "CELL B1 - -: v[ 2 ]", "CELL C1 - -: none[]",
              "CELL D1 - -: v[]", "</row>"}},
      {"<c r=\"A1\"><v>2</v> x</c>", Events{"<c r=[A1]>", "<v>", "T:2", "</v>", "T: x", "</c>"}},
      {"<c r=\"A1\" t=\"inlineStr\"><is> <r><t>a</t></r> </is></c>",
       Events{"<c r=[A1] t=[inlineStr]>", "<is>", "T: ", "<r>", "<t>", "T:a", "</t>", "</r>", "T: ", "</is>", "</c>"}},
      {"<c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r></is></c>",
       Events{"<c r=[A1] t=[inlineStr]>", "<is>", "<r>", "<t>", "T:a", "</t>", "</r>", "</is>", "</c>"}},
      {"<c r=\"A1\"><v>a]b</v></c><c r=\"B1\" a=\"&lt;\"/>",
       Events{"<c r=[A1]>", "<v>", "T:a]b", "</v>", "</c>", "<c r=[B1] a=[<]>", "</c>"}},
      {"<x:c r=\"A1\"><x:v>1</x:v></x:c>", Events{"<c r=[A1]>", "<v>", "T:1", "</v>", "</c>"}},
      {"<c r=\"A1\"><v>1\r</v></c>", std::nullopt},
      {"<c r=\"A1\" r=\"B1\"><v>1</v></c>", std::nullopt},
      {"<row r=\"1\" r=\"2\"/>", std::nullopt},
      {"<row spans=\"1:2\" spans=\"1:3\"/>", std::nullopt},
      {"<row spans=\"1:2\" r=\"7\"></row><row r=\"8\"/>", Events{"ROW 7", "</row>", "ROW 8", "</row>"}},
      {"<c r=\"A1\"><v>&nbsp;</v></c>", std::nullopt},
      {"<row><c r=\"A1\"><v>1</v></c></sheetData>", std::nullopt},
      {"<c r=\"A1\"><v>1</v></c></row>", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string xml = "<worksheet><c r=\"Z9\"/><sheetData>" + c.row + "</sheetData><c r=\"Z9\"/></worksheet>";
    SheetRecorder recorder;
    FastXmlScanner scanner(recorder, &recorder);
    std::optional<Events> got;
    try {
      scanner.feed(xml);
      scanner.finish();
      got = recorder.events.events;
    } catch (const FastXmlDeclined&) {
    }
    if (!c.expected) {
      EXPECT_EQ(got, std::nullopt) << c.row;
      continue;
    }
    // Outside <sheetData> a <c> is only an element.
    Events expected = {"<worksheet>", "<c r=[Z9]>", "</c>", "<sheetData>"};
    expected.insert(expected.end(), c.expected->begin(), c.expected->end());
    expected.insert(expected.end(), {"</sheetData>", "<c r=[Z9]>", "</c>", "</worksheet>"});
    EXPECT_EQ(got, expected) << c.row;
  }
}

TEST(FastXmlCells, PlainStringItemsGoWhole) {
  SheetRecorder recorder;
  recorder.strings_open = true;
  FastXmlScanner scanner(recorder, &recorder);
  scanner.feed("<sst><si><t xml:space=\"preserve\"> a&amp;b </t></si><si><r><t>c</t></r></si><si> <t>d</t></si>\r\n"
               "<si>\r\n  <t>\te\n</t>\r\n</si>\r<si><t>f</t> g</si></sst>");
  scanner.finish();
  EXPECT_EQ(recorder.events.events, (Events{"<sst>", "SI [ a&b ]", "<si>", "<r>", "<t>", "T:c", "</t>", "</r>", "</si>", "SI [d]",
                                             "SI [\te\n]", "<si>", "<t>", "T:f", "</t>", "T: g", "</si>", "</sst>"}));
}

}  // namespace
}  // namespace quorvane::platform::xlsx
