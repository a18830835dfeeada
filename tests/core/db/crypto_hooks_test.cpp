/*
 * Tests how Database seals and opens stored text, one value at a time and in batches, and which
 * settings switch encryption on. set_crypto comes first, since sealing and opening fail with a
 * CryptoError until both a password and a machine identifier are set. Sealing yields the data, a
 * salt and two encrypted keys; opening takes the envelope route when a user key is given and the
 * direct route when it is not. Failures are checked twice, by the exception text and by the lines
 * captured from the core.db.base logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db/base.h"
#include "core/db/base_testing.h"
#include "core/db/db_test_support.h"
#include "utils/pbkdf2_batch_testing.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;
constexpr const char* kNotSet = "Crypto instance not set. Call set_crypto() first.";
constexpr const char* kLog = "core.db.base";

class CryptoHooksTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    db_ = std::make_unique<Database>((tmp() / "db" / "prod-jobs.db").string());
  }
  // The Database goes before the thread's connections are closed, and both go before the base
  // class finishes.
  void TearDown() override {
    db_.reset();
    connection::close_all_connections();
    QuorvaneTest::TearDown();
  }
  // Hands all four sealed parts back, so a test can say "seal, then open" in one expression.
  std::string open(const utils::EncryptedText& v) {
    return db_->decrypt_data(v.encrypted_data, v.user_salt, v.user_encrypted_key, v.support_encrypted_key);
  }
  // Runs f and returns the text of the CryptoError it must throw. If nothing is thrown, the test
  // is marked as failed and an empty string comes back; an exception of another type passes
  // through.
  template <class F>
  static std::string crypto_error(F f) {
    try {
      f();
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.code(), "CRYPTO_ERROR");
      return e.what();
    }
    ADD_FAILURE() << "no CryptoError";
    return {};
  }
  std::unique_ptr<Database> db_;
};

TEST_F(CryptoHooksTest, SealedTextOpensUnchanged) {
  db_->set_crypto(std::string("correct horse"), std::string("machine-1"));
  ASSERT_NE(db_->crypto_instance(), nullptr);
  // The texts cover plain digits, multi-byte UTF-8 and the empty string.
  for (const std::string text : {"001,12345,1234567", "Café Société – 東京 ✓", ""}) {
    auto sealed = db_->encrypt_data(text);
    EXPECT_EQ(sealed.user_salt.size(), 16u);
    // The salt and key sizes are fixed and do not depend on the text; the empty string must give
    // the same lengths.
    EXPECT_EQ(sealed.user_encrypted_key.size(), 140u);
    EXPECT_EQ(sealed.support_encrypted_key.size(), 256u);
    EXPECT_EQ(std::string(sealed.encrypted_data.begin(), sealed.encrypted_data.end()).find("12345"), std::string::npos);
    EXPECT_EQ(open(sealed), text);
    // The support copy plays no part in opening.
    EXPECT_EQ(db_->decrypt_data(sealed.encrypted_data, sealed.user_salt, sealed.user_encrypted_key, std::nullopt), text);
    EXPECT_EQ(db_->decrypt_data(sealed.encrypted_data, sealed.user_salt, sealed.user_encrypted_key, Blob(256, 0)), text);
  }
  // Each sealing draws a new salt and data key.
  auto a = db_->encrypt_data(std::string("same"));
  // Because of the fresh salt and key, equal texts do not give equal stored bytes.
  auto b = db_->encrypt_data(std::string("same"));
  EXPECT_NE(a.user_salt, b.user_salt);
  EXPECT_NE(a.encrypted_data, b.encrypted_data);
  // Bytes are sealed as they are.
  EXPECT_EQ(open(db_->encrypt_data(Blob{'o', 'k'})), "ok");
}

TEST_F(CryptoHooksTest, EncryptionIsOnOnlyWhileBothValuesAreSet) {
  // Passing both values to the constructor is not enough; the instance comes from set_crypto.
  Database with_args((tmp() / "db" / "prod-jobs.db").string(), std::string("pw"), std::string("m"));
  EXPECT_EQ(with_args.crypto_instance(), nullptr);
  LogCapture logs({kLog});
  EXPECT_EQ(crypto_error([&] { (void)with_args.encrypt_data(std::string("x")); }), kNotSet);
  // The missing instance is reported before the arguments matter, so these arbitrary bytes give
  // the same message as the sealing call.
  EXPECT_EQ(crypto_error([&] { (void)with_args.decrypt_data(Blob{1}, Blob{2}); }), kNotSet);
  EXPECT_EQ(logs.messages(kLog, spdlog::level::err), (std::vector<std::string>{kNotSet, kNotSet}));

  db_->set_crypto(std::string("pw"));
  // The password is stored even though no instance is made for lack of a machine identifier.
  EXPECT_EQ(core::db::DatabaseTesting::password(*db_), "pw");
  EXPECT_EQ(db_->crypto_instance(), nullptr);
  // The nullopt also clears the earlier password. If "pw" were kept, both values would now be set
  // and an instance would exist.
  db_->set_crypto(std::nullopt, std::string("m"));
  EXPECT_EQ(db_->crypto_instance(), nullptr);
  EXPECT_EQ(db_->machine_id_str(), "m");
  db_->set_crypto(std::string("pw"), std::string("m"));
  EXPECT_NE(db_->crypto_instance(), nullptr);
  // What counts is whether a value is present, not whether it has any characters.
  db_->set_crypto(std::string(""), std::string(""));
  EXPECT_NE(db_->crypto_instance(), nullptr) << "empty text is a value";
}

TEST_F(CryptoHooksTest, AValueSealedUnderAnotherPasswordFailsAfterTheEnvelopeAndDirectTries) {
  db_->set_crypto(std::string("old"), std::string("m"));
  auto sealed = db_->encrypt_data(std::string("secret"));
  db_->set_crypto(std::string("new"), std::string("m"));
  LogCapture logs({kLog});
  // The text ends after the colon because the underlying failure carries no message of its own.
  EXPECT_EQ(crypto_error([&] { (void)open(sealed); }), "Failed to decrypt data: ");
  auto debug = logs.messages(kLog, spdlog::level::debug);
  // The single debug line marks the failed envelope attempt. The direct attempt follows, and its
  // failure is the one reported as an error.
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("Envelope decryption failed (will fall back): "));
  auto errors = logs.messages(kLog, spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error decrypting data: ");

  // An empty password seals, but the envelope refuses it when opening.
  db_->set_crypto(std::string(""), std::string("m"));
  auto with_empty = db_->encrypt_data(std::string("x"));
  EXPECT_EQ(crypto_error([&] { (void)open(with_empty); }), "Failed to decrypt data: ");
}

TEST_F(CryptoHooksTest, TheDirectFormOpensWithoutAnEnvelopeAttempt) {
  db_->set_crypto(std::string("pw"), std::string("m"));
  // A separate key with the same password and machine identifier stands for the direct form: its
  // own salt is stored beside the token, with no encrypted key.
  utils::Crypto key("pw", std::string("m"));
  auto token = key.encrypt(std::string_view("direct text"));
  LogCapture logs({kLog});
  EXPECT_EQ(db_->decrypt_data(token, key.get_salt()), "direct text");
  // An empty key blob is treated like an absent one.
  EXPECT_EQ(db_->decrypt_data(token, key.get_salt(), Blob{}), "direct text");
  // A failed envelope attempt would leave a debug line, so an empty list shows that none was made.
  EXPECT_TRUE(logs.messages(kLog, spdlog::level::debug).empty());

}

// A direct-form value that is not text: the error and the log give where, never which byte
// of the plaintext, in the crypto module's own words.
TEST_F(CryptoHooksTest, ADirectFormValueThatIsNotTextNamesOnlyThePosition) {
  db_->set_crypto(std::string("pw"), std::string("m"));
  utils::Crypto key("pw", std::string("m"));
  // Each position is where the bad sequence starts, not where decoding stops. In the last case
  // 0xc3 at index 1 lacks its continuation; the mismatch shows at index 2, but 1 is reported.
  const std::vector<std::pair<Blob, std::size_t>> cases = {
      {{0xff, 0x41}, 0},               // no start byte
      {{0x61, 0x62, 0xc3}, 2},         // cut short at the end
      {{0x61, 0xe0, 0x80, 0x80}, 1},   // overlong form
      {{0xed, 0xa0, 0x80}, 0},         // a surrogate
      {{0x61, 0xc3, 0x41, 0x42}, 1},   // a lead byte without its continuation
  };
  for (const auto& [plain, position] : cases) {
    LogCapture logs({kLog});
    // Encrypting raw bytes skips any need for valid text, so a correct key later opens them and
    // the failure comes from the UTF-8 check alone.
    auto sealed = key.encrypt(plain);
    const std::string expected = "'utf-8' codec can't decode the payload at position " + std::to_string(position) +
                                 ": invalid UTF-8";
    EXPECT_EQ(crypto_error([&] { (void)db_->decrypt_data(sealed, key.get_salt()); }),
              "Failed to decrypt data: " + expected);
    // Goes through the captured records of every level, not just the errors, because a debug line
    // could give away plaintext as well.
    for (const auto& record : logs.records()) {
      EXPECT_EQ(record.message.find("0x"), std::string::npos) << record.message;
      EXPECT_EQ(record.message.find("byte"), std::string::npos) << record.message;
    }
    auto errors = logs.messages(kLog, spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], "Error decrypting data: " + expected);
  }
}

// What decrypt_data gives for one value: its text, or the text of its CryptoError.
std::string outcome_of(const OpenedData& opened) {
  // The prefixes keep a text from being mistaken for an error with the same wording.
  if (opened.text) return "text: " + *opened.text;
  try {
    // Rethrowing a null exception pointer is undefined, so an entry without text must carry an
    // error.
    std::rethrow_exception(opened.error);
  } catch (const CryptoError& e) {
    return std::string("error: ") + e.what();
  }
}

// A group holds every kind of stored value side by side; each comes out as it does alone.
TEST_F(CryptoHooksTest, ABatchOpensEachValueAsDecryptDataDoesAlone) {
  db_->set_crypto(std::string("old"), std::string("m"));
  // Has to be sealed before the password changes below; it then serves as the value that no longer
  // opens.
  const auto under_old = db_->encrypt_data(std::string("old secret"));
  db_->set_crypto(std::string("pw"), std::string("m"));
  const utils::Crypto direct("pw", std::string("m"));
  const auto not_text = direct.encrypt(Blob{0x61, 0xff});
  std::vector<SealedData> values;
  auto envelope = [&](const std::string& text) {
    auto v = db_->encrypt_data(text);
    return SealedData{v.encrypted_data, v.user_salt, v.user_encrypted_key, v.support_encrypted_key};
  };
  // The order matters to the log checks below. Index 0 is an envelope, 1 the direct form, 2 sealed
  // under the old password, 3 without data, 4 without a salt, 5 not valid text, and 6 to 10 are
  // more envelopes.
  values.push_back(envelope("001,12345,1234567"));
  values.push_back({direct.encrypt(std::string_view("direct text")), direct.get_salt(), std::nullopt, std::nullopt});
  values.push_back({under_old.encrypted_data, under_old.user_salt, under_old.user_encrypted_key, std::nullopt});
  values.push_back({std::nullopt, direct.get_salt(), std::nullopt, std::nullopt});
  values.push_back({values[0].encrypted_data, std::nullopt, values[0].user_encrypted_key, std::nullopt});
  values.push_back({not_text, direct.get_salt(), Blob{}, std::nullopt});
  for (int i = 0; i < 5; ++i) values.push_back(envelope("Caf\xC3\xA9 " + std::to_string(i)));

  // Results of opening each value by itself, which the batch must match entry by entry.
  std::vector<std::string> alone;
  for (const auto& v : values) {
    try {
      alone.push_back("text: " + db_->decrypt_data(v.encrypted_data, v.user_salt, v.user_encrypted_key,
                                                     v.support_encrypted_key));
    } catch (const CryptoError& e) {
      alone.push_back(std::string("error: ") + e.what());
    }
  }
  // Pins two known results, so the comparison cannot pass merely because both ways fail alike.
  ASSERT_EQ(alone[0], "text: 001,12345,1234567");
  ASSERT_EQ(alone[1], "text: direct text");
  // The batch runs once with the SHA extensions allowed and once without, and must give the same
  // results; the first run is skipped on a CPU that lacks them.
  for (const bool lanes : {true, false}) {
    if (lanes && !utils::cpu_has_sha_extensions()) continue;
    utils::Pbkdf2BatchTesting::allow_sha_extensions(lanes);
    // One log per value, matched by index, so the list must be as long as the values.
    std::vector<utils::HeldLog> logs(values.size());
    const auto opened = db_->decrypt_data_batch(values, logs);
    ASSERT_EQ(opened.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(outcome_of(opened[i]), alone[i]) << i;
    // Each value's lines went to its own log: the opened ones log nothing, the failed ones their error.
    EXPECT_TRUE(logs[0].empty());
    EXPECT_FALSE(logs[2].empty());
    EXPECT_FALSE(logs[3].empty());
  }
  // The last pass leaves the extensions switched off, so they are allowed again for the tests that
  // follow.
  utils::Pbkdf2BatchTesting::allow_sha_extensions(true);

  db_->set_crypto(std::nullopt, std::nullopt);
  // Without an instance the opening batch does not throw as a whole; each entry carries the error.
  // The sealing batch in the next test throws instead.
  for (const auto& opened : db_->decrypt_data_batch(values)) EXPECT_EQ(outcome_of(opened), std::string("error: ") + kNotSet);
}

TEST_F(CryptoHooksTest, ABatchSealsEachTextUnderItsOwnSalt) {
  EXPECT_EQ(crypto_error([&] { (void)db_->encrypt_data_batch(std::vector<std::string>{"x"}); }), kNotSet);
  db_->set_crypto(std::string("correct horse"), std::string("machine-1"));
  const std::vector<std::string> texts = {"001,12345,1234567", "", "Caf\xC3\xA9", "a", "b", "c", "d", "e", "f"};
  const auto sealed = db_->encrypt_data_batch(texts);
  ASSERT_EQ(sealed.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(open(sealed[i]), texts[i]);
    // Each salt is compared with the one before it, which would catch one salt shared by the whole
    // batch.
    if (i > 0) {
      EXPECT_NE(sealed[i].user_salt, sealed[i - 1].user_salt);
    }
  }
  EXPECT_TRUE(db_->encrypt_data_batch({}).empty());
}

TEST_F(CryptoHooksTest, AnEmptyMachineIdentifierFallsBackToTheStoredSetting) {
  (void)db_->execute_query("INSERT INTO settings (key, value) VALUES ('machine_id', 'stored-id')");
  db_->set_crypto(std::string("pw"), std::string(""));
  // A second Database on the same file is given the stored identifier directly and so acts as an
  // independent check of the key in use.
  Database reader(db_->get_db_path());
  reader.set_crypto(std::string("pw"), std::string("stored-id"));

  // Before any sealing, opening uses the empty identifier.
  auto under_stored = reader.encrypt_data(std::string("early"));
  // Opening does not look up the stored setting, so the two objects still use different keys here.
  EXPECT_EQ(crypto_error([&] { (void)open(under_stored); }), "Failed to decrypt data: ");

  // Sealing is what triggers the look-up: the empty identifier is replaced by "stored-id" before
  // the key is made.
  auto sealed = db_->encrypt_data(std::string("bank data"));
  EXPECT_EQ(db_->machine_id_str(), "stored-id");
  EXPECT_EQ(reader.decrypt_data(sealed.encrypted_data, sealed.user_salt, sealed.user_encrypted_key), "bank data");
  // The value that failed above opens now, because db_ keeps the identifier it found.
  EXPECT_EQ(open(under_stored), "early");

  // Without the row, the empty identifier keys like none; a failing look-up is no failure.
  (void)db_->execute_script("DROP TABLE settings; CREATE TABLE settings (key TEXT PRIMARY KEY);");
  db_->set_crypto(std::string("pw"), std::string(""));
  // The rebuilt settings table has no value column, so the look-up fails; sealing carries on with
  // the empty identifier.
  auto plain = db_->encrypt_data(std::string("v"));
  EXPECT_EQ(db_->machine_id_str(), "");
  Database none_id(db_->get_db_path());
  none_id.set_crypto(std::string("pw"), std::nullopt);
  // An absent identifier, unlike an empty one, leaves encryption off.
  EXPECT_EQ(none_id.crypto_instance(), nullptr);
  EXPECT_EQ(open(plain), "v");
}

TEST_F(CryptoHooksTest, HooksOnManyThreadsSurviveSignInsOnAnother) {
  db_->set_crypto(std::string("pw"), std::string("m"));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // The signer sets the same password and identifier each time, so a value sealed before a sign-in
  // must still open after it. Any failure therefore comes from replacing the instance while it is
  // in use.
  std::thread signer([&] {
    while (!stop) db_->set_crypto(std::string("pw"), std::string("m"));
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the shared counter
    // is captured by reference.
    workers.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto text = "value " + std::to_string(t) + "/" + std::to_string(i);
        try {
          if (open(db_->encrypt_data(text)) != text) ++failures;
        } catch (const std::exception&) {
          // Exceptions are counted here, since one that left the thread function would end the
          // whole program.
          ++failures;
        }
      }
    });
  }
  // The workers are joined before the signer is stopped, so sign-ins go on during all 12 round
  // trips.
  for (auto& w : workers) w.join();
  stop = true;
  signer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvane::core::db
