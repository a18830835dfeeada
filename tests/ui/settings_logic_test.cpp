// The settings screen's logic on a real database file: the catalogue with its defaults and
// write-backs, and the save with its normalisation and the closing of the SMTP gate.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/settings_ops.h"
#include "support/test_env.h"
#include "ui/settings_logic.h"
#include "utils/constants.h"
#include "utils/email_variables.h"

namespace quorvane::testing {
namespace {

using ui::Json;
using Strings = std::vector<std::string>;

// Gives each test its own database file, opened with a crypto secret so that the SMTP password can
// be sealed, and a logic object that shares the same database handle.
class SettingsLogicTest : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    db = std::make_shared<core::db::Database>((root() / "settings.db").string());
    // The stores have to be attached before a test goes through db->settings.
    for (const auto& binding : core::db::store_bindings()) binding.attach(*db);
    db->set_crypto(std::string("correct horse"), std::string("machine-1"));
    logic = std::make_unique<ui::SettingsLogic>(db, "machine-1");
  }
  void TearDown() override {
    // The logic holds a shared pointer to the database, so it goes first; the handles are then
    // closed before the base class tears down.
    logic.reset();
    db.reset();
    core::db::Database::close_all();
    QuorvaneTest::TearDown();
  }

  std::optional<std::string> stored(const std::string& key) { return db->settings->get_setting(key); }
  // The ASSERT returns from this helper only: after a failed write the test is marked as failed
  // but runs on.
  void store(const std::string& key, const std::string& value) { ASSERT_TRUE(db->settings->set_setting(key, value)); }
  // Key -> plain value column of every stored row, sealed ones as "<sealed>".
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    // Reads the table directly, past the settings store, so neither defaults nor decryption can
    // hide what a row really holds. A NULL in both columns shows as "<null>", which keeps it apart
    // from an empty text.
    auto cursor = db->execute_query("SELECT key, value, value_blob FROM settings");
    for (const auto& row : cursor.fetchall())
      out[row[0].as_text()] = row[2].is_null() ? row[1].opt_text().value_or("<null>") : "<sealed>";
    return out;
  }
  // Returns what the save printed, since a failed save reports its reason on standard output, and
  // passes the save's own verdict out through ok.
  std::string save_quietly(const Json& settings, bool& ok) {
    ::testing::internal::CaptureStdout();
    ok = logic->save_settings(settings);
    return ::testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<core::db::Database> db;
  std::unique_ptr<ui::SettingsLogic> logic;
};

TEST_F(SettingsLogicTest, ANewDatabaseLoadsEveryDefaultAndKeepsFour) {
  const Json loaded = logic->load_settings();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"export_folder", utils::constants::DEFAULT_EXPORT_FOLDER()},
      {"smtp_server", utils::constants::DEFAULT_SMTP_SERVER},
      {"smtp_port", "587"},
      {"smtp_security", "tls"},
      {"smtp_user", ""},
      {"smtp_password", ""},
      {"sender_name", "Payment Notifier"},
      {"machine_id", ""},
      {"auto_export", "true"},
      {"confirm_on_close", "true"},
      {"filter_column_enabled", "false"},
      {"filter_column_string", "eft"},
      {"filter_column_index", "1"},
      {"filter_vendor_name_enabled", "false"},
      {"filter_payment_total_enabled", "false"},
      {"email_subject_template", utils::DEFAULT_EMAIL_SUBJECT},
      {"email_body_template", utils::DEFAULT_EMAIL_BODY},
      {"company_name", "Your Company Ltd."},
      {"vendor_loading_threads", ui::default_vendor_loading_threads(std::thread::hardware_concurrency())},
      {"debug_logging", "false"},
      {"eft_output_profile", "standard"},
      {"column_vendor_name_index", "2"},
      {"column_amount_index", "12"},
      {"column_reference_index", "1"},
      {"collapse_repeat_block_n", "1"},
      {"jobs_per_page", "12"},
      {"vendors_per_page", "50"},
      {"due_date_mode", "today"},
      {"due_date_fixed", ""},
      {"due_date_offset_days", "0"},
  };
  // Has to stop the test on a mismatch, because the loop below indexes expected by position.
  ASSERT_EQ(loaded.size(), expected.size());
  std::size_t i = 0;
  // The map keeps insertion order, so this walk checks the order of the keys as well as their
  // values, both against the table above and against the catalogue.
  for (const auto& [key, value] : loaded.items()) {
    EXPECT_EQ(key, expected[i].first);
    EXPECT_EQ(value, expected[i].second) << key;
    EXPECT_EQ(key, ui::settings_catalogue_keys()[i]);
    ++i;
  }
  // Loading writes back just these four; the other defaults are returned without a row. Index 18
  // is vendor_loading_threads in the table above, so a key inserted before it shifts the index.
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{
                        {"export_folder", utils::constants::DEFAULT_EXPORT_FOLDER()},
                        {"jobs_per_page", "12"},
                        {"vendor_loading_threads", expected[18].second},
                        {"vendors_per_page", "50"},
                    }));
}

TEST_F(SettingsLogicTest, StoredValuesAreReturnedAsStoredAndBlankOnesWrittenBack) {
  const struct {
    // stored is the row before the load, loaded is what the first load returns, and kept is the
    // row afterwards. The blank export folder has three different stages: it is returned blank,
    // replaced by the default in the table, and returned as the default by the next load.
    std::string key, stored, loaded, kept;
  } cases[] = {
      {"export_folder", "   ", "   ", utils::constants::DEFAULT_EXPORT_FOLDER()},
      {"jobs_per_page", "0", "0", "0"},
      {"vendors_per_page", "abc", "abc", "abc"},
      {"vendor_loading_threads", "3", "3", "3"},
      {"smtp_user", "", "", ""},
      {"due_date_fixed", "None", "", "None"},  // what an older save wrote for null
      {"sender_name", "Payables", "Payables", "Payables"},
  };
  for (const auto& c : cases) store(c.key, c.stored);
  // A single load serves all rows of the table, which works because no key appears twice.
  const Json loaded = logic->load_settings();
  for (const auto& c : cases) {
    EXPECT_EQ(loaded[c.key], c.loaded) << c.key;
    EXPECT_EQ(stored(c.key), c.kept) << c.key;
  }
  EXPECT_EQ(logic->load_settings()["export_folder"], utils::constants::DEFAULT_EXPORT_FOLDER());
}

TEST_F(SettingsLogicTest, ProcessorRule) {
  // One processor is left free, but the result never drops below one: 8 gives 7, 2 gives 1, and 1
  // gives 1 instead of 0. An unknown count is treated like a single processor.
  const std::pair<std::optional<unsigned>, std::string> cases[] = {
      {8u, "7"}, {16u, "15"}, {3u, "2"}, {2u, "1"}, {1u, "1"}, {std::nullopt, "1"}};
  for (const auto& [processors, expected] : cases) EXPECT_EQ(ui::default_vendor_loading_threads(processors), expected);
}

TEST_F(SettingsLogicTest, APasswordThatNoLongerOpensLoadsEmptyAndIsKept) {
  ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("s3cret"), true));
  // With other crypto the sealed value cannot be opened. The load then returns an empty text
  // without throwing, and must not write that text over the sealed row.
  db->set_crypto(std::string("another password"), std::string("machine-1"));
  EXPECT_EQ(logic->load_settings()["smtp_password"], "");
  EXPECT_EQ(rows()["smtp_password"], "<sealed>");
}

TEST_F(SettingsLogicTest, SaveNormalisesAndStoresTextForms) {
  store("company_name", "Old Name Ltd.");
  // The rows run in order on one database, so a row can build on the one before it: the blank
  // company name keeps "Acme Ltd", not the older name stored above. The Greek word ends in a final
  // sigma, so lowering has to look at a letter's place in the word and not map each letter alone.
  const struct {
    Json value;
    std::string key;
    std::string stored;
  } cases[] = {
      {" SSL ", "smtp_security", "ssl"},
      {"TLS", "smtp_security", "tls"},
      {"", "smtp_security", "tls"},
      {"none", "smtp_security", "tls"},
      {"starttls", "smtp_security", "tls"},
      {"  Acme Ltd  ", "company_name", "Acme Ltd"},
      {"   ", "company_name", "Acme Ltd"},  // blank keeps the stored name
      {"", "eft_output_profile", "standard"},
      {" ATB_CPA005 ", "eft_output_profile", "atb_cpa005"},
      {"Other", "eft_output_profile", "other"},
      {" ÀB ", "eft_output_profile", "àb"},  // Unicode case rules, not ASCII only
      {"ΟΔΟΣ", "eft_output_profile", "οδος"},
      {"\u3000SSL\u00a0", "smtp_security", "ssl"},  // Unicode blanks are trimmed too
      {"FİXED", "due_date_mode", "today"},        // İ lowers to i and a dot: no mode word
      {"Fixed", "due_date_mode", "fixed"},
      {"", "due_date_mode", "today"},
      {"weekly", "due_date_mode", "today"},
      {25, "jobs_per_page", "25"},
      {12.0, "column_amount_index", "12.0"},
      {-3, "filter_column_index", "-3"},
      {nullptr, "due_date_fixed", ""},
      {true, "auto_export", "true"},
      {false, "debug_logging", "false"},
      {nullptr, "smtp_server", ""},
      {"/srv/exports", "export_folder", "/srv/exports"},
  };
  for (const auto& c : cases) {
    bool ok = false;
    // Each round saves a map with a single key; the empty output shows that nothing was reported
    // as an error.
    EXPECT_EQ(save_quietly(Json{{c.key, c.value}}, ok), "");
    EXPECT_TRUE(ok);
    // Values that are not text are stored in their JSON form, so 12.0 keeps its fraction as "12.0"
    // and true becomes "true". Null is stored as an empty text, not as "null".
    EXPECT_EQ(stored(c.key), c.stored) << c.key << " = " << c.value.dump();
  }
  // The null above left an empty row for the server, and a load answers an empty server with the
  // default.
  EXPECT_EQ(logic->load_settings()["smtp_server"], utils::constants::DEFAULT_SMTP_SERVER);
}

TEST_F(SettingsLogicTest, SaveIgnoresKeysItDoesNotWrite) {
  // Nothing has been loaded or saved yet, so no defaults have been written back that could blur
  // the comparison.
  const auto before = rows();
  // Ignored keys are not an error: the save still succeeds. In particular a caller cannot open the
  // notification gate by passing smtp_valid, and machine_id is not saved although a load returns
  // it.
  for (const Json& map : {Json::object(), Json{{"machine_id", "x"}, {"smtp_valid", "true"},
                                                {"payments_processed_total", "9"}, {"unknown", "y"}}}) {
    bool ok = false;
    (void)save_quietly(map, ok);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(rows(), before);
}

// The SMTP user is the notices' sender address: one longer than SMTP carries is refused, and
// so is a port no notice can connect to. A refused value writes nothing of the save, not even
// the keys before it.
TEST_F(SettingsLogicTest, ARefusedSenderOrPortWritesNothing) {
  bool ok = false;
  // 242 letters plus the 12 characters of "@example.org" make exactly 254, the longest sender that
  // is accepted; the extra "x" below makes 255.
  const std::string longest = std::string(242, 'a') + "@example.org";
  (void)save_quietly(Json{{"export_folder", "/srv/eft"}, {"smtp_server", "mail.example.org"}, {"smtp_user", longest}},
                     ok);
  EXPECT_TRUE(ok);
  // The gate is opened before the snapshot, so the comparison also shows that a refused save with
  // a changed server does not close it.
  store("smtp_valid", "true");
  const auto before = rows();
  const struct {
    Json refused;
    // The exact printed line. An overlong value is cut: of 300 digits the first 200 are shown,
    // followed by the full length.
    std::string said;
  } cases[] = {
      {Json{{"smtp_user", longest + "x"}},
       "Error saving settings: The SMTP user (the sender address) is longer than 254 octets\n"},
      {Json{{"smtp_port", 70000}}, "Error saving settings: Invalid SMTP port: 70000\n"},
      {Json{{"smtp_port", "0"}}, "Error saving settings: Invalid SMTP port: 0\n"},
      {Json{{"smtp_port", std::string(300, '9')}},
       "Error saving settings: Invalid SMTP port: " + std::string(200, '9') + "... (300 characters)\n"},
  };
  for (const auto& c : cases) {
    // These values are valid and differ from the stored ones, so a write made before or after the
    // refused key would show up in the rows.
    Json map = {{"export_folder", "/elsewhere"}, {"smtp_server", "changed.example.org"}, {"sender_name", "Desk"}};
    map.update(c.refused);
    EXPECT_EQ(save_quietly(map, ok), c.said);
    EXPECT_FALSE(ok);
    EXPECT_EQ(rows(), before) << c.refused.dump();
  }
}

TEST_F(SettingsLogicTest, TheSmtpPasswordIsSealedAndAnEmptyOneKeepsIt) {
  bool ok = false;
  (void)save_quietly(Json{{"smtp_password", "s3cret"}}, ok);
  EXPECT_TRUE(ok);
  // The raw row is sealed, while the store's getter on the next line opens it again.
  EXPECT_EQ(rows()["smtp_password"], "<sealed>");
  EXPECT_EQ(stored("smtp_password"), "s3cret");
  // An empty text and null both mean that the password was left unchanged, so neither may clear
  // it.
  for (const Json& unchanged : {Json(""), Json(nullptr)}) {
    (void)save_quietly(Json{{"smtp_password", unchanged}}, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored("smtp_password"), "s3cret");
  }
}

TEST_F(SettingsLogicTest, AChangedConnectionSettingClosesTheGate) {
  const std::map<std::string, std::string> current = {{"smtp_server", "mail.example.org"},
                                                      {"smtp_port", "587"},
                                                      {"smtp_security", "tls"},
                                                      {"smtp_user", "ap@example.org"}};
  for (const auto& [key, value] : current) store(key, value);
  ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("s3cret"), true));
  const struct {
    Json map;
    // The expected smtp_valid after the save. Values are compared in their stored form, so the
    // number 587 equals the text "587" and " TLS " equals "tls"; neither closes the gate. Names
    // that play no part in the connection leave it open too.
    std::string gate;
  } cases[] = {
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_port", 587}, {"smtp_security", " TLS "},
            {"smtp_user", "ap@example.org"}, {"smtp_password", "s3cret"}},
       "true"},
      {Json{{"sender_name", "Payables"}, {"company_name", "New Co"}}, "true"},
      {Json{{"smtp_password", ""}}, "true"},
      {Json{{"smtp_server", "smtp.example.org"}}, "false"},
      {Json{{"smtp_port", "2525"}}, "false"},
      {Json{{"smtp_security", "ssl"}}, "false"},
      {Json{{"smtp_user", "other@example.org"}}, "false"},
      {Json{{"smtp_password", "n3w"}}, "false"},
  };
  for (const auto& c : cases) {
    // Everything is put back for each case, because the one before may have saved a different
    // server, port or password and closed the gate.
    store("smtp_valid", "true");
    for (const auto& [key, value] : current) store(key, value);
    ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("s3cret"), true));
    bool ok = false;
    (void)save_quietly(c.map, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(stored("smtp_valid"), c.gate) << c.map.dump();
  }
}

TEST_F(SettingsLogicTest, AFailedWriteStopsTheSaveWithTheKeysBeforeItWritten) {
  Json all = Json::object();
  // Each key gets a new value so that a write can be recognised. The port has to be a valid
  // number, or the save would be refused before its first write.
  for (const auto& key : ui::settings_catalogue_keys())
    if (key != "machine_id") all[key] = key == "smtp_port" ? "2525" : "new " + key;
  db->set_crypto(std::nullopt);  // the password cannot be sealed
  // Starts as true, so the false below must come from the save.
  bool ok = true;
  const std::string out = save_quietly(all, ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out.rfind("Error saving settings: ", 0), 0u) << out;
  EXPECT_NE(out.find("Crypto instance not set"), std::string::npos) << out;
  const auto now = rows();
  // The save is not rolled back: keys written before the password keep their new values.
  for (const char* key : {"export_folder", "smtp_server", "smtp_port", "smtp_user"}) EXPECT_TRUE(now.count(key)) << key;
  EXPECT_EQ(now.at("smtp_security"), "tls");  // "new smtp_security" normalised
  // The gate is closed even though the save failed, since the server and port in the table have
  // already changed and an earlier test no longer covers them.
  EXPECT_EQ(now.at("smtp_valid"), "false");
  // These keys come after the password, so the save never reached them.
  for (const char* key : {"smtp_password", "sender_name", "due_date_offset_days"}) EXPECT_FALSE(now.count(key)) << key;
}

}  // namespace
}  // namespace quorvane::testing
