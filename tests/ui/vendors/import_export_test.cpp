// The vendor CSV file on a real database: files written by Python's csv module imported,
// the export read back by Python's csv reader, and the round trip.
#include "ui/vendors/operations/import_export.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "utils/worker_pool.h"

#include "ui/vendors/vendor_fixture.h"

namespace quorvane::ui::vendors {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::kPython;
using quorvane::testing::run_command;
using quorvane::testing::shell_quote;
using Rows = std::vector<std::vector<std::string>>;

// The column order of the exported file, and the order in which book() lists a vendor's fields.
// The tests write their rows by position, so a change of order here changes the meaning of every
// row built under this header.
const std::vector<std::string> kHeader{"name",           "email",          "contact_name", "institution_number",
                                       "transit_number", "account_number", "notes"};

// The path starts from the source folder set at build time, so the tests find the script whatever
// folder they are run from.
std::string peer() { return std::string(QUORVANE_SOURCE_DIR) + "/tests/ui/vendors/vendor_csv_peer.py"; }

// Python stands on the other side of both directions: it writes the files that are imported and
// reads those that are exported. The importer and exporter are thus held to an outside reading of
// CSV, not merely to each other.
class VendorCsv : public VendorScreenTest {
 protected:
  // A file written by Python's csv.writer with the given line end and encoding.
  fs::path python_file(const Rows& rows, const std::string& terminator = "crlf",
                       const std::string& encoding = "utf-8") {
    // Each call takes a new number, so earlier files stay usable within a test. rows.json is
    // overwritten by each call, which does no harm because the script has finished with it when
    // run_command returns.
    const fs::path path = tmp() / ("in" + std::to_string(++files_) + ".csv");
    const fs::path json = tmp() / "rows.json";
    // The rows travel as JSON on standard input, so quotes, line breaks and empty rows reach
    // Python without passing through the shell's quoting.
    quorvane::testing::write_file(json, Json(rows).dump());
    auto result = run_command(std::string(kPython) + " " + shell_quote(peer()) + " write " + shell_quote(path.string()) +
                              " " + terminator + " " + encoding + " < " + shell_quote(json.string()) + " 2>&1");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void. The script's error text is merged into the output and so shows up in the
    // failure.
    EXPECT_EQ(result.status, 0) << result.output;
    return path;
  }
  // A file's records as Python's csv.reader reads them.
  static Rows python_read(const fs::path& path) {
    auto result = run_command(std::string(kPython) + " " + shell_quote(peer()) + " read " + shell_quote(path.string()) +
                              " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    // The whole output is parsed as one JSON value, so the script may print nothing besides the
    // rows.
    return Json::parse(result.output).get<Rows>();
  }
  ImportResult import(const fs::path& path) { return ops->import_export.import_vendors_from_csv(path.string()); }

  // Every vendor's seven fields, by name.
  std::map<std::string, std::vector<std::optional<std::string>>> book() {
    // A map sorted by name makes comparisons independent of the order in which the store lists
    // vendors. If a name were stored twice, its entry would hold fourteen fields instead of seven
    // and the comparison would fail.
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
    // The table is emptied in each round; otherwise the names of the previous round would be found
    // and updated, and "4 added" would not hold.
    SCOPED_TRACE(terminator);
    (void)database->execute_query("DELETE FROM vendors");
    // Python quotes a field that holds the line end it writes; CR LF holds both.
    const Rows rows{kHeader,
                    {"Comma, Inc", "a@b.c", "Ann \"The\" Boss", "", "", "", "line one\r\nline two"},
                    {"Own line end", "", " padded ", "", "", "", "one" + end + "two"},
                    {"Quote\"inside", "", "", "", "", "", "\"\""},
                    {"Last"}};
    // "Last" is a record of a single cell, which is enough because the name is the only required
    // column.
    auto result = import(python_file(rows, terminator));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Import complete: 4 added, 0 updated, 0 skipped.");
    EXPECT_EQ(result.stats.to_json(), (Json{{"total", 4}, {"added", 4}, {"updated", 0}, {"skipped", 0},
                                            {"errors", Json::array()}}));
    // Empty cells and missing cells differ for a new vendor: an empty e-mail, contact or note is
    // stored as "", while the columns "Last" does not reach stay null. Line breaks inside quoted
    // fields come through byte for byte.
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
  // Cells are found through the header text, not by position. In the last case "Name" is not
  // "name", so both records lack a name and fail, although their first cells are filled.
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
    // The full book is compared, so a cell stored in the wrong column fails the case as surely as
    // a missing vendor.
    EXPECT_EQ(book(), c.book);
  }
}

TEST_F(VendorCsv, BlankLinesAreNoRecordsAndRowNumbersSkipThem) {
  // Python writes an empty row as a bare line end.
  auto result = import(python_file({kHeader, {}, {"", "x@y.z"}, {}, {}, {"Acme"}, {"", "", "", "", "", "", ""}}));
  EXPECT_TRUE(result.success);
  // Row numbers count records, not lines. The record with only an e-mail is row 1, Acme is row 2,
  // and the line of seven empty cells is row 3, since its commas make it a record. The three bare
  // line ends count for nothing, so the total is 3.
  EXPECT_EQ(result.message,
            "Import complete: 1 added, 0 updated, 2 skipped.\n\nErrors (2):\n- Row 1: Vendor name is required.\n- "
            "Row 3: Vendor name is required.");
  EXPECT_EQ(result.stats.total, 3);

  // A blank first line is the header: it names no column.
  auto blank_header = import(python_file({{}, kHeader, {"Beta"}}));
  // With the blank line as header, the real header and Beta are both read as data without a name:
  // two skipped records. Nothing was added or updated, so success is false.
  EXPECT_FALSE(blank_header.success);
  EXPECT_EQ(blank_header.stats.skipped, 2);
  EXPECT_FALSE(by_name("Beta"));
}

TEST_F(VendorCsv, EmptyFilesAndMissingFiles) {
  // A file with no bytes and one with only a header both end without an error, yet not as a
  // success, because success needs at least one vendor added or updated.
  for (const Rows& rows : {Rows{}, Rows{kHeader}}) {
    auto result = import(python_file(rows));
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Import complete: 0 added, 0 updated, 0 skipped.");
    EXPECT_EQ(result.stats.to_json()["errors"], Json::array());
  }
  // Only a regular file is read: a folder or a pipe is refused, never waited on.
  const fs::path folder = tmp() / "folder.csv";
  const fs::path pipe = tmp() / "pipe.csv";
  fs::create_directories(folder);
  // Nobody writes to this pipe, so a plain open for reading would block and hang the test. The
  // refusal has to come from the file's type before any reading starts.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(import(folder).message, "Error importing vendors: [Errno 21] Is a directory: '" + folder.string() + "'");
  EXPECT_EQ(import(pipe).message, "Error importing vendors: Not a regular file: '" + pipe.string() + "'");

  const std::string missing = (tmp() / "nowhere.csv").string();
  auto result = ops->import_export.import_vendors_from_csv(missing);
  const std::string error = "[Errno 2] No such file or directory: '" + missing + "'";
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Error importing vendors: " + error);
  // The stats hold the bare error, while the message puts "Error importing vendors: " before it.
  // No record was reached, so the four counts are zero.
  EXPECT_EQ(result.stats.to_json(), (Json{{"total", 0}, {"added", 0}, {"updated", 0}, {"skipped", 0},
                                          {"errors", Json::array({error})}}));
}

TEST_F(VendorCsv, AFileThatIsNotUtf8WritesNothing) {
  const fs::path path = tmp() / "latin1.csv";
  quorvane::testing::write_file(path, "name,notes\r\nAcme,ok\r\nCaf\xe9,bad\r\n");
  auto result = import(path);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Error importing vendors: 'utf-8' codec can't decode byte 0xe9 in position 24");
  // Acme stands before the bad byte and is still not stored, so the text is decoded as a whole
  // before the first write.
  EXPECT_EQ(vendor_count(), 0);
}

// An import matches vendors by exact name and treats an empty cell as nothing to say. This differs
// from an edit on screen, where empty text overwrites the stored value.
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
  // Added are "acme", "New" and "Newer"; updated are "Acme" and the second "New", which finds the
  // vendor added one record earlier. "Idle" and the second "Newer" have no cell besides the name,
  // so they are skipped without an error.
  EXPECT_EQ(result.message, "Import complete: 3 added, 2 updated, 2 skipped.");
  const Json acme = record(id);
  EXPECT_EQ(text_of(acme, "account_number"), "1-23");  // stored as read, not cleaned
  // The file gave only an account number, so the other two bank numbers must survive although the
  // package is sealed anew.
  EXPECT_EQ(text_of(acme, "institution_number"), "004");
  EXPECT_EQ(text_of(acme, "transit_number"), "12345");
  EXPECT_EQ(text_of(acme, "email"), "ap@acme.example");
  EXPECT_EQ(text_of(acme, "name"), "Acme");
  EXPECT_EQ(text_of(*by_name("acme"), "notes"), "other case");
  EXPECT_EQ(text_of(*by_name("New"), "notes"), "second");
  EXPECT_EQ(text_of(*by_name("Newer"), "notes"), "");
}

TEST_F(VendorCsv, TheMessageListsTheFirstTenErrors) {
  // Ten errors just fit and need no closing line. Twelve list rows 1 to 10 and then 12 - 10 = 2
  // more.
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
    // Only the message is shortened; the stats keep every error.
    EXPECT_EQ(result.stats.errors.size(), static_cast<std::size_t>(count));
  }
}

TEST_F(VendorCsv, AFailedAddIsTheRecordsErrorAndTheImportGoesOn) {
  // Signed out, bank numbers cannot be sealed: that record fails, the next is added.
  auto result = import(python_file({kHeader, {"Banked", "", "", "4", "12345", "1", ""}, {"Plain"}}));
  EXPECT_TRUE(result.success);
  // The record's error names its row and vendor before the store's chain of causes. Success stays
  // true because "Plain" was added.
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
  // The domain part with its @ is 12 octets, so 243 + 12 = 255 is one too many and 242 + 12 = 254
  // is the longest address accepted.
  const std::string too_long = std::string(243, 'a') + "@example.org";  // 255 octets
  const std::string longest = std::string(242, 'a') + "@example.org";
  std::string wide;  // 256 octets in 134 characters: counted in octets, as SMTP carries it
  // Two octets for each of 122 characters make 244, and the domain brings it to 256. Counted in
  // characters the address would be 134 and would pass.
  for (int i = 0; i < 122; ++i) wide += "\xc3\xa9";
  wide += "@example.org";
  auto result = import(python_file({kHeader, {"Far", too_long}, {"Known", too_long, "", "", "", "", "note"},
                                    {"Near", longest}, {"Wide", wide}}));
  EXPECT_TRUE(result.success);
  const std::string error = ": Invalid email address for vendor '";
  EXPECT_EQ(result.stats.errors,
            (std::vector<std::string>{"Row 1" + error + "Far': longer than 254 octets.",
                                      "Row 2" + error + "Known': longer than 254 octets.",
                                      "Row 4" + error + "Wide': longer than 254 octets."}));
  // "Near" is row 3, the one row missing from the errors, and the only vendor added.
  EXPECT_EQ(result.stats.added, 1);
  EXPECT_FALSE(by_name("Far"));
  EXPECT_EQ(text_of(*by_name("Known"), "email"), "known@x.y");
  // The bad address refuses the whole record: the note beside it is not stored either, and the
  // known vendor keeps its old e-mail.
  EXPECT_EQ(text_of(*by_name("Known"), "notes"), std::nullopt);
  EXPECT_EQ(text_of(*by_name("Near"), "email"), longest);
}

// A record the store does not write (a trigger ignores it) is that record's error; the
// import goes on.
TEST_F(VendorCsv, RecordsTheStoreDoesNotWriteAreTheirRowsErrors) {
  (void)put({.name = "Known"});
  (void)database->execute_query("CREATE TRIGGER still BEFORE UPDATE ON vendors BEGIN SELECT RAISE(IGNORE); END");
  (void)database->execute_query(
      "CREATE TRIGGER never BEFORE INSERT ON vendors WHEN NEW.name = 'Ignored' BEGIN SELECT RAISE(IGNORE); END");
  // Both triggers drop the write without an SQL error, one for an update and one for an insert.
  // The importer has to notice that nothing was written, or it would count 2 added and 1 updated.
  auto result = import(python_file({kHeader, {"Known", "k@x.y"}, {"Ignored"}, {"Added"}}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
            "Import complete: 1 added, 0 updated, 2 skipped.\n\nErrors (2):\n- Row 1: Failed to update vendor 'Known'.\n"
            "- Row 2: Failed to add vendor 'Ignored'.");
  EXPECT_EQ(text_of(*by_name("Known"), "email"), std::nullopt);
  EXPECT_FALSE(by_name("Ignored"));
  EXPECT_TRUE(by_name("Added"));
}

// A field past 131,072 characters cannot be read: the whole file is refused before any write.
TEST_F(VendorCsv, AFieldPastTheLimitRefusesTheFileAndWritesNothing) {
  // "First" is a sound record ahead of the oversized one, so finding no vendor afterwards shows
  // that the whole file is parsed before anything is written.
  auto result = import(python_file({kHeader, {"First"}, {"Long", "", "", "", "", "", std::string(131073, 'n')}}));
  EXPECT_FALSE(result.success);
  // Searching backwards from position 0 can only match at the very start, so this is a test of the
  // message's prefix.
  EXPECT_EQ(result.message.rfind("Error importing vendors: ", 0), 0u) << result.message;
  EXPECT_NE(result.message.find("a field is longer than 131072 characters"), std::string::npos) << result.message;
  EXPECT_EQ(vendor_count(), 0);
  // One character less is read and stored whole.
  auto at_limit = import(python_file({kHeader, {"Long", "", "", "", "", "", std::string(131072, 'n')}}));
  EXPECT_TRUE(at_limit.success) << at_limit.message;
  EXPECT_EQ(text_of(*by_name("Long"), "notes")->size(), 131072u);
}

// The pool sizes the order and the stop are checked on, and the rounds on each.
constexpr std::size_t kPoolSizes[] = {1, 2, 8};
// How threads interleave differs from run to run, so every pool size repeats its import to give a
// wrong order more chances to show.
constexpr int kRounds = 3;

TEST_F(VendorCsv, AnImportThatStopsTouchesNothingAfterTheStoppingRecord) {
  sign_in();
  // This vendor is created once, before the trigger that names its id, and each round's clean-up
  // spares it. Deleted and added again, it could have another id, which the trigger would not
  // match.
  const auto refused = put({.name = "Refused"});
  (void)database->execute_query("CREATE TRIGGER refuse BEFORE UPDATE ON vendors WHEN OLD.id = " +
                                std::to_string(refused) + " BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  // The records after the stop have bank numbers, so they are being sealed while it happens.
  Rows rows{kHeader, {"", "x"}, {"First", "", "", "001", "12345", "11"}, {"Second"}, {"Refused", "r@x.y"}};
  for (int i = 0; i < 40; ++i) rows.push_back({"After " + std::to_string(i), "", "", "002", "22222", std::to_string(i)});
  const fs::path file = python_file(rows);
  const std::string error = "Failed to update vendor: Failed to execute query: update refused";
  for (std::size_t threads : kPoolSizes) {
    utils::WorkerPool pool(threads);
    // The importer holds a plain pointer to a pool that lives for one turn of this loop, so the
    // pointer is set anew for each size.
    ops->import_export.pool = &pool;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", round " + std::to_string(round));
      (void)database->execute_query("DELETE FROM vendors WHERE id <> ?", {refused});
      auto result = import(file);
      EXPECT_FALSE(result.success);
      EXPECT_EQ(result.message, "Error importing vendors: " + error);
      // The total counts records reached, not records in the file: the nameless row, First, Second
      // and Refused make 4 of 44. The stopping record is neither added nor skipped, and its error
      // has no row number, because a store error during an update ends the import.
      EXPECT_EQ(result.stats.to_json(), (Json{{"total", 4}, {"added", 2}, {"updated", 0}, {"skipped", 1},
                                              {"errors", {"Row 1: Vendor name is required.", error}}}));
      // The vendors are Refused, First and Second. None of the forty sealed records after the stop
      // was written.
      EXPECT_EQ(vendor_count(), 3);
      EXPECT_EQ(text_of(*by_name("First"), "account_number"), "11");
      EXPECT_EQ(text_of(record(refused), "email"), std::nullopt);
    }
  }
  // The last pool has already been destroyed at the end of the loop, so the pointer is cleared
  // before anything else can import through it.
  ops->import_export.pool = nullptr;
}

TEST_F(VendorCsv, RecordsAreWrittenInFileOrderAndNewVendorsTakeTheirIdsInIt) {
  sign_in();
  // Stored before the file is imported, this vendor has the lowest id, which the newest-first
  // listing below relies on.
  const auto known = put({.name = "Known", .institution_number = "003", .transit_number = "33333",
                          .account_number = "3"});
  // Sealed and unsealed records interleaved, a known vendor updated in part and whole, and
  // a new name that a later record finds.
  Rows rows{kHeader};
  std::vector<std::string> new_names;
  for (int i = 0; i < 18; ++i) {
    const std::string name = "New " + std::to_string(i);
    new_names.push_back(name);
    // Even records carry a name alone and need no sealing, odd ones do, so records that are ready
    // at once stand between records that take work. New 5 gets 004, 44445 and 105.
    if (i % 2 == 0) rows.push_back({name});
    else rows.push_back({name, "", "", "004", "4444" + std::to_string(i % 10), std::to_string(100 + i)});
    if (i == 5) rows.push_back({"Known", "", "", "", "", "77"});
    // This record finds a vendor that the same file adds six numbers earlier, and gives only its
    // account number. The institution and transit have to come from what that earlier record
    // stored.
    if (i == 11) rows.push_back({"New 5", "", "", "", "", "5555"});
    if (i == 14) rows.push_back({"Known", "", "", "005", "55555", "88"});
  }
  const fs::path file = python_file(rows);
  for (std::size_t threads : kPoolSizes) {
    utils::WorkerPool pool(threads);
    ops->import_export.pool = &pool;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("threads " + std::to_string(threads) + ", round " + std::to_string(round));
      (void)database->execute_query("DELETE FROM vendors WHERE id <> ?", {known});
      (void)database->vendors->update_vendor(known, {.institution_number = "003", .transit_number = "33333",
                                                     .account_number = "3"});
      // The sign carries the callback's flag: an id heard with changed false would be negative.
      // The expected ids are all positive, so every add and every update has to report a change.
      std::vector<std::int64_t> heard;
      auto result = ops->import_export.import_vendors_from_csv(
          file.string(), [&](std::int64_t id, bool changed) { heard.push_back(changed ? id : -id); });
      // The file has 21 records: 18 new names, two for "Known" and one more for "New 5".
      EXPECT_EQ(result.message, "Import complete: 18 added, 3 updated, 0 skipped.");

      // The callback heard every write in file order; new ids rise with the file.
      std::vector<std::int64_t> expected;
      std::vector<std::int64_t> new_ids;
      std::map<std::string, std::int64_t> id_of;  // read without opening any package
      for (const auto& row : database->execute_query("SELECT name, id FROM vendors").fetchall())
        id_of[row["name"].as_text()] = row["id"].as_int();
      // The expected calls repeat the way the rows were built: "Known" is heard right after New 5
      // and New 14, and New 5 a second time right after New 11. That makes 18 + 3 = 21 calls.
      for (int i = 0; i < 18; ++i) {
        new_ids.push_back(id_of.at(new_names[i]));
        expected.push_back(new_ids.back());
        if (i == 5 || i == 14) expected.push_back(known);
        if (i == 11) expected.push_back(new_ids[5]);
      }
      EXPECT_EQ(heard, expected);
      EXPECT_TRUE(std::is_sorted(new_ids.begin(), new_ids.end()));
      // Eighteen ids that rise and span 17 are consecutive, so no insert took an id out of turn or
      // left a gap.
      EXPECT_EQ(new_ids.back() - new_ids.front(), 17);

      // Newest first, the book mirrors the file.
      std::vector<std::string> listed;
      for (const auto& row : database->execute_query("SELECT name FROM vendors ORDER BY id DESC").fetchall())
        listed.push_back(row["name"].as_text());
      // Ids rise with the file, so listing them downwards gives the names reversed, with the older
      // "Known" at the end.
      std::vector<std::string> mirrored(new_names.rbegin(), new_names.rend());
      mirrored.push_back("Known");
      EXPECT_EQ(listed, mirrored);

      const Json again = record(known);
      // The last record for "Known" gives all three numbers and wins over the earlier one, which
      // had set only the account to 77.
      EXPECT_EQ(text_of(again, "institution_number"), "005");
      EXPECT_EQ(text_of(again, "transit_number"), "55555");
      EXPECT_EQ(text_of(again, "account_number"), "88");
      // Sealed ahead before "New 5" was written, its partial update still keeps what it added.
      const Json five = *by_name("New 5");
      // Institution and transit are those of New 5's own record (5 % 10 gives 44445), and only the
      // account 105 has been replaced.
      EXPECT_EQ(text_of(five, "institution_number"), "004");
      EXPECT_EQ(text_of(five, "transit_number"), "44445");
      EXPECT_EQ(text_of(five, "account_number"), "5555");
    }
  }
  ops->import_export.pool = nullptr;
}

// The callback runs after the row is written, so its failure cannot undo the write. What differs
// is what follows: after an add the next record is taken, after an update the import stops.
TEST_F(VendorCsv, ACallbackFailingAfterAnUpdateEndsTheImportAfterAnAddOnlyItsRecord) {
  sign_in();
  const auto known = put({.name = "Known"});
  const fs::path file = python_file({kHeader,
                                     {"A", "", "", "001", "11111", "1"},
                                     {"Known", "k@x.y"},
                                     {"B", "", "", "002", "22222", "2"},
                                     {"Known", "again@x.y"},
                                     {"C", "", "", "003", "33333", "3"}});
  struct Case {
    const char* what;
    int failing_call;  // the callback throws on this call (1 for the first)
    Json stats;
    std::vector<std::string> stored;
  };
  // In the first case A is already stored and counted when the callback throws, so it counts as
  // added and as skipped: 3 + 2 + 1 = 6 for 5 records. In the second case Known's update is
  // counted, then the import ends at record 2 with an error that names no row.
  const Case cases[] = {
      {"after an add: that record's error",
       1,
       {{"total", 5}, {"added", 3}, {"updated", 2}, {"skipped", 1}, {"errors", {"Row 1: Error adding vendor 'A': no"}}},
       {"A", "B", "C", "Known"}},
      {"after an update: the end of the import",
       2,
       {{"total", 2}, {"added", 1}, {"updated", 1}, {"skipped", 0}, {"errors", {"no"}}},
       {"A", "Known"}},
  };
  for (std::size_t threads : kPoolSizes) {
    utils::WorkerPool pool(threads);
    ops->import_export.pool = &pool;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
      (void)database->execute_query("DELETE FROM vendors WHERE id <> ?", {known});
      int calls = 0;
      auto result = ops->import_export.import_vendors_from_csv(file.string(), [&](std::int64_t, bool) {
        if (++calls == c.failing_call) throw std::runtime_error("no");
      });
      EXPECT_EQ(result.stats.to_json(), c.stats);
      // Throwing on the first call still lets the other four records report, 5 calls in all;
      // throwing on the second leaves no further call.
      EXPECT_EQ(calls, c.failing_call == 2 ? 2 : 5);
      std::vector<std::string> stored;
      // book() is sorted by name, so the expected lists are in alphabetical order, not in file
      // order.
      for (const auto& [name, fields] : book()) stored.push_back(name);
      EXPECT_EQ(stored, c.stored);
    }
  }
  ops->import_export.pool = nullptr;
}

TEST_F(VendorCsv, ASignOutDuringTheImportFailsTheLaterSealsAsIfNothingWasSealedAhead) {
  sign_in();
  Rows rows{kHeader};
  for (int i = 0; i < 12; ++i) rows.push_back({"V" + std::to_string(i), "", "", "001", "12345", std::to_string(i)});
  int calls = 0;
  // The records after the first were sealed ahead while signed in.
  auto result = ops->import_export.import_vendors_from_csv(python_file(rows).string(), [&](std::int64_t, bool) {
    // The sign-out happens inside the callback for the first record, between two writes. Packages
    // prepared while signed in must not be stored afterwards.
    if (++calls == 1) sign_out();
  });
  EXPECT_EQ(result.stats.added, 1);
  // Of 12 records the first was written before the sign-out; the other 11 each fail as their own
  // row's error, so the list starts at row 2.
  ASSERT_EQ(result.stats.errors.size(), 11u);
  EXPECT_EQ(result.stats.errors[0],
            "Row 2: Error adding vendor 'V1': Failed to insert vendor: Failed to encrypt banking package: Crypto "
            "instance not set. Call set_crypto() first.");
  EXPECT_EQ(vendor_count(), 1);
}

TEST_F(VendorCsv, TwoImportsOfOneFileAddEachVendorOnce) {
  constexpr int kCount = 200;
  // Records with a name alone can only be added or skipped: one that finds its vendor has no other
  // cell to update from. The sums below rely on that.
  Rows rows{{"name"}};
  for (int i = 0; i < kCount; ++i) rows.push_back({"V " + std::to_string(i)});
  const fs::path file = python_file(rows);
  ImportResult a, b;
  // Both imports run at once through the same operations object and database. The join comes
  // before b is read, because the other thread writes it.
  std::thread other([&] { b = ops->import_export.import_vendors_from_csv(file.string()); });
  a = ops->import_export.import_vendors_from_csv(file.string());
  other.join();
  EXPECT_EQ(vendor_count(), kCount);
  // Every name is added by exactly one of the two imports, whichever gets there first.
  EXPECT_EQ(a.stats.added + b.stats.added, kCount);
  for (const ImportResult* result : {&a, &b}) {
    EXPECT_EQ(result->stats.total, kCount);
    // A record lost to the other import counts as skipped, whether the name was found or the
    // insert was refused, so each import accounts for all 200.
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
  // The file gets a folder of its own so that the entries beside it can be counted at the end.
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
  // The file holds bank numbers in clear, so nobody but its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that the export left no working file beside the finished one.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(VendorCsv, ExportOfAnEmptyBookTouchesNoFile) {
  const fs::path target = tmp() / "vendors.csv";
  auto result = ops->import_export.export_vendors_to_csv(target.string());
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "No vendors to export.");
  // The check for vendors comes before the target is opened, so not even an empty file appears.
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(VendorCsv, AFailedExportLeavesNoFileBehind) {
  put({.name = "Acme"});
  const fs::path folder = tmp() / "exports";
  fs::create_directories(folder / "a folder");
  const std::string missing = (tmp() / "no such folder" / "v.csv").string();
  auto no_folder = ops->import_export.export_vendors_to_csv(missing);
  // The error names the path the user chose, not that of some working file.
  EXPECT_EQ(no_folder.message, "Error exporting vendors: [Errno 2] No such file or directory: '" + missing + "'");

  // A folder already stands where the file should go. The export has to fail, leave the folder as
  // it was and leave no second entry next to it.
  auto onto_folder = ops->import_export.export_vendors_to_csv((folder / "a folder").string());
  EXPECT_FALSE(onto_folder.success);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(folder / "a folder"));
}

TEST_F(VendorCsv, ExportRefusesTheDatabaseAndItsSideFiles) {
  put({.name = "Acme"});
  (void)database->execute_query("PRAGMA journal_mode=WAL");
  // SQLite keeps its write-ahead log, shared index and rollback journal under the database's name
  // with these suffixes. Writing CSV over any of them could cost data that is not yet in the main
  // file.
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
  // The path climbs out of the database's folder and back in, so comparing the two texts would
  // miss that it is the same file.
  EXPECT_FALSE(ops->import_export.export_vendors_to_csv(roundabout).success);
  // Reading the vendor back shows that the database still opens and answers after the refused
  // exports.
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
  // One header line and 10001 vendors. Splitting at line feeds is enough here, because no cell
  // contains a line break.
  ASSERT_EQ(names.size(), 10002u);
  // Newest first, entry k holds V(10002 - k): entry 1 is V10001 and entry 10000 is V2. A page that
  // was skipped or repeated would shift these.
  EXPECT_EQ(names[1], "V10001");
  EXPECT_EQ(names[10000], "V2");
  EXPECT_EQ(names[10001], "V1");  // the oldest, past the store's first page
}

TEST_F(VendorCsv, RoundTripGivesBackTheSameBook) {
  sign_in();
  // Two vendors have full bank details and two have none, so both groups of the export hold more
  // than one vendor and the order within each can be checked.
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
  // Empty cells change nothing in a known vendor, so its nulls stay null and the book is equal
  // without any adjustment.
  EXPECT_EQ(book(), original);

  // Into an empty database: the same book, and an export of the same records.
  auto fresh = std::make_shared<core::db::Database>((tmp() / "second.db").string());
  // A new database has no stores until they are attached, and the import needs its crypto set as
  // well, because two of the records have bank numbers to seal.
  for (const auto& binding : core::db::store_bindings()) binding.attach(*fresh);
  fresh->set_crypto(quorvane::testing::kPassword, quorvane::testing::kMachineId);
  VendorOperations second_ops(*fresh);
  auto imported = second_ops.import_vendors_from_csv(first.string());
  EXPECT_EQ(imported.message, "Import complete: 4 added, 0 updated, 0 skipped.");
  const fs::path second = tmp() / "second.csv";
  ASSERT_TRUE(second_ops.export_vendors_to_csv(second.string()).success);
  // New vendors take their ids in file order, so newest first the second export lists each
  // group (bank details missing, then complete) in the reverse of the first's order.
  const Rows first_rows = python_read(first);
  ASSERT_EQ(first_rows.size(), 5u);
  EXPECT_EQ(first_rows[1][0], "Unicode \xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(first_rows[3][0], "Also complete");
  // The first file lists Unicode, No bank, Also complete, Complete, which get rising ids in that
  // order. Newest first within each group, the second file gives No bank, Unicode, Complete, Also
  // complete: rows 2, 1, 4, 3.
  EXPECT_EQ(python_read(second), (Rows{kHeader, first_rows[2], first_rows[1], first_rows[4], first_rows[3]}));
  // This splits the raw bytes into records, so the two exports are compared with their quoting and
  // line ends, which python_read() does not show.
  auto records_of = [](const fs::path& path) {
    std::string text = quorvane::testing::read_file(path);
    std::vector<std::string> records;
    bool quoted = false;
    std::string current;
    for (std::size_t i = 0; i < text.size(); ++i) {
      current += text[i];
      // A doubled quote flips the flag twice and leaves it unchanged, so a CR LF inside a quoted
      // note does not end the record.
      if (text[i] == '"') quoted = !quoted;
      // A moved-from string has no guaranteed content, so it is cleared before the next record is
      // gathered.
      if (!quoted && text[i] == '\n' && i > 0 && text[i - 1] == '\r') records.push_back(std::move(current)), current.clear();
    }
    // Nothing may be left over: the file has to end with a complete record and its CR LF.
    EXPECT_EQ(current, "");
    return records;
  };
  const auto first_records = records_of(first);
  EXPECT_EQ(records_of(second), (std::vector<std::string>{first_records[0], first_records[2], first_records[1],
                                                         first_records[4], first_records[3]}));
  EXPECT_EQ(second_ops.crud.get_vendors().size(), 4u);
  // The same book as the file shows it: an empty cell comes back as empty text, not null.
  auto as_in_file = [](auto vendors) {
    // The book arrives as a copy, so turning its nulls into empty text leaves the caller's book as
    // it was.
    for (auto& [name, fields] : vendors)
      for (auto& field : fields) field = field.value_or("");
    return vendors;
  };
  // book() reads through the fixture's database, so the second one is swapped in for that single
  // call and swapped out again before anything is compared.
  VendorScreenTest::database.swap(fresh);
  const auto imported_book = book();
  VendorScreenTest::database.swap(fresh);
  EXPECT_EQ(as_in_file(imported_book), as_in_file(original));
  fresh.reset();
}

}  // namespace
}  // namespace quorvane::ui::vendors
