// The vendor CSV file on a real database: files written by Python's csv module imported,
// the export read back by Python's csv reader, and the round trip.
#include "ui/vendors/operations/import_export.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "ui/vendors/vendor_fixture.h"

namespace quorvane::ui::vendors {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::kPython;
using quorvane::testing::run_command;
using quorvane::testing::shell_quote;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> kHeader{"name",           "email",          "contact_name", "institution_number",
                                       "transit_number", "account_number", "notes"};

std::string peer() { return std::string(QUORVANE_SOURCE_DIR) + "/tests/ui/vendors/vendor_csv_peer.py"; }

class VendorCsv : public VendorScreenTest {
 protected:
  // A file written by Python's csv.writer with the given line end and encoding.
  fs::path python_file(const Rows& rows, const std::string& terminator = "crlf",
                       const std::string& encoding = "utf-8") {
    const fs::path path = tmp() / ("in" + std::to_string(++files_) + ".csv");
    const fs::path json = tmp() / "rows.json";
    quorvane::testing::write_file(json, Json(rows).dump());
    auto result = run_command(std::string(kPython) + " " + shell_quote(peer()) + " write " + shell_quote(path.string()) +
                              " " + terminator + " " + encoding + " < " + shell_quote(json.string()) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return path;
  }
  // A file's records as Python's csv.reader reads them.
  static Rows python_read(const fs::path& path) {
    auto result = run_command(std::string(kPython) + " " + shell_quote(peer()) + " read " + shell_quote(path.string()) +
                              " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return Json::parse(result.output).get<Rows>();
  }
  ImportResult import(const fs::path& path) { return ops->import_export.import_vendors_from_csv(path.string()); }

  // Every vendor's seven fields, by name.
  std::map<std::string, std::vector<std::optional<std::string>>> book() {
    std::map<std::string, std::vector<std::optional<std::string>>> out;
    for (const Json& v : database->vendors->get_vendors(100000)) {
      auto& fields = out[v["name"].get<std::string>()];
      for (const auto& key : kHeader) fields.push_back(text_of(v, key.c_str()));
    }
    return out;
  }

  int files_ = 0;
};

using Fields = std::vector<std::optional<std::string>>;

TEST_F(VendorCsv, ImportReadsPythonsQuotingAndEveryLineEnd) {
  const std::optional<std::string> none;  // an empty bank number is no bank number to the store
  const std::map<std::string, std::string> ends{{"crlf", "\r\n"}, {"lf", "\n"}, {"cr", "\r"}};
  for (const auto& [terminator, end] : ends) {
    SCOPED_TRACE(terminator);
    (void)database->execute_query("DELETE FROM vendors");
    // Python quotes a field that holds the line end it writes; CR LF holds both.
    const Rows rows{kHeader,
                    {"Comma, Inc", "a@b.c", "Ann \"The\" Boss", "", "", "", "line one\r\nline two"},
                    {"Own line end", "", " padded ", "", "", "", "one" + end + "two"},
                    {"Quote\"inside", "", "", "", "", "", "\"\""},
                    {"Last"}};
    auto result = import(python_file(rows, terminator));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Import complete: 4 added, 0 updated, 0 skipped.");
    EXPECT_EQ(result.stats.to_json(), (Json{{"total", 4}, {"added", 4}, {"updated", 0}, {"skipped", 0},
                                            {"errors", Json::array()}}));
    EXPECT_EQ(book(), (std::map<std::string, Fields>{
                          {"Comma, Inc", {"Comma, Inc", "a@b.c", "Ann \"The\" Boss", none, none, none,
                                          "line one\r\nline two"}},
                          {"Own line end", {"Own line end", "", " padded ", none, none, none, "one" + end + "two"}},
                          {"Quote\"inside", {"Quote\"inside", "", "", none, none, none, "\"\""}},
                          {"Last", {"Last", none, none, none, none, none, none}}}));
  }
}

TEST_F(VendorCsv, ImportFindsColumnsByExactHeaderName) {
  struct Case {
    const char* what;
    Rows rows;
    std::string encoding;
    std::map<std::string, Fields> book;
    std::string message;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"columns in another order, unknown ones ignored",
       {{"notes", "extra", "name"}, {"n1", "x", "Acme"}},
       "utf-8",
       {{"Acme", {"Acme", none, none, none, none, none, "n1"}}},
       "Import complete: 1 added, 0 updated, 0 skipped."},
      {"a short record leaves its last columns missing; extra cells are ignored",
       {{"name", "email", "notes"}, {"Short", "s@x.y"}, {"Long", "l@x.y", "n", "extra", "more"}},
       "utf-8",
       {{"Short", {"Short", "s@x.y", none, none, none, none, none}},
        {"Long", {"Long", "l@x.y", none, none, none, none, "n"}}},
       "Import complete: 2 added, 0 updated, 0 skipped."},
      {"a duplicate header takes the later cell",
       {{"name", "notes", "notes"}, {"Dup", "first", "second"}},
       "utf-8",
       {{"Dup", {"Dup", none, none, none, none, none, "second"}}},
       "Import complete: 1 added, 0 updated, 0 skipped."},
      {"a byte-order mark is skipped",
       {{"name", "email"}, {"Bom", "b@x.y"}},
       "utf-8-sig",
       {{"Bom", {"Bom", "b@x.y", none, none, none, none, none}}},
       "Import complete: 1 added, 0 updated, 0 skipped."},
      {"a header in another case names no column",
       {{"Name", "email"}, {"Acme", "a@x.y"}, {"Beta", ""}},
       "utf-8",
       {},
       "Import complete: 0 added, 0 updated, 2 skipped.\n\nErrors (2):\n- Row 1: Vendor name is required.\n- Row 2: "
       "Vendor name is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)database->execute_query("DELETE FROM vendors");
    auto result = import(python_file(c.rows, "crlf", c.encoding));
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(book(), c.book);
  }
}

TEST_F(VendorCsv, BlankLinesAreNoRecordsAndRowNumbersSkipThem) {
  // Python writes an empty row as a bare line end.
  auto result = import(python_file({kHeader, {}, {"", "x@y.z"}, {}, {}, {"Acme"}, {"", "", "", "", "", "", ""}}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
            "Import complete: 1 added, 0 updated, 2 skipped.\n\nErrors (2):\n- Row 1: Vendor name is required.\n- "
            "Row 3: Vendor name is required.");
  EXPECT_EQ(result.stats.total, 3);

  // A blank first line is the header: it names no column.
  auto blank_header = import(python_file({{}, kHeader, {"Beta"}}));
  EXPECT_FALSE(blank_header.success);
  EXPECT_EQ(blank_header.stats.skipped, 2);
  EXPECT_FALSE(by_name("Beta"));
}

TEST_F(VendorCsv, EmptyFilesAndMissingFiles) {
  for (const Rows& rows : {Rows{}, Rows{kHeader}}) {
    auto result = import(python_file(rows));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Import complete: 0 added, 0 updated, 0 skipped.");
    EXPECT_EQ(result.stats.to_json()["errors"], Json::array());
  }
  const std::string missing = (tmp() / "nowhere.csv").string();
  auto result = ops->import_export.import_vendors_from_csv(missing);
  const std::string error = "[Errno 2] No such file or directory: '" + missing + "'";
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Error importing vendors: " + error);
  EXPECT_EQ(result.stats.to_json(), (Json{{"total", 0}, {"added", 0}, {"updated", 0}, {"skipped", 0},
                                          {"errors", Json::array({error})}}));
}

TEST_F(VendorCsv, AFileThatIsNotUtf8WritesNothing) {
  const fs::path path = tmp() / "latin1.csv";
  quorvane::testing::write_file(path, "name,notes\r\nAcme,ok\r\nCaf\xe9,bad\r\n");
  auto result = import(path);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Error importing vendors: 'utf-8' codec can't decode byte 0xe9 in position 24");
  EXPECT_EQ(vendor_count(), 0);
}

TEST_F(VendorCsv, KnownVendorsAreUpdatedFromTheirNonEmptyCellsOnly) {
  sign_in();
  const auto id = put({.name = "Acme", .email = "ap@acme.example", .institution_number = "004",
                       .transit_number = "12345", .account_number = "999"});
  put({.name = "Idle", .email = "idle@x.y"});
  auto result = import(python_file({kHeader,
                                    {"Acme", "", "", "", "", "1-23", ""},
                                    {"Idle", "", "", "", "", "", ""},
                                    {"acme", "", "", "", "", "", "other case"},
                                    {"New", "", "", "", "", "", ""},
                                    {"New", "", "", "", "", "", "second"},
                                    {"Newer", "", "", "", "", "", ""},
                                    {"Newer", "", "", "", "", "", ""}}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Import complete: 3 added, 2 updated, 2 skipped.");
  const Json acme = record(id);
  EXPECT_EQ(text_of(acme, "account_number"), "1-23");  // stored as read, not cleaned
  EXPECT_EQ(text_of(acme, "institution_number"), "004");
  EXPECT_EQ(text_of(acme, "transit_number"), "12345");
  EXPECT_EQ(text_of(acme, "email"), "ap@acme.example");
  EXPECT_EQ(text_of(acme, "name"), "Acme");
  EXPECT_EQ(text_of(*by_name("acme"), "notes"), "other case");
  EXPECT_EQ(text_of(*by_name("New"), "notes"), "second");
  EXPECT_EQ(text_of(*by_name("Newer"), "notes"), "");
}

TEST_F(VendorCsv, TheMessageListsTheFirstTenErrors) {
  for (int count : {10, 12}) {
    SCOPED_TRACE(count);
    Rows rows{kHeader};
    for (int i = 0; i < count; ++i) rows.push_back({"", "x"});
    auto result = import(python_file(rows));
    std::string expected = "Import complete: 0 added, 0 updated, " + std::to_string(count) + " skipped.\n\nErrors (" +
                           std::to_string(count) + "):";
    for (int i = 1; i <= 10; ++i) expected += "\n- Row " + std::to_string(i) + ": Vendor name is required.";
    if (count == 12) expected += "\n- ... and 2 more errors.";
    EXPECT_EQ(result.message, expected);
    EXPECT_EQ(result.stats.errors.size(), static_cast<std::size_t>(count));
  }
}

TEST_F(VendorCsv, AFailedAddIsTheRecordsErrorAndTheImportGoesOn) {
  // Signed out, bank numbers cannot be sealed: that record fails, the next is added.
  auto result = import(python_file({kHeader, {"Banked", "", "", "4", "12345", "1", ""}, {"Plain"}}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
            "Import complete: 1 added, 0 updated, 1 skipped.\n\nErrors (1):\n- Row 1: Error adding vendor 'Banked': "
            "Failed to insert vendor: Failed to encrypt banking package: Crypto instance not set. Call set_crypto() "
            "first.");
  EXPECT_FALSE(by_name("Banked"));
  EXPECT_TRUE(by_name("Plain"));
}

// An address no notice could go to is that record's error, for a new vendor and a known one.
TEST_F(VendorCsv, AnAddressLongerThanSmtpCarriesIsTheRecordsError) {
  put({.name = "Known", .email = "known@x.y"});
  const std::string too_long = std::string(243, 'a') + "@example.org";  // 255 octets
  const std::string longest = std::string(242, 'a') + "@example.org";
  auto result = import(python_file({kHeader, {"Far", too_long}, {"Known", too_long, "", "", "", "", "note"},
                                    {"Near", longest}}));
  EXPECT_TRUE(result.success);
  const std::string error = ": Invalid email address for vendor '";
  EXPECT_EQ(result.stats.errors,
            (std::vector<std::string>{"Row 1" + error + "Far': longer than 254 characters.",
                                      "Row 2" + error + "Known': longer than 254 characters."}));
  EXPECT_EQ(result.stats.added, 1);
  EXPECT_FALSE(by_name("Far"));
  EXPECT_EQ(text_of(*by_name("Known"), "email"), "known@x.y");
  EXPECT_EQ(text_of(*by_name("Known"), "notes"), std::nullopt);
  EXPECT_EQ(text_of(*by_name("Near"), "email"), longest);
}

TEST_F(VendorCsv, AnImportThatStopsAnswersTheCountsItReached) {
  const auto refused = put({.name = "Refused"});
  (void)database->execute_query("CREATE TRIGGER refuse BEFORE UPDATE ON vendors WHEN OLD.id = " +
                                std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  Rows rows{kHeader, {"", "x"}, {"First"}, {"Second"}, {"Refused", "r@x.y"}};
  for (int i = 0; i < 100; ++i) rows.push_back({"After " + std::to_string(i)});
  auto result = import(python_file(rows));
  const std::string error = "Failed to update vendor: Failed to execute query: update refused";
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Error importing vendors: " + error);
  ASSERT_GE(result.stats.errors.size(), 2u);
  EXPECT_EQ(result.stats.errors.front(), "Row 1: Vendor name is required.");
  EXPECT_EQ(result.stats.errors.back(), error);
  // Everything before the stop is written and counted; a record that was in flight beside
  // it counts too, so the counts say exactly what was written.
  EXPECT_TRUE(by_name("First") && by_name("Second"));
  EXPECT_GE(result.stats.added, 2);
  EXPECT_EQ(result.stats.added, vendor_count() - 1);
  EXPECT_EQ(result.stats.total, result.stats.added + result.stats.updated + result.stats.skipped + 1);
  EXPECT_LT(vendor_count(), 104);  // the records after the stop's batch were never begun
}

TEST_F(VendorCsv, TheCallbackHearsOfEachWriteInRecordOrder) {
  put({.name = "Known"});
  std::vector<std::pair<std::int64_t, bool>> heard;
  auto result = ops->import_export.import_vendors_from_csv(
      python_file({kHeader, {"A"}, {"Known", "k@x.y"}, {"B"}, {"Known"}}).string(),
      [&](std::int64_t id, bool changed) { heard.emplace_back(id, changed); });
  EXPECT_EQ(result.message, "Import complete: 2 added, 1 updated, 1 skipped.");
  EXPECT_EQ(heard, (std::vector<std::pair<std::int64_t, bool>>{{by_name("A")->at("id").get<std::int64_t>(), true},
                                                               {1, true},
                                                               {by_name("B")->at("id").get<std::int64_t>(), true}}));
}

TEST_F(VendorCsv, TwoImportsOfOneFileAddEachVendorOnce) {
  constexpr int kCount = 200;
  Rows rows{{"name"}};
  for (int i = 0; i < kCount; ++i) rows.push_back({"V " + std::to_string(i)});
  const fs::path file = python_file(rows);
  ImportResult a, b;
  std::thread other([&] { b = ops->import_export.import_vendors_from_csv(file.string()); });
  a = ops->import_export.import_vendors_from_csv(file.string());
  other.join();
  EXPECT_EQ(vendor_count(), kCount);
  EXPECT_EQ(a.stats.added + b.stats.added, kCount);
  for (const ImportResult* result : {&a, &b}) {
    EXPECT_EQ(result->stats.total, kCount);
    EXPECT_EQ(result->stats.added + result->stats.skipped, kCount);
    // A name both found missing: the second write is refused by the table and is that row's error.
    for (const auto& error : result->stats.errors)
      EXPECT_NE(error.find(": Error adding vendor 'V "), std::string::npos) << error;
    for (const auto& error : result->stats.errors)
      EXPECT_NE(error.find("' already exists"), std::string::npos) << error;
  }
}

// ---- Export -------------------------------------------------------------------------------

TEST_F(VendorCsv, ExportWritesTheStoredCellsAsPythonReadsThem) {
  sign_in();
  put({.name = "Old", .email = "o@x.y", .institution_number = "004", .transit_number = "00123", .account_number = "7"});
  put({.name = "No bank, \"quoted\"", .contact_name = " padded ", .notes = "a\r\nb\nc\rd"});
  put({.name = "=1+2", .email = "", .institution_number = "1", .transit_number = "2", .account_number = "3",
       .notes = "-@+"});
  const fs::path target = tmp() / "out" / "vendors.csv";
  fs::create_directories(target.parent_path());
  auto result = ops->import_export.export_vendors_to_csv(target.string());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Successfully exported 3 vendors to " + target.string() + ".");
  // Vendors lacking bank details first, then newest first; cells as stored, no formula guard.
  EXPECT_EQ(quorvane::testing::read_file(target),
            "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n"
            "\"No bank, \"\"quoted\"\"\",, padded ,,,,\"a\r\nb\nc\rd\"\r\n"
            "=1+2,,,1,2,3,-@+\r\n"
            "Old,o@x.y,,004,00123,7,\r\n");
  EXPECT_EQ(python_read(target), (Rows{kHeader,
                                       {"No bank, \"quoted\"", "", " padded ", "", "", "", "a\r\nb\nc\rd"},
                                       {"=1+2", "", "", "1", "2", "3", "-@+"},
                                       {"Old", "o@x.y", "", "004", "00123", "7", ""}}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(VendorCsv, ExportOfAnEmptyBookTouchesNoFile) {
  const fs::path target = tmp() / "vendors.csv";
  auto result = ops->import_export.export_vendors_to_csv(target.string());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "No vendors to export.");
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(VendorCsv, AFailedExportLeavesNoFileBehind) {
  put({.name = "Acme"});
  const fs::path folder = tmp() / "exports";
  fs::create_directories(folder / "a folder");
  const std::string missing = (tmp() / "no such folder" / "v.csv").string();
  auto no_folder = ops->import_export.export_vendors_to_csv(missing);
  EXPECT_EQ(no_folder.message, "Error exporting vendors: [Errno 2] No such file or directory: '" + missing + "'");

  auto onto_folder = ops->import_export.export_vendors_to_csv((folder / "a folder").string());
  EXPECT_FALSE(onto_folder.success);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(folder / "a folder"));
}

TEST_F(VendorCsv, ExportRefusesTheDatabaseAndItsSideFiles) {
  put({.name = "Acme"});
  (void)database->execute_query("PRAGMA journal_mode=WAL");
  for (const std::string suffix : {"", "-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    const std::string target = db_path() + suffix;
    auto result = ops->import_export.export_vendors_to_csv(target);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message,
              "Error exporting vendors: Refusing to write the export over the database or one of its side files: '" +
                  target + "'");
  }
  // Spelled another way, the same file is still refused.
  const std::string roundabout = (fs::path(db_path()).parent_path() / ".." / "db" / "prod-jobs.db").string();
  EXPECT_FALSE(ops->import_export.export_vendors_to_csv(roundabout).success);
  EXPECT_EQ(vendor_count(), 1);
  EXPECT_TRUE(by_name("Acme"));
}

TEST_F(VendorCsv, ExportPagesThroughMoreThanTenThousandVendors) {
  (void)database->execute_query(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
      "INSERT INTO vendors (name, created_at, updated_at) SELECT 'V' || i, '', '' FROM n");
  const fs::path target = tmp() / "big.csv";
  auto result = ops->import_export.export_vendors_to_csv(target.string());
  EXPECT_EQ(result.message, "Successfully exported 10001 vendors to " + target.string() + ".");
  std::ifstream in(target, std::ios::binary);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) names.push_back(line.substr(0, line.find(',')));
  ASSERT_EQ(names.size(), 10002u);
  EXPECT_EQ(names[1], "V10001");
  EXPECT_EQ(names[10000], "V2");
  EXPECT_EQ(names[10001], "V1");  // the oldest, past the store's first page
}

TEST_F(VendorCsv, RoundTripGivesBackTheSameBook) {
  sign_in();
  put({.name = "Complete", .email = "c@x.y", .contact_name = "Cy", .institution_number = "004",
       .transit_number = "00123", .account_number = "000123456789", .notes = "a, \"b\"\r\nc"});
  put({.name = "No bank", .email = "", .notes = "line\nbreak"});
  put({.name = "Also complete", .institution_number = "010", .transit_number = "1", .account_number = "5",
       .notes = " "});
  put({.name = "Unicode \xc3\xa9\xe2\x82\xac", .contact_name = "\xe6\x97\xa5\xe6\x9c\xac"});
  const fs::path first = tmp() / "first.csv";
  ASSERT_TRUE(ops->import_export.export_vendors_to_csv(first.string()).success);
  const auto original = book();

  // Importing the file just exported adds nothing: vendors with a cell besides the name update.
  auto again = import(first);
  EXPECT_EQ(again.message, "Import complete: 0 added, 4 updated, 0 skipped.");
  EXPECT_EQ(book(), original);

  // Into an empty database: the same book, and an export of the same records.
  auto fresh = std::make_shared<core::db::Database>((tmp() / "second.db").string());
  for (const auto& binding : core::db::store_bindings()) binding.attach(*fresh);
  fresh->set_crypto(quorvane::testing::kPassword, quorvane::testing::kMachineId);
  VendorOperations second_ops(*fresh);
  auto imported = second_ops.import_vendors_from_csv(first.string());
  EXPECT_EQ(imported.message, "Import complete: 4 added, 0 updated, 0 skipped.");
  const fs::path second = tmp() / "second.csv";
  ASSERT_TRUE(second_ops.export_vendors_to_csv(second.string()).success);
  // New vendors written side by side take their ids in the order their writes end, so the
  // records may stand in another order within each group; each one is the same, byte for byte.
  auto records_of = [](const fs::path& path) {
    std::string text = quorvane::testing::read_file(path);
    std::vector<std::string> records;
    bool quoted = false;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
      current += text[i];
      if (text[i] == '"') quoted = !quoted;
      if (!quoted && text[i] == '\n' && i > 0 && text[i - 1] == '\r') records.push_back(std::move(current)), current.clear();
    }
    EXPECT_EQ(current, "");
    std::sort(records.begin() + 1, records.end());
    return records;
  };
  EXPECT_EQ(records_of(second), records_of(first));
  Rows first_rows = python_read(first);
  Rows second_rows = python_read(second);
  std::sort(first_rows.begin() + 1, first_rows.end());
  std::sort(second_rows.begin() + 1, second_rows.end());
  EXPECT_EQ(second_rows, first_rows);
  EXPECT_EQ(second_ops.crud.get_vendors().size(), 4u);
  // The same book as the file shows it: an empty cell comes back as empty text, not null.
  auto as_in_file = [](auto vendors) {
    for (auto& [name, fields] : vendors)
      for (auto& field : fields) field = field.value_or("");
    return vendors;
  };
  VendorScreenTest::database.swap(fresh);
  const auto imported_book = book();
  VendorScreenTest::database.swap(fresh);
  EXPECT_EQ(as_in_file(imported_book), as_in_file(original));
  fresh.reset();
}

}  // namespace
}  // namespace quorvane::ui::vendors
