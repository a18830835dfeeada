/*
 * Checks the workbook reader from whole files down to its small helpers: most tests build a
 * package in the test's temporary folder, read its first sheet and compare the cells or the exact
 * error text. Fixture helpers read each file from its path and again from memory, and the two
 * answers must agree. Later tests run one sheet through the reader's three routes (cells handed
 * over whole, element by element, expat alone) and watch a counter of parts reread through expat,
 * so a silent fall back to the slower route shows up as a failure. Serial dates, cell references
 * and text forms are also tested directly, without a file.
 */
#include "platform/xlsx/reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/xlsx/cell_reference.h"
#include "platform/xlsx/dates.h"
#include "platform/xlsx/fast_xml.h"
#include "platform/xlsx/reader_testing.h"
#include "platform/xlsx/xml_stream.h"
#include "platform/xlsx/xml_stream_testing.h"
#include "platform/xlsx_indented.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace quorvane::platform::xlsx {
namespace {

namespace qt = quorvane::testing;
using qt::WbDate;
using qt::WbFormula;
using qt::WbNumber;
using qt::WbRich;
using qt::WbRow;
using qt::WbSheet;

// Shorthands that keep the expected tables readable. The kind matters in comparisons as well as
// the value: a number cell holding 3 is expected as an integer, one holding 2.5 as floating, and
// the text "6789" is a different cell from the number 6789.
Cell T(const char* s) { return Cell::text(s); }
Cell I(std::int64_t v) { return Cell::integer(v); }
Cell F(double v) { return Cell::floating(v); }
Cell B(bool v) { return Cell::boolean(v); }
// Time parts left out mean midnight, which is what a date-only cell reads as. The last argument is
// in microseconds, so a quarter of a second is 250000.
Cell D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) { return Cell::date(DateTime{y, mo, d, h, mi, s, us}); }
// The empty cell, standing for padding, cells without a value and error values such as #N/A.
const Cell E;

// Wraps row markup in the smallest worksheet part. The text before the rows is 126 bytes long and
// holds no line break; the truncated-sheet case further down cuts at a fixed byte count, so a
// change to this prefix moves that cut.
std::string sheet_xml(const std::string& sheet_data) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
         "<sheetData>" + sheet_data + "</sheetData></worksheet>";
}

// Fixture with the ways of making a workbook file and of reading one back. Files live in the
// per-test folder from tmp(), and several helpers reuse one file name, so a later call replaces
// the earlier file.
class XlsxReader : public qt::QuorvaneTest {
 protected:
  std::filesystem::path path(const std::string& name) const { return tmp() / name; }

  // Writes to the same book.xlsx on each call; a test that needs two workbooks side by side has to
  // pick its own paths.
  Sheet write_and_read(const std::vector<WbSheet>& sheets, const qt::WbOptions& options = {}) {
    const auto p = path("book.xlsx");
    qt::write_workbook(p, sheets, options);
    return read_both_ways(p);
  }

  // The sheet of the file, read from its path and from its bytes in memory, which must agree.
  static Sheet read_both_ways(const std::filesystem::path& p) {
    // The sheet read from the path is the one returned; the one read from memory is compared with
    // it and dropped. The bytes stay in a local string because the span passed to the reader only
    // points into them. The comparisons are EXPECTs, so a mismatch fails the test but the caller
    // still gets a sheet to examine.
    Sheet sheet = read_first_sheet(p);
    const std::string bytes = qt::read_file(p);
    const Sheet from_memory =
        read_first_sheet(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(from_memory.name, sheet.name);
    EXPECT_EQ(from_memory.width, sheet.width);
    EXPECT_EQ(from_memory.rows, sheet.rows);
    return sheet;
  }

  // The reader's error message for the file, or "" when it reads; a regular file gives the
  // same answer read from its bytes in memory.
  static std::string error_of(const std::filesystem::path& p, const ReadLimits& limits = {}) {
    // The answer by path comes first because it exists for any path, a missing file or a folder
    // included. Those two have no bytes to load, so the comparison with the in-memory read is
    // limited to regular files. Both reads get the same limits, since a refusal by size must not
    // depend on where the bytes come from.
    const std::string by_path = error_reading([&] { (void)read_first_sheet(p, limits); });
    if (std::filesystem::is_regular_file(p)) {
      const std::string bytes = qt::read_file(p);
      EXPECT_EQ(error_reading([&] {
                  (void)read_first_sheet(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                         limits);
                }),
                by_path)
          << p;
    }
    return by_path;
  }

  // Turns a read into its error text, with "" meaning success. Only XlsxError is caught: an
  // exception of another type passes through and fails the test, so these tests also hold the
  // reader to reporting faults in its own error type.
  template <class Read>
  static std::string error_reading(Read&& read) {
    try {
      read();
      return "";
    } catch (const XlsxError& e) {
      return e.what();
    }
  }

  // A hand-made package: the workbook names these sheets (name, part file under
  // xl/worksheets/) in this order; `extra` adds or replaces parts.
  void write_package(const std::filesystem::path& p, const std::vector<std::pair<std::string, std::string>>& sheets,
                     std::vector<std::pair<std::string, std::string>> extra = {}, const std::string& workbook_pr = "") {
    // The names are pasted into the markup as they are, so a sheet name or part file with &, < or
    // a quote has to come already escaped.
    std::string workbook =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">" +
        workbook_pr + "<sheets>";
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      // Sheet i gets relationship rId(i+1), and the same id goes into the workbook and its
      // relationships part; that id is the link from a sheet's name to its part. The first sheet
      // is rId1 whatever its file is called, which lets a test give it sheet3.xml.
      const std::string id = "rId" + std::to_string(i + 1);
      workbook += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
      rels += "<Relationship Id=\"" + id +
              "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/" +
              sheets[i].second + "\"/>";
    }
    workbook += "</sheets></workbook>";
    // The string table and styles are named here even when the caller supplies no such parts, and
    // packages without them must still read: a missing table then counts as one of 0 strings. One
    // target is relative to xl/ and the other starts with a slash, so both ways of writing a
    // target are exercised by each package.
    rels +=
        "<Relationship Id=\"rIdS\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" "
        "Target=\"sharedStrings.xml\"/><Relationship Id=\"rIdT\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"/xl/styles.xml\"/>"
        "</Relationships>";
    // The worksheet parts are not among these. A sheet whose part is not given in `extra` is named
    // by the workbook but absent from the archive, which the missing-part test relies on and which
    // the Python scripts below use to add the part themselves.
    std::vector<std::pair<std::string, std::string>> parts = {
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", workbook},
        {"xl/_rels/workbook.xml.rels", rels},
    };
    // A part is replaced where it stands rather than appended, because two entries of one name
    // make the reader reject the archive as damaged. The comparison is by exact spelling. A name
    // given twice in `extra` also ends up as one entry, holding the later content.
    for (auto& [name, content] : extra) {
      bool replaced = false;
      for (auto& part : parts) {
        if (part.first == name) {
          part.second = content;
          replaced = true;
        }
      }
      if (!replaced) parts.emplace_back(name, content);
    }
    qt::write_zip(p, parts);
  }
};

TEST_F(XlsxReader, TypedCellsPlacedByReferenceAndPadded) {
  const Sheet sheet = write_and_read({{"Payments Report",
                                       {
                                           {"Audit #:", "Ref", "Vendor", {}, "Amount"},
                                           {"Audit #: 1234", 6789, "North Field Supply Ltd.", true, 1234.5},
                                           {},
                                           {{}, "6789", "", false, 100, WbDate{2025, 1, 31}},
                                           {-12, 1e20, 0.1 + 0.2, WbNumber{1234.5, "#,##0.00"}, WbNumber{0.25, "0%"}},
                                       }}});
  EXPECT_EQ(sheet.name, "Payments Report");
  EXPECT_EQ(sheet.width, 6u);
  const std::vector<std::vector<Cell>> expected = {
      {T("Audit #:"), T("Ref"), T("Vendor"), E, T("Amount"), E},
      {T("Audit #: 1234"), I(6789), T("North Field Supply Ltd."), B(true), F(1234.5), E},
      {E, E, E, E, E, E},
      {E, T("6789"), E, B(false), I(100), D(2025, 1, 31)},
      {I(-12), F(1e20), F(0.3), F(1234.5), F(0.25), E},  // the writer keeps 16 digits: 0.3
  };
  EXPECT_EQ(sheet.rows, expected);
}

// Neither the alphabet nor the part's file name may choose the sheet. The second workbook lists
// Zeta before Alpha and gives Zeta the higher-numbered part, so picking by either would return 1
// instead of 3.
TEST_F(XlsxReader, FirstSheetInWorkbookOrder) {
  const Sheet sheet = write_and_read({{"Summary", {{"first"}}}, {"Sheet1", {{"second"}}}, {"Data", {{"third"}}}});
  EXPECT_EQ(sheet.name, "Summary");
  EXPECT_EQ(sheet.rows, (std::vector<std::vector<Cell>>{{T("first")}}));

  // The workbook's order counts, not the part names: the first sheet is sheet3.xml here.
  const auto p = path("order.xlsx");
  write_package(p, {{"Zeta", "sheet3.xml"}, {"Alpha", "sheet1.xml"}},
                {{"xl/worksheets/sheet1.xml", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
                 {"xl/worksheets/sheet3.xml", sheet_xml("<row r=\"1\"><c r=\"A1\"><v>3</v></c></row>")}});
  const Sheet zeta = read_both_ways(p);
  EXPECT_EQ(zeta.name, "Zeta");
  EXPECT_EQ(zeta.rows.at(0).at(0), I(3));
}

// Text runs are joined into one string, and a formula gives its cached result, never its own text.
// The cached 3.0 comes back as an integer, and a cached empty string as an empty cell. The same
// expectations hold with and without the string table, since the two ways of storing text must not
// be told apart by the caller.
TEST_F(XlsxReader, InlineRichAndFormulaStrings) {
  const std::vector<WbSheet> sheets = {{"S",
                                        {{WbRich{{"Green ", "Farms", " Ltd"}}, WbFormula{"=\"A\"&\"B\"", "AB"},
                                          WbFormula{"=1+2", "", 3.0}, WbFormula{"=\"\"", ""}, "plain"}}}};
  const std::vector<Cell> expected = {T("Green Farms Ltd"), T("AB"), I(3), E, T("plain")};
  EXPECT_EQ(write_and_read(sheets).rows.at(0), expected);
  // Without the shared string table: every string inline.
  EXPECT_EQ(write_and_read(sheets, {.inline_strings = true}).rows.at(0), expected);
}

// A date is stored as a plain number, so the cell's number format alone decides. The last three
// cells share one number and must stay integers: the letters in a quoted "days" and in the
// bracketed colour [Red] are no date fields, although both contain a d. The bracketed locale tag
// before mmmm, by contrast, must not stop a real date format from being seen.
TEST_F(XlsxReader, DatesAndTimes) {
  const Sheet sheet = write_and_read({{"S",
                                       {{WbDate{2024, 2, 29}, WbDate{2025, 3, 7, 13, 45, 30.25, "yyyy-mm-dd hh:mm:ss.000"},
                                         WbDate{1900, 1, 1, 0, 0, 0, "d-mmm-yy"}, WbDate{1900, 3, 1, 0, 0, 0, "[$-409]mmmm d, yyyy"},
                                         WbDate{2025, 1, 1, 6, 0, 0, "h:mm AM/PM"}, WbNumber{45678, "0.00"},
                                         WbNumber{45678, "\"days\" 0"}, WbNumber{45678, "[Red]0"}}}}});
  const std::vector<Cell> expected = {D(2024, 2, 29), D(2025, 3, 7, 13, 45, 30, 250000), D(1900, 1, 1), D(1900, 3, 1),
                                      D(2025, 1, 1, 6), I(45678), I(45678), I(45678)};
  EXPECT_EQ(sheet.rows.at(0), expected);
  EXPECT_EQ(text_form(sheet.rows[0][0]), "2024-02-29 00:00:00");
  EXPECT_EQ(text_form(sheet.rows[0][1]), "2025-03-07 13:45:30.250000");
}

TEST_F(XlsxReader, SerialNumbersToDates) {
  // The 1900 calendar has a 29 February 1900 that never existed, at serial 60. Serials 1 and 59
  // therefore count from 1899-12-31, while 61 and later count from 1899-12-30: 59 is 28 February
  // and 61 is 1 March. The value 0.999999999 lies about 86 microseconds short of a full day yet
  // must give midnight, so the rounding is coarser than a microsecond.
  const std::pair<double, DateTime> cases_1900[] = {
      {1, {1900, 1, 1}}, {59, {1900, 2, 28}}, {61, {1900, 3, 1}}, {45688, {2025, 1, 31}},
      {45688.5, {2025, 1, 31, 12}}, {0.999999999, {1900, 1, 1}},  // rounds up into the next day
      {2958465, {9999, 12, 31}}, {-1, {1899, 12, 29}},
  };
  for (const auto& [serial, expected] : cases_1900) {
    const auto dt = from_excel_serial(serial, false);
    ASSERT_TRUE(dt.has_value()) << serial;
    EXPECT_EQ(*dt, expected) << serial;
  }
  // The 1904 calendar starts at serial 0 and runs 1462 days behind the 1900 one: 45688 - 1462 =
  // 44226, and both serials name 31 January 2025.
  EXPECT_EQ(from_excel_serial(0, true), (DateTime{1904, 1, 1}));
  EXPECT_EQ(from_excel_serial(44226, true), (DateTime{2025, 1, 31}));
  // One past 9999-12-31 gives no date rather than a year of five digits. The huge value and the
  // NaN check that the range test comes before any conversion to an integer, which would be
  // undefined for them.
  EXPECT_FALSE(from_excel_serial(2958466, false).has_value());
  EXPECT_FALSE(from_excel_serial(1e300, false).has_value());
  EXPECT_FALSE(from_excel_serial(std::nan(""), false).has_value());

  // Which letters count as date fields. An elapsed-time field in brackets does; the E of an
  // exponent, quoted text and a colour name do not. In the code with \d, _s and *m each letter
  // follows a character that makes it literal, padding or fill, so no date field is left.
  EXPECT_TRUE(is_date_format_code("yyyy-mm-dd"));
  EXPECT_TRUE(is_date_format_code("[h]:mm:ss"));
  EXPECT_FALSE(is_date_format_code("General"));
  EXPECT_FALSE(is_date_format_code("0.00E+00"));
  EXPECT_FALSE(is_date_format_code("#,##0 \"days\";[Red]-0"));
  EXPECT_FALSE(is_date_format_code("\\d0_s*m"));
  EXPECT_FALSE(is_date_format_code("0;dd/mm/yy"));  // only the first section counts
}

// One package holding what a spreadsheet library's writer would rarely produce together: escapes,
// missing references, cells out of order, the 1904 calendar and a styled cell with no value. F6
// has just a style, so the table stays 5 wide and 4 rows high.
TEST_F(XlsxReader, HandMadePackage) {
  const auto p = path("hand.xlsx");
  // Escapes of the form _xHHHH_ are decoded once. _x000D__x000A_ becomes a carriage return and
  // line feed; _x005F_ becomes an underscore, and the _x0041_ this leaves must not be decoded
  // again into A. The two halves of a surrogate pair join into one character. The phonetic text
  // KANA is not part of the string.
  const std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"3\" uniqueCount=\"3\">"
      "<si><t xml:space=\"preserve\"> Acme_x000D__x000A_Ltd _x005F_x0041_</t></si>"
      "<si><r><t>Ka</t></r><r><rPr><b/></rPr><t>nji</t></r><rPh sb=\"0\" eb=\"1\"><t>KANA</t></rPh></si>"
      "<si><t>_xD83D__xDE00_ &amp; &lt;ok&gt;</t></si></sst>";
  // A cell's style number counts within cellXfs alone. The entry in cellStyleXfs is there to catch
  // a reader that counts both lists: style 1 would then land on format 0, and the cell in A3 would
  // come out as the number 0 instead of a date. Format 164 is defined by the file, format 14 is
  // built in.
  const std::string styles =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"dd/mm/yyyy\"/></numFmts>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"14\"/></cellStyleXfs>"
      "<cellXfs count=\"3\"><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
  // Cells without a reference follow the one before them, so the first row fills A and B, then
  // jumps to E. Row 2 is absent and must appear as an empty row. In row 3, serial 1462.25 in the
  // 1904 calendar is 1461 days for the years 1904 to 1907, one more day, and a quarter: 1908-01-02
  // 06:00. A4 comes after D4 in the file and still goes to the first column, its padded 7 read as
  // a number.
  const std::string data =
      "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c><c r=\"E1\" t=\"s\"><v>2</v></c></row>"
      "<row r=\"3\"><c r=\"A3\" s=\"1\"><v>0</v></c><c s=\"2\"><v>1462.25</v></c><c t=\"d\"><v>2025-01-31T08:30:00</v></c>"
      "<c t=\"e\"><v>#N/A</v></c><c t=\"b\"><v>1</v></c></row>"
      "<row r=\"4\"><c r=\"B4\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c>"
      "<c r=\"C4\"><f>SUM(A1:A2)</f></c><c r=\"D4\" t=\"str\"><f>A1</f><v>x_x0009_y</v></c><c r=\"A4\"><v> 7 </v></c></row>"
      "<row r=\"6\"><c r=\"F6\" s=\"1\"/></row>";
  write_package(p, {{"Only", "sheet1.xml"}},
                {{"xl/sharedStrings.xml", shared}, {"xl/styles.xml", styles}, {"xl/worksheets/sheet1.xml", sheet_xml(data)}},
                "<workbookPr date1904=\"1\"/>");
  const Sheet sheet = read_both_ways(p);
  EXPECT_EQ(sheet.width, 5u);
  const std::vector<std::vector<Cell>> expected = {
      {T(" Acme\r\nLtd _x0041_"), T("Kanji"), E, E, T("\xf0\x9f\x98\x80 & <ok>")},
      {E, E, E, E, E},
      {D(1904, 1, 1), D(1908, 1, 2, 6), D(2025, 1, 31, 8, 30), E, B(true)},
      {I(7), T("inline"), E, T("x\ty"), E},
  };
  EXPECT_EQ(sheet.rows, expected);
}

// Nothing here sits at the usual places: the workbook is found through the relationships, elements
// carry a prefix, and the relationship types are those of the strict variant. The sheet's target
// has to be resolved against /book/, its dot segments removed and %20 turned into a space before
// it matches the entry's name. The declaration xmlns:r on the cell must not be taken for its
// reference r, which is B1.
TEST_F(XlsxReader, PrefixedAndStrictNamespaces) {
  const auto p = path("strict.xlsx");
  const std::string strict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
  qt::write_zip(p, {
      {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"a\" Type=\"" + strict + "/officeDocument\" Target=\"/book/main.xml\"/></Relationships>"},
      {"book/main.xml", "<x:workbook xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\" xmlns:rel=\"" + strict +
                        "\"><x:sheets><x:sheet name=\"Chart\" sheetId=\"2\" rel:id=\"c1\"/>"
                        "<x:sheet name=\"Data\" sheetId=\"1\" rel:id=\"s1\"/></x:sheets></x:workbook>"},
      {"book/_rels/main.xml.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                   "<Relationship Id=\"c1\" Type=\"" + strict + "/chartsheet\" Target=\"charts/c.xml\"/>"
                                   "<Relationship Id=\"s1\" Type=\"" + strict + "/worksheet\" Target=\"./sheets/../sheets/data%20one.xml\"/>"
                                   "</Relationships>"},
      {"book/charts/c.xml", "<x:chartsheet xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"/>"},
      {"book/sheets/data one.xml", "<x:worksheet xmlns:x=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><x:sheetData>"
                                   "<x:row r=\"1\"><x:c xmlns:r=\"urn:other\" r=\"B1\"><x:v>2.5</x:v></x:c></x:row>"
                                   "</x:sheetData></x:worksheet>"},
  });
  const Sheet sheet = read_both_ways(p);
  EXPECT_EQ(sheet.name, "Data");  // a chart sheet holds no cells and is passed over
  EXPECT_EQ(sheet.rows, (std::vector<std::vector<Cell>>{{E, F(2.5)}}));
}

TEST_F(XlsxReader, ControlCharactersAndLongText) {
  // The literal is split after \x01 and \x1f because a hex escape takes in each hex digit that
  // follows it: written together, the b and the c would become part of the number.
  const std::string controls = std::string("a\x01" "b\x1f" "c\td\ne\rf", 10);
  const std::string accented = "Ferme L\u00e9vesque \u2013 \u00c9rables \xf0\x9f\x8c\xb2";
  const Sheet sheet = write_and_read({{"S", {{controls, accented}}}});
  EXPECT_EQ(sheet.rows.at(0), (std::vector<Cell>{Cell::text(controls), Cell::text(accented)}));

  // Past Excel's own limit of 32,767 characters (the writer refuses it, other tools do not).
  const std::string long_text = std::string(39999, 'x') + "\u00e9";
  const auto p = path("long.xlsx");
  // The same 40,000 characters go through the string table and through an inline string, as the
  // two travel by different parts and either could have a length limit of its own.
  write_package(p, {{"S", "sheet1.xml"}},
                {{"xl/sharedStrings.xml", "<sst><si><t>" + long_text + "</t></si></sst>"},
                 {"xl/worksheets/sheet1.xml", sheet_xml("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>" +
                                                         long_text + "</t></is></c></row>")}});
  EXPECT_EQ(read_both_ways(p).rows.at(0), (std::vector<Cell>{Cell::text(long_text), Cell::text(long_text)}));
}

TEST_F(XlsxReader, HundredThousandRows) {
  std::vector<WbRow> rows = {{"Audit #:", "Ref", "Vendor", "Amount"}};
  // The header is row 0, so the row for i is at index i. Each seventh amount is left blank, which
  // is why row 7 ends in two empty cells, the amount and the padding up to the header's four
  // columns. Row 100000 keeps its amount, as 100000 leaves 5 when divided by 7.
  for (int i = 1; i <= 100000; ++i) rows.push_back({i, "Vendor " + std::to_string(i % 100), i % 7 == 0 ? WbRow::value_type() : (i + 0.25)});
  const Sheet sheet = write_and_read({{"Big", rows}}, {.inline_strings = true});
  ASSERT_EQ(sheet.rows.size(), 100001u);
  EXPECT_EQ(sheet.width, 4u);
  EXPECT_EQ(sheet.rows[100000], (std::vector<Cell>{I(100000), T("Vendor 0"), F(100000.25), E}));
  EXPECT_EQ(sheet.rows[7], (std::vector<Cell>{I(7), T("Vendor 7"), E, E}));
}

// Each wrong file gets a message that tells the user what it is, so the texts are compared whole.
// The checks run from the outside in: the path, the size, the kind of file, then the names of the
// parts. The binary workbook is recognised by its part xl/workbook.bin, whose content here is just
// filler.
TEST_F(XlsxReader, FilesThatAreNoWorkbook) {
  const auto missing = path("missing.xlsx");
  EXPECT_EQ(error_of(missing), "Cannot open the workbook file: No such file or directory");
  EXPECT_EQ(error_of(tmp()), "Cannot open the workbook: it is a folder, not a file");

  const auto empty = path("empty.xlsx");
  qt::write_file(empty, "");
  EXPECT_EQ(error_of(empty), "The workbook file is empty");

  const auto text = path("report.xlsx");
  qt::write_file(text, "Vendor,Amount\nAcme,12.50\n");
  EXPECT_EQ(error_of(text), "The file is not an Excel workbook (.xlsx). Open it in Excel and save it as an Excel Workbook (.xlsx).");

  const auto zip = path("notes.xlsx");
  qt::write_zip(zip, {{"notes.txt", "hello"}, {"word/document.xml", "<w/>"}});
  EXPECT_EQ(error_of(zip), "The file is a zip archive but not an Excel workbook (.xlsx): it holds no workbook part");

  const auto xlsb = path("binary.xlsb");
  qt::write_zip(xlsb, {{"xl/workbook.bin", std::string(64, '\0')}});
  EXPECT_EQ(error_of(xlsb), "The file is a binary Excel workbook (.xlsb), which cannot be read. Save it as an Excel Workbook (.xlsx).");
}

// The first bytes of an OLE compound file, as old workbooks and encrypted ones begin.
std::string ole_file(const std::string& directory_names) {
  // The eight signature bytes and 504 zeros make up the 512 bytes of a compound file's header.
  std::string data("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  data += std::string(504, '\0');
  // Names in a compound file's directory are UTF-16 with the low byte first, so each ASCII letter
  // is followed by a zero byte. A plain search for the ASCII name would not find it.
  for (char c : directory_names) {
    data += c;
    data += '\0';
  }
  data += std::string(4096, '\0');
  return data;
}

// An old workbook and an encrypted new one begin with the same signature and differ here just in
// the directory names, so the message depends on those names and not on the extension.
TEST_F(XlsxReader, OldAndEncryptedWorkbooks) {
  const auto xls = path("old.xls");
  qt::write_file(xls, ole_file("Root Entry Workbook SummaryInformation"));
  EXPECT_EQ(error_of(xls), "The file is an Excel 97-2003 workbook (.xls), which cannot be read. Open it in Excel and save it as an Excel Workbook (.xlsx).");

  const auto encrypted = path("locked.xlsx");
  qt::write_file(encrypted, ole_file("Root Entry EncryptionInfo EncryptedPackage"));
  EXPECT_EQ(error_of(encrypted), "The workbook is encrypted or password-protected. Remove the password in Excel and save it again as an .xlsx workbook.");
}

TEST_F(XlsxReader, TruncatedAndDamagedFiles) {
  const auto good = path("good.xlsx");
  qt::write_workbook(good, std::vector<WbRow>{{"a", 1}, {"b", 2}});
  const std::string bytes = qt::read_file(good);
  // A zip archive's directory is at its end, so each of these cuts loses it. Cutting 10 bytes
  // leaves the closing record, at least 22 bytes long, incomplete; 30 bytes is no more than the
  // fixed part of the first entry's header. The file still starts as a zip does, so it is reported
  // as damaged and not as some other kind of file.
  for (std::size_t cut : {bytes.size() / 2, bytes.size() - 10, std::size_t{30}}) {
    const auto truncated = path("cut.xlsx");
    qt::write_file(truncated, bytes.substr(0, cut));
    EXPECT_EQ(error_of(truncated).rfind("The workbook file is damaged or incomplete and cannot be opened (", 0), 0u) << cut;
  }

  // Damage inside an entry's compressed data is caught when that entry is read.
  std::vector<WbRow> rows;
  // Enough rows that the sheet's compressed data reaches past the 200 bytes changed below.
  for (int i = 0; i < 2000; ++i) rows.push_back({"row " + std::to_string(i), i});
  qt::write_workbook(good, rows);
  std::string damaged = qt::read_file(good);
  const auto at = damaged.find("xl/worksheets/sheet1.xml");
  ASSERT_NE(at, std::string::npos);
  // Starts 200 bytes past the name to leave the entry's own header intact, so the archive still
  // opens. XOR with a non-zero value changes each byte for certain. Whether the inflater or the
  // checksum notices first depends on the data, so the test compares just the common start of the
  // message.
  for (std::size_t k = at + 200; k < at + 400; ++k) damaged[k] = static_cast<char>(damaged[k] ^ 0x5a);
  const auto corrupt = path("corrupt.xlsx");
  qt::write_file(corrupt, damaged);
  EXPECT_EQ(error_of(corrupt).rfind("The workbook file is damaged", 0), 0u) << error_of(corrupt);

  // Parts that are not what they claim to be.
  struct Case {
    std::string sheet;
    std::string message_start;
  };
  // The messages are compared by their start, since what follows comes from the XML parser or
  // repeats the sheet's name. XFE is one column past the last, XFD. The text inf is refused even
  // though common number parsers accept it. The document type is refused as such, so its nested
  // entities are never expanded.
  const Case cases[] = {
      {"<worksheet><sheetData><row>", "The workbook file is damaged: its part 'xl/worksheets/sheet1.xml' is not well-formed XML (line 1: "},
      {sheet_xml("<row><c r=\"A1\" t=\"s\"><v>9</v></c></row>"), "The workbook file is damaged: cell A1 refers to shared string 9 of only 0 in sheet 'S'"},
      {sheet_xml("<row><c r=\"1A\"><v>1</v></c></row>"), "The workbook file is damaged: cell reference '1A' is invalid in sheet 'S'"},
      {sheet_xml("<row><c r=\"XFE1\"><v>1</v></c></row>"), "The workbook file is damaged: cell reference 'XFE1' is invalid"},
      {sheet_xml("<row><c r=\"A1\"><v>12abc</v></c></row>"), "The workbook file is damaged: cell A1 holds an invalid number '12abc'"},
      {sheet_xml("<row><c r=\"B2\"><v>inf</v></c></row>"), "The workbook file is damaged: cell B2 holds an invalid number 'inf'"},
      {sheet_xml("<row><c r=\"A1\" t=\"zz\"><v>1</v></c></row>"), "The workbook file is damaged: cell A1 has an unknown type 'zz'"},
      {"<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;\">]>" + sheet_xml("<row><c r=\"A1\" t=\"inlineStr\"><is><t>&lol2;</t></is></c></row>"),
       "The workbook holds a document type declaration, which workbooks never do"},
  };
  for (const Case& c : cases) {
    const auto p = path("bad.xlsx");
    write_package(p, {{"S", "sheet1.xml"}}, {{"xl/worksheets/sheet1.xml", c.sheet}});
    EXPECT_EQ(error_of(p).rfind(c.message_start, 0), 0u) << error_of(p);
  }

  // The workbook and its relationships are in order but the part they lead to is absent: this is
  // called incomplete, and the message names the part.
  const auto no_sheet_part = path("nopart.xlsx");
  write_package(no_sheet_part, {{"S", "sheet9.xml"}});
  EXPECT_EQ(error_of(no_sheet_part), "The workbook file is incomplete: its part 'xl/worksheets/sheet9.xml' is missing");

  const auto no_sheets = path("nosheets.xlsx");
  write_package(no_sheets, {});
  EXPECT_EQ(error_of(no_sheets), "The workbook has no worksheet");
}

// Readers disagree on which of two entries of one name counts (one took the first,
// paying 12.50, another the last, paying 99,999.99): such an archive is damaged.
TEST_F(XlsxReader, DuplicateEntryNamesAreDamage) {
  const auto good = path("good.xlsx");
  qt::write_workbook(good, std::vector<WbRow>{{"Vendor", "Amount"}, {"Acme", 12.5}});
  const auto parts = qt::read_zip(good);
  std::string sheet;
  for (const auto& [name, content] : parts)
    if (name == "xl/worksheets/sheet1.xml") sheet = content;
  ASSERT_NE(sheet.find("12.5"), std::string::npos);
  // Keeps a sheet that is valid in itself with a different amount, so nothing but the repeated
  // name can give the archive away. The 4 is the length of "12.5"; the assertion above makes sure
  // that there is something to replace.
  std::string forged = sheet;
  forged.replace(forged.find("12.5"), 4, "99999.99");
  const std::pair<std::string, std::string> cases[] = {
      {"xl/worksheets/sheet1.xml", forged},
      {"XL/Worksheets/Sheet1.XML", forged},  // part names ignore letter case
      {"docProps/app.xml", "<Properties/>"},  // a part the reader never opens still makes it ambiguous
  };
  // Each case starts from a fresh copy of the entries, so one duplicate at a time is present. The
  // message names the later entry as it is spelled there, which the differently cased name makes
  // visible.
  for (const auto& [name, content] : cases) {
    auto entries = parts;
    entries.emplace_back(name, content);
    const auto p = path("twice.xlsx");
    qt::write_zip(p, entries);
    EXPECT_EQ(error_of(p), "The workbook file is damaged: it holds more than one part named '" + name + "'");
  }
  // The workbook without a duplicate still reads, so the refusals above come from the added entry
  // alone.
  const Sheet read = read_both_ways(good);
  EXPECT_EQ(read.rows.at(1).at(1), F(12.5));
}

// The limit is on the rectangle that would be filled, not on the cells present. Two cells at
// opposite corners span 1,048,576 by 16,384, over 17 billion cells, and must be refused without
// building them. Row 200000 with two columns is 400,000 cells, well inside the limit, and gives
// the full run of empty rows in between.
TEST_F(XlsxReader, AbsurdDimensionsAreRefused) {
  const auto p = path("wide.xlsx");
  write_package(p, {{"S", "sheet1.xml"}},
                {{"xl/worksheets/sheet1.xml",
                  sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>")}});
  EXPECT_EQ(error_of(p), "The sheet 'S' is too large to read: 1,048,576 rows by 16,384 columns is more than 5,000,000 cells");
  const auto tall = path("tall.xlsx");
  write_package(tall, {{"S", "sheet1.xml"}},
                {{"xl/worksheets/sheet1.xml",
                  sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"200000\"><c r=\"B200000\"><v>2</v></c></row>")}});
  const Sheet tall_sheet = read_both_ways(tall);
  ASSERT_EQ(tall_sheet.rows.size(), 200000u);
  EXPECT_EQ(tall_sheet.rows[199999], (std::vector<Cell>{E, I(2)}));

  // Styled but empty cells far away do not widen the table.
  const auto styled = path("styled.xlsx");
  write_package(styled, {{"S", "sheet1.xml"}},
                {{"xl/worksheets/sheet1.xml",
                  sheet_xml("<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFD1\" s=\"3\"/></row><row r=\"1048576\"><c r=\"A1048576\" s=\"1\"/></row>")}});
  const Sheet sheet = read_both_ways(styled);
  EXPECT_EQ(sheet.width, 1u);
  EXPECT_EQ(sheet.rows.size(), 1u);
}

TEST_F(XlsxReader, CompressedBombsAreStopped) {
  // Honest sizes: refused from the archive's directory, before anything is inflated.
  const auto bomb = path("bomb.xlsx");
  // Adds the sheet to a package written without one, as the given number of MiB of spaces between
  // the tags. The content is written piece by piece, so the script needs little memory, and the
  // lowest compression level keeps it quick; spaces shrink to almost nothing anyway.
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
      "    with z.open('xl/worksheets/sheet1.xml', 'w') as f:\n"
      "        f.write(b'<worksheet><sheetData>')\n"
      "        chunk = b' ' * (1 << 20)\n"
      "        for _ in range(int(sys.argv[2])):\n"
      "            f.write(chunk)\n"
      "        f.write(b'</sheetData></worksheet>')\n";
  qt::write_file(path("bomb.py"), script);
  write_package(bomb, {{"S", "sheet1.xml"}});
  // 600 MiB is past the default limit of 512. The script's exit status is asserted first, because
  // a script that failed would leave a workbook without its sheet and a misleading error.
  ASSERT_EQ(qt::run_command(std::string(qt::kPython) + " '" + path("bomb.py").string() + "' '" + bomb.string() + "' 600").status, 0);
  EXPECT_EQ(error_of(bomb), "The workbook is too large to read: its contents unpack to more than 512 MiB");

  // Sizes that lie: the count of inflated bytes stops it.
  const auto liar = path("liar.xlsx");
  write_package(liar, {{"S", "sheet1.xml"}});
  ASSERT_EQ(qt::run_command(std::string(qt::kPython) + " '" + path("bomb.py").string() + "' '" + liar.string() + "' 8").status, 0);
  // Overwrites the uncompressed size in both places where a zip keeps it: at byte 22 of an entry's
  // local header and at byte 24 of its directory record. Of the entries here just the large sheet
  // passes 1,000,000 bytes, so the others keep their true sizes. The directory then claims 1000
  // bytes for 8 MiB.
  const std::string patch =
      "import sys, struct\n"
      "data = bytearray(open(sys.argv[1], 'rb').read())\n"
      "for sig, off in ((b'PK\\x03\\x04', 22), (b'PK\\x01\\x02', 24)):\n"
      "    i = data.find(sig)\n"
      "    while i >= 0:\n"
      "        if struct.unpack_from('<I', data, i + off)[0] > 1000000:\n"
      "            struct.pack_into('<I', data, i + off, 1000)\n"
      "        i = data.find(sig, i + 4)\n"
      "open(sys.argv[1], 'wb').write(data)\n";
  qt::write_file(path("patch.py"), patch);
  ASSERT_EQ(qt::run_command(std::string(qt::kPython) + " '" + path("patch.py").string() + "' '" + liar.string() + "'").status, 0);
  // The limit of 4 MiB is above the claimed size and below the real one, so a refusal can come
  // only from counting the bytes as they are inflated.
  const std::string message = error_of(liar, {.max_inflated_bytes = 4 << 20, .max_cells = 5'000'000});
  EXPECT_EQ(message, "The workbook is too large to read: its contents unpack to more than 4 MiB");
}

TEST_F(XlsxReader, ListsThatWouldOutgrowTheirBytesAreRefused) {
  // Five bytes of XML per empty string would cost far more in memory: the count is bounded.
  // (Small limits here; the defaults are 5,000,000 strings and 200 MiB held.)
  EXPECT_EQ(ReadLimits{}.max_shared_strings, 5'000'000u);
  EXPECT_EQ(ReadLimits{}.max_held_bytes, 200ull << 20);
  std::string table = "<sst>";
  // One string more than the limit of 1000 given below. The sheet has no cells, so it is the
  // table's own length that is refused, and the same file reads under the default limits.
  for (int i = 0; i < 1001; ++i) table += "<si/>";
  table += "</sst>";
  const auto p = path("strings.xlsx");
  write_package(p, {{"S", "sheet1.xml"}}, {{"xl/sharedStrings.xml", table}, {"xl/worksheets/sheet1.xml", sheet_xml("")}});
  EXPECT_EQ(error_of(p, {.max_shared_strings = 1000}), "The workbook is too large to read: it holds more than 1000 shared strings");
  EXPECT_EQ(error_of(p), "");
}

// What the reader holds is counted as it really is, against one budget: a tiny workbook
// can expand a thousandfold in memory.
TEST_F(XlsxReader, EverythingHeldCountsAgainstOneBudget) {
  const std::string too_large = "The workbook is too large to read: its cells and their text take more than 2 MiB of memory";
  const ReadLimits two_mib{.max_held_bytes = 2ull << 20};
  // Builds rows numbered from 1 with the same cells in each. The cells carry no reference, so they
  // fill the row from column A.
  auto rows_of = [](int rows, const std::string& cells) {
    std::string xml;
    for (int r = 1; r <= rows; ++r) xml += "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>";
    return xml;
  };
  struct Case {
    std::string what;
    std::string shared;  // the one shared string
    std::string rows;
    bool refused;
  };
  const std::string long_text(30000, 'x');
  // The cases come mostly in pairs, on either side of 2 MiB (2,097,152 bytes). 100 copies of
  // 30,000 bytes are 3,000,000, ten are 300,000. 60,000 cells of 40 bytes are 2,400,000, 15,000
  // are 600,000. ZZ is column 702, so 201 rows become 141,102 cells although just 201 hold a
  // value.
  const std::vector<Case> cases = {
      // 100 uses of 30,000 bytes: each cell holds its own copy.
      {"one long string used by many cells", long_text, rows_of(100, "<c t=\"s\"><v>0</v></c>"), true},
      {"the same string used by a few cells", long_text, rows_of(10, "<c t=\"s\"><v>0</v></c>"), false},
      // 60,000 number cells hold no text at all, but 40 bytes each and more.
      {"small numbers in many cells", "", rows_of(20000, "<c><v>1</v></c><c><v>2</v></c><c><v>3</v></c>"), true},
      {"small numbers in fewer cells", "", rows_of(5000, "<c><v>1</v></c><c><v>2</v></c><c><v>3</v></c>"), false},
      // Padding counts: one cell far out makes every row that wide.
      {"a wide, sparse table", "", rows_of(200, "<c><v>1</v></c>") + "<row r=\"201\"><c r=\"ZZ201\"><v>1</v></c></row>",
       true},
      // The table itself is held, used or not.
      {"an unused string table", std::string(3u << 20, 's'), "", true},
  };
  for (const Case& c : cases) {
    const auto p = path("held.xlsx");
    write_package(p, {{"S", "sheet1.xml"}},
                  {{"xl/sharedStrings.xml", "<sst><si><t>" + c.shared + "</t></si></sst>"},
                   {"xl/worksheets/sheet1.xml", sheet_xml(c.rows)}});
    // Each file is also read with the default limits, which shows that the small budget is the
    // sole reason for a refusal and that the file has no other fault.
    EXPECT_EQ(error_of(p, two_mib), c.refused ? too_large : "") << c.what;
    EXPECT_EQ(error_of(p), "") << c.what;
  }
}

// The reader's answer as text: every cell with its kind, or the error.
std::string outcome(const std::filesystem::path& p, const ReadLimits& limits) {
  try {
    const Sheet sheet = read_first_sheet(p, limits);
    std::string out = sheet.name + " " + std::to_string(sheet.width) + "\n";
    for (const auto& row : sheet.rows) {
      // The number before the colon is the position of the kind in the cell's variant: 0 empty, 1
      // integer, 2 floating, 3 text, 4 flag, 5 date. Without it the number 2 and the text "2"
      // would look the same, and a route that changed a cell's kind would go unnoticed.
      for (const Cell& cell : row) out += std::to_string(cell.value().index()) + ":" + text_form(cell) + "|";
      out += "\n";
    }
    return out;
  } catch (const XlsxError& e) {
    return std::string("error: ") + e.what();
  }
}

// The three ways of reading a sheet (plain cells whole, every element as an event, and
// expat alone) must give one answer: the same cells or the same error.
std::string read_three_ways(const std::filesystem::path& p, const ReadLimits& limits = {}) {
  // Read before either switch below exists, so this is the reader's normal route and the answer
  // the other two are held to.
  const std::string whole = outcome(p, limits);
  {
    // The switch works for as long as the object lives. Each has a block of its own so that the
    // first is gone before the second route is tried; in one block the two would overlap.
    const testing::ElementEventsOnly elements;
    EXPECT_EQ(outcome(p, limits), whole) << "element by element";
  }
  {
    const ExpatOnly expat;
    EXPECT_EQ(outcome(p, limits), whole) << "by expat";
  }
  return whole;
}

// Table and styles shared by the sheets below. String indexes 0 to 2 are valid and 3 is the first
// that is not; style 1 is the built-in date format 14, so s="1" turns a number into a date.
const std::string kSharedThree = "<sst><si><t>zero</t></si><si><t>one</t></si><si><t>two</t></si></sst>";
const std::string kDateStyle =
    "<styleSheet><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";

// Sheets that test every way a cell can be written, and the faults a sheet can hold.
struct TrickySheet {
  std::string what;
  std::string sheet;           // the worksheet part
  std::string expected;        // a part of the answer that must be in it ("" for none)
  // The last two fields have defaults, so a case names them just when it needs other limits or
  // another table. Their order matters to the list below, which fills the fields by position: a
  // case with its own table passes {} for the limits to get past them.
  ReadLimits limits = {};
  std::string shared = kSharedThree;  // the string table part
};

// The sheets that read come first, then those that must fail. The expected texts use the form that
// outcome() writes. A case added here is run by both the plain and the indented test, so its
// markup has to mean the same when white space is put between its tags.
std::vector<TrickySheet> tricky_sheets() {
  // 70,002 bytes, ending in a two-byte character. It is also longer than the 60,000 bytes of the
  // last case's budget, so that one string is enough to exceed it.
  const std::string long_text = std::string(70000, 'y') + "\xc3\xa9";
  // Seven cells that refer to strings 0 to 6 in turn. Their table has six outer items and one <si>
  // nested in a phonetic run, which counts as an item of its own. That gives the expected answer
  // its two extra empty cells before the final z.
  std::string seven_strings;
  for (int i = 0; i < 7; ++i) seven_strings += "<c t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  // A reference wins over the enclosing row, so B5 written in row 4 lands in row 5; a row or cell
  // without one continues from the last, so row 3 followed by an unnumbered row means row 4 again.
  // The truncated sheet's 150 bytes end on the < of </c>. A1 and C2 span 2 by 3, which is 6 cells
  // against a limit of 5. The limit of 60,000 bytes prints as 0 MiB because the message rounds
  // down.
  return {
      {"entities and character references",
       sheet_xml("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Smith &amp; Sons &lt;&#65;&#x42;&gt; &quot;&apos;</t></is></c>"
                 "<c r=\"B1\" t=\"str\"><v>&#x1F600;&#233;</v></c><c r=\"C1\"><v>&#49;2</v></c></row>"),
       "3:Smith & Sons <AB> \"'|3:\xf0\x9f\x98\x80\xc3\xa9|1:12|"},
      {"CDATA", sheet_xml("<row><c t=\"inlineStr\"><is><t><![CDATA[a<b>&c]]></t></is></c><c><v>1</v></c></row>"),
       "3:a<b>&c|1:1|"},
      {"prefixed elements",
       "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><x:sheetData>"
       "<x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>1</x:v></x:c><c r=\"B1\"><v>2</v></c></x:row></x:sheetData></x:worksheet>",
       "3:one|1:2|"},
      {"prefixed attributes and declarations",
       sheet_xml("<row x14ac:dyDescent=\"0.25\" r=\"2\"><c xmlns:r=\"urn:x\" r=\"B2\"><v>1</v></c>"
                 "<c y:r=\"C2\" xmlns:y=\"urn:y\" y:t=\"b\"><v>1</v></c></row>"),
       "0:nan|0:nan|0:nan|\n0:nan|1:1|4:True|"},
      {"attributes in any order, either quote, white space in tags",
       sheet_xml("<row  r = '1'\n spans=\"1:3\" ><c s='0' t = \"s\"  r=\"B1\" ><v>2</v></c ><c\tt=\"n\"\nr=\"C1\"><v >5</v ></c></row >"),
       "0:nan|3:two|1:5|"},
      {"self-closing and empty cells",
       sheet_xml("<row r=\"2\"/><row r=\"3\"><c r=\"A3\"/><c r=\"B3\"></c><c r=\"C3\"><v/></c><c r=\"D3\" t=\"s\"></c>"
                 "<c r=\"E3\" t=\"b\"><v></v></c><c r=\"F3\" t=\"inlineStr\"><is><t/></is></c><c r=\"G3\"><v>4</v></c></row>"),
       "0:nan|0:nan|0:nan|0:nan|0:nan|0:nan|1:4|"},
      {"missing references",
       sheet_xml("<row><c><v>1</v></c><c t=\"inlineStr\"><is><t>x</t></is></c><c r=\"E1\"><v>2</v></c><c><v>3</v></c></row>"
                 "<row><c><v>4</v></c></row><c><v>5</v></c>"),
       "1:1|3:x|0:nan|0:nan|1:2|1:3|\n1:4|1:5|0:nan|"},
      {"rich text runs and phonetic runs",
       sheet_xml("<row><c t=\"inlineStr\"><is><r><t>Ka</t></r><r><rPr><b/></rPr><t>nji</t></r><rPh sb=\"0\" eb=\"1\">"
                 "<t>KANA</t></rPh></is></c></row>"),
       "3:Kanji|"},
      {"xml:space and escapes",
       sheet_xml("<row><c t=\"inlineStr\"><is><t xml:space=\"preserve\">  padded  </t></is></c>"
                 "<c t=\"inlineStr\"><is><t xml:space='preserve' >_x0009_tab_x005F_x0041_</t></is></c></row>"),
       "3:  padded  |3:\ttab_x0041_|"},
      {"formulas with and without cached values",
       sheet_xml("<row><c r=\"A1\"><f>1+1</f><v>2</v></c><c r=\"B1\" t=\"str\"><f>\"a\"</f><v>a</v></c><c r=\"C1\"><f>X</f></c>"
                 "<c r=\"D1\" t=\"b\"><f>TRUE()</f><v>1</v></c></row>"),
       "1:2|3:a|0:nan|4:True|"},
      {"errors, flags, dates and date styles",
       sheet_xml("<row><c t=\"e\"><v>#DIV/0!</v></c><c t=\"b\"><v>0</v></c><c t=\"b\"><v>true</v></c><c t=\"d\"><v>2025-02-03</v></c>"
                 "<c t=\"d\"><v>not a date</v></c><c s=\"1\"><v>45000.5</v></c><c s=\"1\"><v>-1</v></c></row>"),
       "0:nan|4:False|4:True|5:2025-02-03 00:00:00|3:not a date|5:2023-03-15 12:00:00|5:1899-12-29 00:00:00|"},
      {"number forms",
       sheet_xml("<row><c><v> 7 </v></c><c><v>+3</v></c><c><v>1E+20</v></c><c><v>-0.5</v></c><c><v>99999999999999999999</v></c>"
                 "<c><v>\n12\t</v></c></row>"),
       "1:7|1:3|2:1e+20|2:-0.5|2:1e+20|1:12|"},
      {"white space between the tags",
       sheet_xml("\n<row r=\"1\">\n  <c r=\"A1\">\n    <v>1</v>\n  </c>\n  <c r=\"B1\" t=\"inlineStr\"> <is> <t>x</t> </is> </c>\n</row>\n"),
       "1:1|3:x|"},
      {"text other than ASCII", sheet_xml("<row><c t=\"inlineStr\"><is><t>Ferme L\xc3\xa9vesque \xe2\x80\x93 \xf0\x9f\x8c\xb2 a]b</t></is></c></row>"),
       "3:Ferme L\xc3\xa9vesque \xe2\x80\x93 \xf0\x9f\x8c\xb2 a]b|"},
      {"cells outside sheetData",
       "<worksheet><c r=\"A1\"><v>9</v></c><sheetData><row><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c></row></sheetData>"
       "</worksheet>",
       "S 2\n1:1|1:2|\n"},
      {"rows and cells out of order",
       sheet_xml("<row r=\"5\"><c r=\"C5\"><v>5</v></c><c r=\"A5\"><v>4</v></c></row><row r=\"2\"><c r=\"B2\"><v>2</v></c></row>"
                 "<row><c><v>3</v></c></row>"),
       "S 3\n0:nan|0:nan|0:nan|\n0:nan|1:2|0:nan|\n1:3|0:nan|0:nan|\n0:nan|0:nan|0:nan|\n1:4|0:nan|1:5|\n"},
      {"an empty cell and a value at one reference",
       sheet_xml("<row><c r=\"A1\" s=\"1\"/><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></c><c r=\"B1\" t=\"s\"/></row>"),
       "S 2\n1:1|1:2|\n"},
      {"very long text", sheet_xml("<row><c t=\"inlineStr\"><is><t>" + long_text + "</t></is></c><c t=\"str\"><v>" + long_text +
                                   "</v></c></row>"),
       "3:" + long_text + "|3:" + long_text + "|"},
      {"carriage returns", sheet_xml("<row><c t=\"inlineStr\"><is><t>a\r\nb</t></is></c><c><v>1\r</v></c></row>"), "3:a\nb|1:1|"},
      {"string table items in every form", sheet_xml("<row>" + seven_strings + "</row>"),
       "3:zero|3:one|3: t&wO |0:nan|0:nan|0:nan|3:z|", {},
       "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r></si><si><t xml:space=\"preserve\"> t&amp;w&#x4F; </t></si>"
       "<si><t/></si><si><rPh><si><t>x</t></si></rPh><t>y</t></si><si> <t>z</t></si></sst>"},
      // Errors: the same message whichever way the cells come.
      {"a truncated sheet", sheet_xml("<row><c r=\"A1\"><v>1</v></c>").substr(0, 150), "error: The workbook file is damaged"},
      {"tags that do not match", sheet_xml("<row><c r=\"A1\"><v>1</c></v></row>"), "error: The workbook file is damaged"},
      {"an attribute given twice", sheet_xml("<row><c r=\"A1\" r=\"B1\"><v>1</v></c></row>"), "error: The workbook file is damaged"},
      {"an unknown entity", sheet_xml("<row><c r=\"A1\" t=\"str\"><v>&nbsp;</v></c></row>"), "error: The workbook file is damaged"},
      {"a character reference to no character", sheet_xml("<row><c r=\"A1\" t=\"str\"><v>&#0;</v></c></row>"),
       "error: The workbook file is damaged"},
      {"a bad reference", sheet_xml("<row><c r=\"A0\"><v>1</v></c></row>"), "error: The workbook file is damaged: cell reference 'A0'"},
      {"a bad row number", sheet_xml("<row r=\"0\"><c><v>1</v></c></row>"), "error: The workbook file is damaged: row number '0'"},
      // Two values for one place: whichever a reader kept, a payment would be lost.
      {"a row given twice",
       sheet_xml("<row r=\"4\"><c r=\"A4\"><v>1250</v></c></row><row r=\"4\"><c r=\"B4\"><v>99</v></c></row>"),
       "error: The workbook file is damaged: row 4 is given twice in sheet 'S'"},
      {"a row given twice, counted on", sheet_xml("<row r=\"4\"/><row r=\"3\"/><row><c><v>1</v></c></row>"),
       "error: The workbook file is damaged: row 4 is given twice in sheet 'S'"},
      {"a row given twice, out of order", sheet_xml("<row r=\"9\"/><row r=\"7\"/><row r=\"8\"/><row r=\"7\"/>"),
       "error: The workbook file is damaged: row 7 is given twice in sheet 'S'"},
      {"a cell given twice", sheet_xml("<row r=\"4\"><c r=\"A4\"><v>1</v></c><c r=\"A4\" t=\"s\"><v>1</v></c></row>"),
       "error: The workbook file is damaged: cell A4 is given twice in sheet 'S'"},
      {"a cell given twice from another row",
       sheet_xml("<row r=\"4\"><c r=\"B5\"><v>1</v></c></row><row r=\"5\"><c r=\"B5\"><v>2</v></c></row>"),
       "error: The workbook file is damaged: cell B5 is given twice in sheet 'S'"},
      {"a cell given twice, counted on", sheet_xml("<row><c r=\"B1\"><v>1</v></c><c r=\"A1\"><v>2</v></c><c><v>3</v></c></row>"),
       "error: The workbook file is damaged: cell B1 is given twice in sheet 'S'"},
      {"an unknown type", sheet_xml("<row><c r=\"B2\" t=\"x\"><v>1</v></c></row>"), "has an unknown type 'x'"},
      {"an invalid number", sheet_xml("<row><c r=\"B2\"><v>1,5</v></c></row>"), "holds an invalid number '1,5'"},
      {"a shared string past the table", sheet_xml("<row><c r=\"B2\" t=\"s\"><v>3</v></c></row>"), "refers to shared string 3 of only 3"},
      {"an empty shared string index", sheet_xml("<row><c r=\"B2\" t=\"s\"><v/></c></row>"), "cell B2 names no shared string ('')"},
      {"an invalid flag", sheet_xml("<row><c r=\"B2\" t=\"b\"><v>2</v></c></row>"), "holds an invalid flag '2'"},
      {"a bad cell before malformed text", sheet_xml("<row><c r=\"A0\"><v>1\x01</v></c></row>"), "cell reference 'A0'"},
      {"more cells than allowed", sheet_xml("<row><c r=\"A1\"><v>1</v></c><c r=\"C2\"><v>1</v></c></row>"),
       "error: The sheet 'S' is too large to read: 2 rows by 3 columns is more than 5 cells", {.max_cells = 5}},
      {"more held than allowed", sheet_xml("<row><c t=\"inlineStr\"><is><t>" + long_text + "</t></is></c></row>"),
       "error: The workbook is too large to read: its cells and their text take more than 0 MiB of memory",
       {.max_held_bytes = 60000}},
  };
}

// First asks for one answer from all three routes, then for the right one: agreement alone would
// also be met if they shared a mistake. The answer is shortened in the failure message because one
// case holds strings of 70,000 characters.
TEST_F(XlsxReader, CellsReadAlikeWholeByElementAndByExpat) {
  for (const TrickySheet& c : tricky_sheets()) {
    const auto p = path("cells.xlsx");
    write_package(p, {{"S", "sheet1.xml"}},
                  {{"xl/sharedStrings.xml", c.shared}, {"xl/styles.xml", kDateStyle}, {"xl/worksheets/sheet1.xml", c.sheet}});
    const std::string answer = read_three_ways(p, c.limits);
    EXPECT_NE(answer.find(c.expected), std::string::npos) << c.what << "\n" << answer.substr(0, 300);
  }
}

// A large sheet reaches the reader in many chunks, which cut through every kind of cell.
TEST_F(XlsxReader, LargeMixedSheetReadsAlikeAcrossChunks) {
  std::string data;
  for (int r = 1; r <= 20000; ++r) {
    const std::string n = std::to_string(r);
    data += r % 5 == 0 ? "<row>" : "<row r=\"" + n + "\" spans=\"1:9\">";
    data += "<c r=\"A" + n + "\"><v>" + n + "</v></c>";
    data += "<c r='B" + n + "' t='inlineStr'><is><t>Name &amp; " + n + "</t></is></c>";
    data += "<c t=\"s\" r=\"C" + n + "\"><v>" + std::to_string(r % 3) + "</v></c>";
    data += "<c r=\"D" + n + "\" s=\"1\"><v>4500" + std::to_string(r % 10) + ".5</v></c>";
    data += "<c r=\"E" + n + "\"><f>A1</f><v>" + n + ".25</v></c>";
    data += "<c r=\"F" + n + "\" t=\"inlineStr\"><is><r><t>x</t></r><r><t>" + n + "</t></r></is></c>";
    data += r % 7 == 0 ? "<c r=\"G" + n + "\"/>" : "<c r=\"G" + n + "\"><v/></c>";
    data += "<c t=\"b\"><v>" + std::to_string(r % 2) + "</v></c>";
    data += "<c r=\"I" + n + "\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> " + std::string(r % 300, 'z') + " </t></is></c>";
    data += "</row>";
  }
  const auto p = path("mixed.xlsx");
  write_package(p, {{"S", "sheet1.xml"}},
                {{"xl/sharedStrings.xml", kSharedThree}, {"xl/styles.xml", kDateStyle}, {"xl/worksheets/sheet1.xml", sheet_xml(data)}});
  // Taken before the first read and compared after the last. The test looks at the difference, as
  // earlier tests may already have raised the counter.
  const std::uint64_t rereads = testing::expat_rereads();
  const std::string answer = read_three_ways(p);
  // Checks the last row, which is right only if the counting held through all 20,000. For 20000:
  // string 20000 % 3 = 2 is "two", the date serial is 45000.5, 20000 % 7 = 1 gives an empty <v/>,
  // the flag is 0, and the text has 20000 % 300 = 200 times z.
  EXPECT_NE(answer.find("\n1:20000|3:Name & 20000|3:two|5:2023-03-15 12:00:00|2:20000.25|3:x20000|0:nan|4:False|3: " +
                        std::string(20000 % 300, 'z') + " |\n"),
            std::string::npos);
  // Indented, the chunks also cut through the white space between the tags.
  const qt::Indentation style{"\r\n", "\t"};
  write_package(p, {{"S", "sheet1.xml"}},
                {{"xl/sharedStrings.xml", qt::indented(kSharedThree, style)},
                 {"xl/styles.xml", qt::indented(kDateStyle, style)},
                 {"xl/worksheets/sheet1.xml", qt::indented(sheet_xml(data), style)}});
  EXPECT_EQ(read_three_ways(p), answer);
  EXPECT_EQ(testing::expat_rereads(), rereads);  // both copies stayed on the quick scanner
}

// Indentation between the tags, as LibreOffice and Gnumeric write it and with every kind of
// line end, reads as the plain form does on every path; it never sends a part to expat
// that the plain form did not send, and a fault stays the same fault.
TEST_F(XlsxReader, IndentedSheetsReadAsTheirPlainForm) {
  const std::vector<qt::Indentation> styles = {{"\n", "  "}, {"\r\n", "\t"}, {"\r", " "}, {"\n\r\n \t\r", ""}};
  for (const TrickySheet& c : tricky_sheets()) {
    const auto p = path("cells.xlsx");
    write_package(p, {{"S", "sheet1.xml"}},
                  {{"xl/sharedStrings.xml", c.shared}, {"xl/styles.xml", kDateStyle}, {"xl/worksheets/sheet1.xml", c.sheet}});
    // Counts how often the plain form is sent to expat, which for some cases is not zero:
    // comments, CDATA or malformed text are not taken by the quick scanner. The indented form has
    // to match that count exactly, so indentation may not cost a part its quick route.
    std::uint64_t before = testing::expat_rereads();
    const std::string plain = read_three_ways(p, c.limits);
    const std::uint64_t plain_rereads = testing::expat_rereads() - before;
    for (const qt::Indentation& style : styles) {
      // Names the style by the length of its line end, as the white space itself would not be
      // readable in the output.
      SCOPED_TRACE(c.what + " indented with " + std::to_string(style.line_end.size()) + " line-end bytes");
      write_package(p, {{"S", "sheet1.xml"}},
                    {{"xl/sharedStrings.xml", qt::indented(c.shared, style)},
                     {"xl/styles.xml", qt::indented(kDateStyle, style)},
                     {"xl/worksheets/sheet1.xml", qt::indented(c.sheet, style)}});
      before = testing::expat_rereads();
      const std::string answer = read_three_ways(p, c.limits);
      EXPECT_EQ(testing::expat_rereads() - before, plain_rereads);
      // A message about malformed XML gives the line of the fault, and added line ends move it.
      // For errors the fixed part of the message is therefore looked for, whereas cells must match
      // to the last character.
      if (plain.starts_with("error: ")) {
        EXPECT_NE(answer.find(c.expected), std::string::npos) << answer.substr(0, 300);
      } else {
        EXPECT_EQ(answer, plain);
      }
    }
  }
}

// How a part's cells and string items reached their handler: whole, or element by element.
class Tally final : public XmlHandler, public PlainSink {
 public:
  // strings_open is set once, before parsing, and tells the scanner that it may hand over <si>
  // items whole. It is off for a worksheet, where cells are the matter of interest.
  explicit Tally(bool strings) { strings_open = strings; }
  // cells_open follows <sheetData>, since cells may be handed over whole just inside it; without
  // the switch each cell would come as elements. A <c> or <si> that does arrive here is one that
  // was not handed over whole, so a cell is counted on one side or the other.
  void start_element(std::string_view name, XmlAttributes) override {
    if (name == "sheetData") cells_open = true;
    if (name == "c") ++element_cells;
    if (name == "si") ++element_items;
  }
  void end_element(std::string_view name) override {
    if (name == "sheetData") cells_open = false;
  }
  void characters(std::string_view) override {}
  void cell(const PlainCell&) override { ++whole_cells; }
  void string_item(std::string_view) override { ++whole_items; }
  int element_cells = 0, element_items = 0, whole_cells = 0, whole_items = 0;
};

// The same object is passed twice, as the handler of element events and as the sink for whole
// cells and strings, so both counts end up in one place. It does not go through the reader, so no
// cell is interpreted or placed.
Tally tally(const std::filesystem::path& p, const std::string& part, bool strings) {
  const ZipArchive archive(p);
  InflateBudget budget(1u << 30);
  Tally t(strings);
  parse_part(archive, part, budget, t, &t);
  return t;
}

// A real workbook with every part indented stays on the quick path: no part is declined and
// every cell and string item goes to its handler whole, as in the copy without indentation.
TEST_F(XlsxReader, IndentedWorkbooksStayOnTheQuickPath) {
  std::vector<WbRow> rows = {{"Audit #:", "Ref", "Vendor", "Date", "Amount"}};
  // The & in each vendor makes the scanner decode an entity within a whole cell. Days stay at 28
  // or below, so each month is valid. Four filled cells in each of 300 rows give at least 1200,
  // and there are 31 different strings: 5 headings, 6 audit lines and 20 vendors.
  for (int i = 1; i <= 300; ++i) {
    rows.push_back({i % 50 == 1 ? WbRow::value_type("Audit #: " + std::to_string(i)) : WbRow::value_type(), 1000 + i,
                    "Vendor " + std::to_string(i % 20) + " & Sons", WbDate{2025, 1 + i % 12, 1 + i % 28}, i * 1.25});
  }
  const auto plain = path("plain.xlsx");
  qt::write_workbook(plain, {{"Payments", rows}});
  const Sheet expected = read_both_ways(plain);
  const Tally plain_cells = tally(plain, "xl/worksheets/sheet1.xml", false);
  const Tally plain_items = tally(plain, "xl/sharedStrings.xml", true);
  // Minimums that keep the comparisons below from passing on nothing: if no cell of the plain copy
  // were handed over whole, equal counts of zero would prove nothing.
  ASSERT_GT(plain_cells.whole_cells, 1000);
  ASSERT_GT(plain_items.whole_items, 20);
  for (const qt::Indentation& style : {qt::Indentation{"\n", "  "}, qt::Indentation{"\r\n", "\t"}}) {
    const auto p = path("indented.xlsx");
    qt::write_indented_workbook(plain, p, style);
    // Makes sure that the copy really differs, so the rest is not run on an unchanged file.
    ASSERT_NE(qt::read_file(p), qt::read_file(plain));
    const std::uint64_t before = testing::expat_rereads();
    EXPECT_EQ(read_both_ways(p).rows, expected.rows);
    EXPECT_EQ(testing::expat_rereads(), before);
    const Tally cells = tally(p, "xl/worksheets/sheet1.xml", false);
    // Both halves are needed. Equal whole counts show that no cell was lost or doubled, and the
    // zero shows that none came element by element.
    EXPECT_EQ(cells.whole_cells, plain_cells.whole_cells);
    EXPECT_EQ(cells.element_cells, 0);
    const Tally items = tally(p, "xl/sharedStrings.xml", true);
    EXPECT_EQ(items.whole_items, plain_items.whole_items);
    EXPECT_EQ(items.element_items, 0);
  }
}

TEST_F(XlsxReader, EncryptedZipEntries) {
  // A zip whose entries use traditional zip encryption is refused as encrypted.
  const auto p = path("zipcrypto.xlsx");
  write_package(p, {{"S", "sheet1.xml"}}, {{"xl/worksheets/sheet1.xml", sheet_xml("")}});
  // Sets bit 0 of the flags in each local header (byte 6) and directory record (byte 8), the zip
  // format's mark for an encrypted entry, and keeps the other bits. The data itself stays as it
  // was, so the refusal has to come from the flag and not from a failed attempt to inflate.
  const std::string patch =
      "import sys, struct\n"
      "data = bytearray(open(sys.argv[1], 'rb').read())\n"
      "for sig, off in ((b'PK\\x03\\x04', 6), (b'PK\\x01\\x02', 8)):\n"
      "    i = data.find(sig)\n"
      "    while i >= 0:\n"
      "        struct.pack_into('<H', data, i + off, struct.unpack_from('<H', data, i + off)[0] | 1)\n"
      "        i = data.find(sig, i + 4)\n"
      "open(sys.argv[1], 'wb').write(data)\n";
  qt::write_file(path("crypt.py"), patch);
  ASSERT_EQ(qt::run_command(std::string(qt::kPython) + " '" + path("crypt.py").string() + "' '" + p.string() + "'").status, 0);
  EXPECT_EQ(error_of(p), "The workbook is encrypted or password-protected. Remove the password in Excel and save it again as an .xlsx workbook.");
}

// Columns count from 0 and rows from 1, so A1 is (0, 1). Letters are digits in base 26 without a
// zero: AB is 1 * 26 + 2 = 28, column 27, and XFD is 24 * 676 + 6 * 26 + 4 = 16384, column 16383.
// Small letters and leading zeros in the row are accepted; signs, spaces, $ and trailing text are
// not. The two overlong references would overflow 32 bits if the limits were checked too late.
TEST(XlsxCellReference, ColumnsAndRowsWithinASheet) {
  struct Case {
    std::string ref;
    bool valid;
    std::uint32_t column, row;
  };
  const std::vector<Case> cases = {
      {"A1", true, 0, 1},      {"b12", true, 1, 12},    {"XFD1048576", true, 16383, 1048576}, {"A01", true, 0, 1},
      {"AB7", true, 27, 7},    {"A0", false, 0, 0},     {"A", false, 0, 0},                    {"1", false, 0, 0},
      {"", false, 0, 0},       {"XFE1", false, 0, 0},   {"A1048577", false, 0, 0},             {"A+1", false, 0, 0},
      {"A-1", false, 0, 0},    {"A1x", false, 0, 0},    {"AAAAA1", false, 0, 0},               {"A99999999999", false, 0, 0},
      {"A 1", false, 0, 0},    {"$A$1", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts from 99, which no valid case expects, so a parser that returned true without setting
    // both results would be caught. For a refused reference the test makes no claim about what the
    // two hold.
    std::uint32_t column = 99, row = 99;
    EXPECT_EQ(parse_cell_reference(c.ref, column, row), c.valid) << c.ref;
    if (c.valid) {
      EXPECT_EQ(column, c.column) << c.ref;
      EXPECT_EQ(row, c.row) << c.ref;
    }
  }
  // Letters written and read back name the same column, for every column of a sheet.
  for (std::uint32_t c = 0; c < kMaxColumns; ++c) {
    std::uint32_t column = 0, row = 0;
    ASSERT_TRUE(parse_cell_reference(column_letters(c) + "1", column, row)) << c;
    ASSERT_EQ(column, c) << column_letters(c);
  }
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(25), "Z");
  EXPECT_EQ(column_letters(26), "AA");
  EXPECT_EQ(column_letters(701), "ZZ");
  EXPECT_EQ(column_letters(16383), "XFD");
  EXPECT_EQ(column_letters(16384), "XFE");  // past a sheet's last column the letters go on
}

// These texts are also what outcome() compares, so a change here alters the expected answers
// above. A floating number keeps its .0, which sets 6789.0 apart from the integer 6789, and a date
// shows six digits of microseconds when they are not zero and none otherwise. An empty text is not
// missing as a cell, although the reader itself turns empty strings into empty cells. A flag does
// not count as a number.
TEST(XlsxCell, TextForms) {
  EXPECT_EQ(text_form(Cell()), "nan");
  EXPECT_EQ(text_form(I(-42)), "-42");
  EXPECT_EQ(text_form(F(6789)), "6789.0");
  EXPECT_EQ(text_form(F(1e-5)), "1e-05");
  EXPECT_EQ(text_form(F(1.5e16)), "1.5e+16");
  EXPECT_EQ(text_form(B(true)), "True");
  EXPECT_EQ(text_form(T("x")), "x");
  EXPECT_EQ(text_form(D(2025, 1, 31, 9, 5, 7)), "2025-01-31 09:05:07");
  EXPECT_EQ(text_form(D(2025, 1, 31, 9, 5, 7, 1000)), "2025-01-31 09:05:07.001000");
  EXPECT_TRUE(is_missing(Cell()));
  EXPECT_FALSE(is_missing(T("")));
  EXPECT_TRUE(I(1).is_number());
  EXPECT_FALSE(B(true).is_number());
}

}  // namespace
}  // namespace quorvane::platform::xlsx
