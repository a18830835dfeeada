// Conversion test fixtures: report workbooks through libxlsxwriter, and the database.
#include "support/convert_fixtures.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"

namespace quorvane::testing {

// Builds the input and the surroundings of conversion tests. PaymentReport collects rows through
// chained calls and writes them as a workbook, while write_sheet_xml assembles one by hand from
// raw cell markup. ConvertTest opens a database in the test's folder and wraps its stores in short
// helpers; insert_report_job joins the two halves by turning a report into the bytes of a stored
// job. AcmeJobTest adds the settings and the vendor that two_payments refers to. The helpers go
// through db, so they work only between SetUp and TearDown.
PaymentReport::PaymentReport() {
  // The 13 titles match kReportWidth, and Reference, Vendor and Amount stand at the positions
  // payment_with fills: 1, 2 and 12.
  rows_.push_back({"Audit", "Reference", "Vendor", "Date", "Terms", "Invoice", "Invoice date", "Due", "Gross",
                   "Discount", "Tax", "Memo", "Amount"});
}

PaymentReport& PaymentReport::audit(const std::string& number) {
  // An audit row has a single cell, so rows of one report differ in length.
  rows_.push_back({"Audit #: " + number});
  return *this;
}

PaymentReport& PaymentReport::payment(WbValue vendor, WbValue amount, WbValue reference) {
  return payment_with(std::move(vendor), std::move(amount), std::move(reference), {});
}

PaymentReport& PaymentReport::payment_with(WbValue vendor, WbValue amount, WbValue reference,
                                           std::vector<std::pair<std::size_t, WbValue>> extra) {
  // The row starts at full width with default cells, so columns nobody sets still exist and the
  // amount lands at index 12.
  WbRow row(kReportWidth);
  row[kReferenceCol] = std::move(reference);
  row[kNameCol] = std::move(vendor);
  row[kAmountCol] = std::move(amount);
  for (auto& [pos, cell] : extra) {
    // A position past the layout widens this row only: position 15 grows it from 13 to 16 cells,
    // leaving 13 and 14 at their default. Extras are applied last, so one at position 2 replaces
    // the vendor.
    if (pos >= row.size()) row.resize(pos + 1);
    row[pos] = std::move(cell);
  }
  rows_.push_back(std::move(row));
  return *this;
}

PaymentReport& PaymentReport::row(WbRow cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

WbSheet PaymentReport::sheet(const std::string& name) const { return WbSheet{name, rows_}; }

void PaymentReport::write(const fs::path& path, WbOptions options) const {
  PaymentReport decoy;
  // The decoy is a well-formed report of its own, so code that reads the wrong sheet yields a
  // recognisable vendor and audit number instead of nothing.
  decoy.audit("999").payment("Decoy Vendor Ltd.", 1.0, "1111");
  write_workbook(path, std::vector<WbSheet>{sheet("Payments"), decoy.sheet("Sheet1")}, options);
}

void write_sheet_xml(const fs::path& path, const std::string& rows_xml) {
  const std::string ns_main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string ns_rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string ns_pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string head = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  // A reader follows the parts in a chain: _rels/.rels names the workbook, the workbook's rId1 is
  // looked up in its own .rels, and that leads to sheet1.xml. The ids and targets must therefore
  // change together.
  write_zip(path,
            {{"[Content_Types].xml",
              head + R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                     R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                     R"(<Default Extension="xml" ContentType="application/xml"/>)"
                     R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
                     R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
                     R"(</Types>)"},
             {"_rels/.rels", head + "<Relationships xmlns=\"" + ns_pkg + "\"><Relationship Id=\"rId1\" Type=\"" + ns_rel +
                                 "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
             {"xl/workbook.xml", head + "<workbook xmlns=\"" + ns_main + "\" xmlns:r=\"" + ns_rel +
                                     "\"><sheets><sheet name=\"Report\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
             {"xl/_rels/workbook.xml.rels", head + "<Relationships xmlns=\"" + ns_pkg + "\"><Relationship Id=\"rId1\" Type=\"" +
                                                ns_rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>"},
             {"xl/worksheets/sheet1.xml",
              head + "<worksheet xmlns=\"" + ns_main + "\"><sheetData>" + rows_xml + "</sheetData></worksheet>"}});
}

// An inline string keeps its text inside the cell, so the package needs no shared strings part.
// The text goes in as given: a caller who wants an ampersand passes it already escaped.
std::string xml_text_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// The number is passed as text so that its exact spelling reaches the file; "1.10" is not
// shortened to 1.1.
std::string xml_number_cell(const std::string& ref, const std::string& stored) {
  return "<c r=\"" + ref + "\"><v>" + stored + "</v></c>";
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a folder that cannot be examined counts as absent and gives an empty list,
  // where the other overload could throw.
  if (!fs::is_directory(folder, ec)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The order matters: the folder must exist before the database file is opened in it, and the
// stores are attached before set_setting reaches for db->settings.
void ConvertTest::SetUp() {
  QuorvaneTest::SetUp();
  fs::create_directories(db_path().parent_path());
  db = std::make_shared<core::db::Database>(db_path().string());
  for (const auto& binding : core::db::store_bindings()) binding.attach(*db);
  db->set_crypto(std::string("correct horse battery"), std::string("test-machine-id"));
  set_setting("export_folder", exports().string());
}

// Undoes SetUp in reverse: the fixture lets go of its own reference, then the databases are
// closed, and the base fixture finishes last.
void ConvertTest::TearDown() {
  db.reset();
  core::db::Database::close_all();
  QuorvaneTest::TearDown();
}

void ConvertTest::add_vendor(const std::string& name, const std::optional<std::string>& institution,
                             const std::optional<std::string>& transit, const std::optional<std::string>& account) {
  core::db::VendorData data;
  data.name = name;
  data.institution_number = institution;
  data.transit_number = transit;
  data.account_number = account;
  (void)db->vendors->insert_vendor(data);
}

// ASSERT_TRUE returns from this helper only, so after a failure the calling function carries on
// with its next line. During SetUp, gtest then skips the test body.
void ConvertTest::set_setting(const std::string& key, const std::string& value) {
  ASSERT_TRUE(db->settings->set_setting(key, value));
}

std::optional<std::string> ConvertTest::setting(const std::string& key) { return db->settings->get_setting(key); }

std::int64_t ConvertTest::insert_job(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& filename) {
  core::db::NewJob job;
  job.input_file = bytes;
  job.input_filename = filename;
  return db->jobs->insert_job(job);
}

// The workbook passes through a temporary file that is removed before the insert, so the job holds
// only its bytes. The filename stored with the job is independent of upload.xlsx and may be
// nullopt.
std::int64_t ConvertTest::insert_report_job(const PaymentReport& report, const std::optional<std::string>& filename,
                                            WbOptions options) {
  fs::path path = root() / "upload.xlsx";
  report.write(path, options);
  auto bytes = file_bytes(path);
  fs::remove(path);
  return insert_job(bytes, filename);
}

core::db::Json ConvertTest::job(std::int64_t id) {
  auto record = db->jobs->get_job(id);
  // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
  if (!record) throw std::runtime_error("no job " + std::to_string(id));
  return *record;
}

std::optional<core::db::Json> ConvertTest::vendor(const std::string& name) {
  return db->vendors->get_vendor_by_name(name);
}

std::int64_t ConvertTest::vendor_count() { return db->vendors->query_repo.get_total_vendors_count(); }

// The base set-up comes first because the settings and the vendor are stored through the database
// it opens.
void AcmeJobTest::SetUp() {
  ConvertTest::SetUp();
  set_setting("due_date_mode", "fixed");
  set_setting("due_date_fixed", "2025-01-31");
  add_vendor("Acme Ltd", "003", "11111", "222222");
}

PaymentReport AcmeJobTest::two_payments() {
  PaymentReport report;
  report.audit("1001").payment("Acme Ltd", 1234.5, "55").payment("Acme Ltd", 20, "56");
  return report;
}

}  // namespace quorvane::testing
