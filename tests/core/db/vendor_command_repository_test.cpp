/*
 * Checks how vendors are inserted, updated and deleted by reading the stored rows back, since the
 * answer alone does not show whether bank numbers were sealed. Writes go through the vendor
 * repository, or straight to its command part when a test hands over a package sealed ahead. The
 * raw columns show what lies in the table, while a read through the repository shows what opens
 * under the current sign-in. Signing in again replaces the encryption in force, so the order of
 * sign-ins and writes decides which packages can be opened, merged or taken over.
 */
#include "core/db/repositories/vendor/vendor_command_repository.h"

#include <gtest/gtest.h>

#include "core/db/exceptions.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store_test_support.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;

// Must equal the name the repository logs under: with another name the captured lists stay empty,
// the counts fail, and the check that nothing was logged as an error would pass without testing
// anything.
constexpr const char* kLog = "core.db.repositories.vendor.vendor_command_repository";
// The innermost part of the error text. The tests put the wrappers of the outer layers in front,
// as in "Failed to insert vendor: Failed to encrypt banking package: " followed by this.
constexpr const char* kNoCrypto = "Crypto instance not set. Call set_crypto() first.";

// Gives two views of one vendor: row() and parts() read the table as it stands, numbers() reads
// through the store and so needs the right sign-in to see sealed values.
class VendorWriteTest : public quorvane::testing::StoreTest {
 protected:
  VendorRepository& vendors() { return *database->vendors; }
  Row row(std::int64_t id) { return raw_row("SELECT * FROM vendors WHERE id = ?", {id}); }
  // The four package columns in the order of SealedBanking::parts. Tests compare the two position
  // by position, so the order of this SELECT must not change.
  std::vector<Value> parts(std::int64_t id) {
    return raw_row("SELECT account_number, account_salt, account_user_key, account_support_key FROM vendors "
                   "WHERE id = ?",
                   {id})
        .values();
  }
  // Opens the package by way of get_vendor. The vendor must exist, as the optional is dereferenced
  // unchecked. A null becomes nullopt while an empty text would stay "", so a number stored empty
  // instead of dropped makes a comparison fail.
  BankNumbers numbers(std::int64_t id) {
    auto record = *vendors().get_vendor(id);
    auto text = [&](const char* key) {
      return record[key].is_null() ? std::optional<std::string>() : record[key].get<std::string>();
    };
    // Account first, then institution and transit. The expected values are written by position, so
    // {"999", "002", "12345"} means account 999, although the VendorData initialisers name the
    // account last.
    return {text("account_number"), text("institution_number"), text("transit_number")};
  }
  // Also true for an empty list, so it says something only about a row that was found.
  static bool all_null(const std::vector<Value>& values) {
    return std::all_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); });
  }
  std::int64_t count() { return database->execute_query("SELECT COUNT(*) FROM vendors").fetchone()->values()[0].as_int(); }
};

// Without bank numbers there is nothing to seal, so the insert must not ask for the encryption,
// which is not set up yet at this point.
TEST_F(VendorWriteTest, ANameAloneMakesAVendorWithoutBankDetailsEvenBeforeSignIn) {
  // Seconds since 1970 and microseconds: 1741944413 is 09:26:53 UTC on 14 March 2025, and 589793
  // becomes the fraction in the stored text.
  fix_clock(1741944413, 589793);
  const auto id = vendors().insert_vendor({.name = "Acme Feeds Ltd."});
  const Row stored = row(id);
  for (const char* column : {"email", "contact_name", "institution_number", "transit_number", "account_number",
                             "account_salt", "account_user_key", "account_support_key", "notes"})
    EXPECT_TRUE(stored[column].is_null()) << column;
  EXPECT_EQ(stored["created_at"].as_text(), "2025-03-14T09:26:53.589793");
  EXPECT_EQ(stored["updated_at"], stored["created_at"]);

  sign_in();
  // Signed in, a package could be sealed, so null parts here show that empty numbers count as no
  // numbers, and not that the encryption was missing.
  const auto empty_numbers = vendors().insert_vendor({.name = "Blank", .institution_number = "", .transit_number = "",
                                                      .account_number = ""});
  EXPECT_TRUE(all_null(parts(empty_numbers)));
}

// The sealed text must match Python's JSON output to the character: keys in this order, with a
// space after each colon and comma.
TEST_F(VendorWriteTest, ThePackageIsTheExactTextPythonOpensAndDumps) {
  sign_in();
  const auto id = vendors().insert_vendor({.name = "Acme", .email = "ap@acme.example", .institution_number = "001",
                                           .transit_number = "12345", .account_number = "1234567890"});
  const std::string expected = R"({"account_number": "1234567890", "institution_number": "001", "transit_number": "12345"})";
  EXPECT_EQ(open_with_python("vendors", std::to_string(id), "account_number", "account_salt", "account_user_key"),
            expected);
  // Checks the expected text itself, so a difference in the comparison above lies with the store
  // and not with a wrong expectation.
  EXPECT_EQ(python_dumps(R"({"account_number": "1234567890", "institution_number": "001", "transit_number": "12345"})"),
            expected);
  const Row stored = row(id);
  EXPECT_EQ(stored["account_salt"].as_blob().size(), 16u);
  EXPECT_EQ(stored["account_user_key"].as_blob().size(), 140u);
  EXPECT_EQ(stored["account_support_key"].as_blob().size(), 256u);
  // These two numbers live inside the package only. A value here would be a readable copy beside
  // the sealed one.
  EXPECT_TRUE(stored["institution_number"].is_null());
  EXPECT_TRUE(stored["transit_number"].is_null());

  // A number that was not given has no key at all in the package, rather than a key with null.
  const auto partial = vendors().insert_vendor({.name = "Only Institution", .institution_number = "001"});
  EXPECT_EQ(open_with_python("vendors", std::to_string(partial), "account_number", "account_salt", "account_user_key"),
            R"({"institution_number": "001"})");
}

// The test does not sign in, which is what makes the case with an account number fail. The first
// insert supplies the name that the next one clashes with.
TEST_F(VendorWriteTest, InsertFailuresAddNothing) {
  (void)vendors().insert_vendor({.name = "Acme"});
  struct Case {
    VendorData vendor;
    std::string message;
    // Tells which exception type is due: true for IntegrityError, false for QueryError.
    bool integrity;
  };
  const std::vector<Case> cases = {
      {{.name = "Acme"}, "Vendor name 'Acme' already exists", true},
      {{.name = "Beta", .account_number = "1234567"},
       std::string("Failed to insert vendor: Failed to encrypt banking package: ") + kNoCrypto, false},
      {{.email = "x@y.example"},
       "Failed to insert vendor: Failed to execute query: NOT NULL constraint failed: vendors.name", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture capture({kLog});
    try {
      (void)vendors().insert_vendor(c.vendor);
      // Records the failure and goes on, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const IntegrityError& e) {
      EXPECT_TRUE(c.integrity);
      // One side is a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(e.what(), c.message);
    } catch (const QueryError& e) {
      EXPECT_FALSE(c.integrity);
      EXPECT_EQ(e.what(), c.message);
      EXPECT_TRUE(e.details().empty());
    }
    // Each failed insert logs two errors, and the single row left is the first Acme.
    EXPECT_EQ(capture.messages(kLog, spdlog::level::err).size(), 2u);
    EXPECT_EQ(count(), 1);
  }
}

// The first insert seals with a working key file. The file is then overwritten, so both an insert
// and an update that need sealing must fail and leave the table as it was.
TEST_F(VendorWriteTest, ASealingFailureBecomesTheWritersQueryError) {
  sign_in();
  const auto id = vendors().insert_vendor({.name = "Acme", .account_number = "1234567"});
  const auto before = row(id).values();
  quorvane::testing::write_file(data_dir() / "assets" / "support_public_key.pem", "not a key");
  const std::string nested = "Failed to encrypt banking package: Failed to encrypt data: ";
  try {
    (void)vendors().insert_vendor({.name = "Beta", .transit_number = "12345"});
    ADD_FAILURE() << "no error";
  } catch (const QueryError& e) {
    // rfind with position 0 tests the beginning only. What follows the prefix is the detail of the
    // key error, which is not pinned here.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to insert vendor: " + nested, 0), 0u) << e.what();
  }
  try {
    (void)vendors().update_vendor(id, {.transit_number = "12345"});
    ADD_FAILURE() << "no error";
  } catch (const QueryError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to update vendor: " + nested, 0), 0u) << e.what();
  }
  EXPECT_EQ(count(), 1);
  // Compares the whole row, so even a changed updated_at would show that the failed update had
  // written something.
  EXPECT_EQ(row(id).values(), before);
}

TEST_F(VendorWriteTest, PlainFieldsKeepTheirValueUnlessGivenAndTheEmptyTextCounts) {
  sign_in();
  fix_clock(1741944413, 0);
  const auto id = vendors().insert_vendor({.name = "Acme", .email = "ap@acme.example", .contact_name = "Jo",
                                           .account_number = "1234567", .notes = "n1"});
  // Kept to compare the sealed columns byte for byte. Sealing again gives other bytes even for the
  // same numbers, so equality shows that the package was left alone.
  const auto before = row(id);
  fix_clock(1741944473, 250);
  EXPECT_TRUE(vendors().update_vendor(id, {.notes = "n2"}));
  auto after = row(id);
  EXPECT_EQ(after["notes"].as_text(), "n2");
  for (const char* column : {"name", "email", "contact_name", "account_number", "account_salt", "account_user_key",
                             "account_support_key", "created_at"})
    EXPECT_EQ(after[column], before[column]) << column;
  // Sixty seconds after the insert, with 250 microseconds padded to six digits.
  EXPECT_EQ(after["updated_at"].as_text(), "2025-03-14T09:27:53.000250");

  // For a plain field the empty text is a value and is stored as "". For a bank number it means
  // removal, as the merge cases show.
  EXPECT_TRUE(vendors().update_vendor(id, {.email = ""}));
  EXPECT_EQ(row(id)["email"].as_text(), "");
  // An update that gives no field at all still succeeds on an existing vendor and keeps each
  // value.
  EXPECT_TRUE(vendors().update_vendor(id));
  EXPECT_EQ(row(id)["email"].as_text(), "");
  EXPECT_EQ(row(id)["contact_name"].as_text(), "Jo");
  EXPECT_TRUE(vendors().update_vendor(id, {.name = "Acme"}));  // its own name is no clash
}

// Each case inserts a vendor, applies the changes and opens the result. For example account
// 1234567890, institution 001 and transit 12345, changed by institution 002 and account 999, give
// 999, 002 and the untouched 12345.
TEST_F(VendorWriteTest, BankNumbersMergeIntoTheStoredPackage) {
  sign_in();
  struct Case {
    std::string name;
    BankNumbers initial;
    VendorData changes;
    BankNumbers expected;
    // True when no number is left after the merge. All four columns must then be null, instead of
    // holding a package with nothing in it.
    bool package_removed;
  };
  const BankNumbers full{"1234567890", "001", "12345"};
  const std::vector<Case> cases = {
      {"transit only", full, {.transit_number = "54321"}, {"1234567890", "001", "54321"}, false},
      {"institution and account", full, {.institution_number = "002", .account_number = "999"},
       {"999", "002", "12345"}, false},
      {"empty account drops it", full, {.account_number = ""}, {std::nullopt, "001", "12345"}, false},
      {"all three replace", full, {.institution_number = "003", .transit_number = "11111", .account_number = "1"},
       {"1", "003", "11111"}, false},
      {"all three empty", full, {.institution_number = "", .transit_number = "", .account_number = ""},
       {std::nullopt, std::nullopt, std::nullopt}, true},
      {"last number emptied", {"1234567", std::nullopt, std::nullopt}, {.account_number = ""},
       {std::nullopt, std::nullopt, std::nullopt}, true},
      {"no package yet", {}, {.transit_number = "12345"}, {std::nullopt, std::nullopt, "12345"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names are unique, so the counter gives each case its own vendor.
    const auto id = vendors().insert_vendor({.name = "Vendor " + std::to_string(++n),
                                             .institution_number = c.initial.institution_number,
                                             .transit_number = c.initial.transit_number,
                                             .account_number = c.initial.account_number});
    const auto before = parts(id);
    EXPECT_TRUE(vendors().update_vendor(id, c.changes));
    EXPECT_EQ(numbers(id), c.expected);
    const auto after = parts(id);
    EXPECT_EQ(all_null(after), c.package_removed);
    // A merge seals anew, and salt, keys and sealed text must all change with it. The case that
    // starts without a package has no earlier parts to compare.
    if (!c.package_removed && !all_null(before)) {
      for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(after[i], before[i]) << "part " << i;
    }
  }
}

// The stored package was sealed under another password and cannot be opened now. With all three
// numbers given nothing of it is needed, so the update must succeed where a partial one is
// refused.
TEST_F(VendorWriteTest, AllThreeNumbersDoNotOpenTheStoredPackage) {
  sign_in("old password");
  const auto id = vendors().insert_vendor({.name = "Acme", .account_number = "1234567"});
  sign_in();
  LogCapture capture({"core.db.repositories.vendor.vendor_crypto_service"});
  EXPECT_TRUE(vendors().update_vendor(id, {.institution_number = "001", .transit_number = "12345",
                                           .account_number = "7654321"}));
  // An attempt to open the old package would be logged here as an error, even if the update then
  // went on.
  EXPECT_TRUE(capture.messages("core.db.repositories.vendor.vendor_crypto_service", spdlog::level::err).empty());
  EXPECT_EQ(numbers(id), (BankNumbers{"7654321", "001", "12345"}));
}

TEST_F(VendorWriteTest, APackageSealedAheadIsTakenOnlyWhereTheWriteWouldSealTheSame) {
  sign_in();
  auto& commands = vendors().command_repo;
  // Turns the array into the vector that parts() returns. Since every sealing gives different
  // bytes, equal parts mean the given package was stored, and unequal parts mean the write sealed
  // its own.
  auto sealed_parts = [](const SealedBanking& sealed) { return std::vector<Value>(sealed.parts.begin(), sealed.parts.end()); };
  const VendorData acme{.name = "Acme", .institution_number = "001", .transit_number = "12345", .account_number = "111"};

  // An insert takes the package of its own numbers, sealed under the encryption in force.
  const SealedBanking ahead = commands.seal_banking(acme);
  const auto taken = commands.insert_vendor(acme, &ahead);
  EXPECT_EQ(parts(taken), sealed_parts(ahead));
  EXPECT_EQ(numbers(taken), (BankNumbers{"111", "001", "12345"}));

  VendorData other = acme;
  other.name = "Other";
  other.account_number = "222";
  // The package holds account 111 but the write says 222. Taking it would store the wrong number,
  // so the insert seals again.
  const auto refused_numbers = commands.insert_vendor(other, &ahead);
  EXPECT_NE(parts(refused_numbers), sealed_parts(ahead));
  EXPECT_EQ(numbers(refused_numbers), (BankNumbers{"222", "001", "12345"}));

  sign_in();  // a new encryption object: what was sealed before is sealed again
  VendorData later = acme;
  later.name = "Later";
  const auto resealed = commands.insert_vendor(later, &ahead);
  EXPECT_NE(parts(resealed), sealed_parts(ahead));
  EXPECT_EQ(numbers(resealed), (BankNumbers{"111", "001", "12345"}));

  // All three numbers do not depend on the stored row.
  const VendorData all{.institution_number = "003", .transit_number = "33333", .account_number = "333"};
  // Sealed without a row, yet an update may take it, because the three given numbers replace
  // whatever is stored.
  const SealedBanking whole = commands.seal_banking(all);
  EXPECT_TRUE(commands.update_vendor(taken, all, &whole));
  EXPECT_EQ(parts(taken), sealed_parts(whole));

  // Some numbers merge with the row they were sealed from, and only with that row.
  const VendorData account_only{.account_number = "444"};
  // The row holds 333, 003 and 33333 at this point, so the merge seals 444 with the institution
  // and transit number it found there.
  const SealedBanking merged = commands.seal_banking(account_only, row(taken));
  EXPECT_TRUE(commands.update_vendor(taken, account_only, &merged));
  EXPECT_EQ(parts(taken), sealed_parts(merged));
  EXPECT_EQ(numbers(taken), (BankNumbers{"444", "003", "33333"}));

  // Sealed while the institution was still 003. The next update makes it 006, and taking this
  // package afterwards would bring 003 back, so the write must merge again with the current row.
  const SealedBanking stale = commands.seal_banking({.transit_number = "55555"}, row(taken));
  EXPECT_TRUE(vendors().update_vendor(taken, {.institution_number = "006"}));
  EXPECT_TRUE(commands.update_vendor(taken, {.transit_number = "55555"}, &stale));
  EXPECT_NE(parts(taken), sealed_parts(stale));
  EXPECT_EQ(numbers(taken), (BankNumbers{"444", "006", "55555"}));

  // A package sealed for an insert is no merge.
  const SealedBanking for_insert = commands.seal_banking({.account_number = "777"});
  // The package holds the account number alone. Stored as it is, it would lose institution 006 and
  // transit 55555.
  EXPECT_TRUE(commands.update_vendor(taken, {.account_number = "777"}, &for_insert));
  EXPECT_NE(parts(taken), sealed_parts(for_insert));
  EXPECT_EQ(numbers(taken), (BankNumbers{"777", "006", "55555"}));
}

// The batch form answers each write as the single form would, so an import sealing whole
// groups ahead stores what it stored sealing record by record.
TEST_F(VendorWriteTest, AGroupSealedTogetherIsWhatEachWriteSealsAlone) {
  sign_in("old password");
  // Sealed under the other password, so after the next sign-in a merge with this row cannot open
  // its package.
  const auto unreadable = vendors().insert_vendor({.name = "Unreadable", .account_number = "999"});
  sign_in();
  auto& commands = vendors().command_repo;
  const auto sealed_row = vendors().insert_vendor(
      {.name = "Sealed", .institution_number = "001", .transit_number = "12345", .account_number = "111"});
  (void)database->execute_query(
      "INSERT INTO vendors (name, institution_number, transit_number, account_number, created_at, updated_at) "
      "VALUES ('Older', '002', '22222', '2222222', 't', 't')");
  const auto older = database->execute_query("SELECT id FROM vendors WHERE name = 'Older'").fetchone()->values()[0].as_int();

  using Request = VendorCommandRepository::SealRequest;
  // The checks below refer to these requests by position. The second member is the row to merge
  // with, and nullopt stands for an insert.
  const std::vector<Request> writes = {
      {{.name = "New", .institution_number = "003", .transit_number = "33333", .account_number = "333"}, std::nullopt},
      {{.name = "No numbers"}, std::nullopt},
      {{.name = "Empty numbers", .institution_number = "", .transit_number = "", .account_number = ""}, std::nullopt},
      {{.account_number = "444"}, row(sealed_row)},                               // merge with a package
      {{.transit_number = "55555", .account_number = ""}, row(older)},            // merge with plain columns
      {{.institution_number = "006", .transit_number = "66666", .account_number = "666"}, row(sealed_row)},
      {{.notes = "only notes"}, row(sealed_row)},                                 // keeps the stored package
      {{.transit_number = "77777"}, row(unreadable)},                             // its package does not open
      {{.account_number = ""}, row(sealed_row)},                                  // merge that keeps two numbers
  };
  // Gives nullopt when there is no package, so an absent package and one that opens can be
  // compared in the same way.
  auto opened = [&](const std::array<Value, 4>& p) -> std::optional<BankNumbers> {
    if (p[0].is_null()) return std::nullopt;
    return commands.crypto_service.open_banking_package(p[0].opt_bytes(), p[1].opt_bytes(), p[2].opt_bytes(),
                                                        p[3].opt_bytes());
  };
  // One result per request, in the same order. A request that cannot be sealed has an empty result
  // and does not stop the others.
  const auto batch = commands.seal_banking_batch(writes);
  ASSERT_EQ(batch.size(), writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<SealedBanking> alone;
    // The single form throws where the batch leaves an empty result. The exception is dropped so
    // that both outcomes can be compared as "no value".
    try {
      alone = commands.seal_banking(writes[i].fields, writes[i].base);
    } catch (const std::exception&) {
    }
    ASSERT_EQ(batch[i].has_value(), alone.has_value());
    if (!alone) continue;
    EXPECT_EQ(batch[i]->given, alone->given);
    EXPECT_EQ(batch[i]->merged_from, alone->merged_from);
    EXPECT_EQ(batch[i]->generation, alone->generation);
    // The sealed bytes differ between any two sealings, so only which parts are null and the
    // opened numbers can be compared.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(batch[i]->parts[k].is_null(), alone->parts[k].is_null()) << k;
    EXPECT_EQ(opened(batch[i]->parts), opened(alone->parts));
  }
  EXPECT_FALSE(batch[7].has_value());
  // The row holds 111, 001 and 12345, and the request changes the account to 444.
  EXPECT_EQ(opened(batch[3]->parts), (BankNumbers{"444", "001", "12345"}));
  EXPECT_EQ(opened(batch[4]->parts), (BankNumbers{std::nullopt, "002", "55555"}));  // an empty number is dropped
  EXPECT_EQ(opened(batch[8]->parts), (BankNumbers{std::nullopt, "001", "12345"}));

  // The writes take what the batch sealed.
  const auto added = commands.insert_vendor(writes[0].fields, &*batch[0]);
  EXPECT_EQ(parts(added), std::vector<Value>(batch[0]->parts.begin(), batch[0]->parts.end()));
  // The row has not changed since the batch read it, so the merge is still valid and is taken as
  // it is.
  EXPECT_TRUE(commands.update_vendor(sealed_row, writes[3].fields, &*batch[3]));
  EXPECT_EQ(parts(sealed_row), std::vector<Value>(batch[3]->parts.begin(), batch[3]->parts.end()));

  // Signed out, nothing with a number is sealed ahead.
  sign_out();
  const auto signed_out = commands.seal_banking_batch(writes);
  // The last of these only empties a number, but the two that remain would have to be opened and
  // sealed again, which needs the encryption too.
  for (const std::size_t i : {0, 3, 4, 5, 7, 8}) EXPECT_FALSE(signed_out[i].has_value()) << i;
  // An insert without numbers, one with empty numbers and an update of the notes seal nothing.
  // They get a result even when signed out, and it is tied to no encryption, hence no generation.
  for (const std::size_t i : {1, 2, 6}) {
    ASSERT_TRUE(signed_out[i].has_value()) << i;
    EXPECT_FALSE(signed_out[i]->generation.has_value());
  }
}

// A merge needs the two numbers that were not given. If they cannot be read the write must stop,
// since sealing 54321 alone would destroy the stored institution and account number.
TEST_F(VendorWriteTest, APartialUpdateOfAPackageThatDoesNotOpenIsRefused) {
  sign_in("old password");
  const auto id = vendors().insert_vendor({.name = "Acme", .institution_number = "001", .transit_number = "12345",
                                           .account_number = "1234567"});
  const auto before = row(id).values();
  sign_in();
  try {
    (void)vendors().update_vendor(id, {.transit_number = "54321"});
    FAIL() << "no error";
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "Failed to update vendor: stored banking details cannot be opened");
  }
  EXPECT_EQ(row(id).values(), before);
  EXPECT_TRUE(vendors().update_vendor(id, {.notes = "still editable"}));  // no bank number: nothing to merge
  // Under the first password the package still opens with its old numbers, so neither the refused
  // update nor the change of notes touched it.
  sign_in("old password");
  EXPECT_EQ(numbers(id), (BankNumbers{"1234567", "001", "12345"}));
}

TEST_F(VendorWriteTest, BankNumbersWithoutEncryptionAreRefusedAndOtherFieldsStillChange) {
  sign_in();
  const auto id = vendors().insert_vendor({.name = "Acme", .account_number = "1234567"});
  const auto stored = parts(id);
  sign_out();
  // One partial change, which would have to merge, and one full change, which only has to seal.
  // Both must end in the same error about the missing encryption.
  for (const auto& changes : {VendorData{.transit_number = "12345"},
                              VendorData{.institution_number = "1", .transit_number = "2", .account_number = "3"}}) {
    try {
      (void)vendors().update_vendor(id, changes);
      ADD_FAILURE() << "no error";
    } catch (const QueryError& e) {
      EXPECT_EQ(e.what(), std::string("Failed to update vendor: Failed to encrypt banking package: ") + kNoCrypto);
    }
  }
  EXPECT_TRUE(vendors().update_vendor(id, {.name = "Acme Ltd."}));
  EXPECT_EQ(parts(id), stored);
  // The stored package opens after signing in again with the same password. A package sealed
  // ahead, in contrast, is not taken over after a new sign-in.
  sign_in();
  EXPECT_EQ(numbers(id), (BankNumbers{"1234567", std::nullopt, std::nullopt}));
}

// Such a row has its numbers as plain text and no package. The first update of a bank number
// merges those columns with the change, seals all three and empties the plain ones.
TEST_F(VendorWriteTest, AnOlderRowsPlainNumbersAreSealedAndCleared) {
  sign_in();
  (void)database->execute_query(
      "INSERT INTO vendors (name, institution_number, transit_number, account_number, created_at, updated_at) "
      "VALUES ('Legacy', '002', '11111', '7654321', 't', 't')");
  const auto id = vendors().get_vendor_by_name("Legacy")->at("id").get<std::int64_t>();
  EXPECT_EQ(numbers(id), (BankNumbers{"7654321", "002", "11111"}));  // shown as stored

  EXPECT_TRUE(vendors().update_vendor(id, {.transit_number = "22222"}));
  const Row stored = row(id);
  EXPECT_TRUE(stored["institution_number"].is_null());
  EXPECT_TRUE(stored["transit_number"].is_null());
  // The column held text before. The blob shows that sealed data has replaced the readable account
  // number.
  EXPECT_TRUE(stored["account_number"].is_blob());
  EXPECT_EQ(open_with_python("vendors", std::to_string(id), "account_number", "account_salt", "account_user_key"),
            R"({"account_number": "7654321", "institution_number": "002", "transit_number": "22222"})");
}

TEST_F(VendorWriteTest, NamesStayUniqueAndMissingVendorsAreNotFound) {
  const auto acme = vendors().insert_vendor({.name = "Acme"});
  (void)vendors().insert_vendor({.name = "Beta"});
  try {
    (void)vendors().update_vendor(acme, {.name = "Beta", .notes = "x"});
    // Ends the test at once, unlike ADD_FAILURE, as the checks that follow build on the refusal.
    FAIL() << "no error";
  } catch (const IntegrityError& e) {
    EXPECT_STREQ(e.what(), "Vendor name 'Beta' already exists");
  }
  // The notes came in the same call as the clashing name, so a refused update must not store part
  // of its changes.
  EXPECT_TRUE(row(acme)["notes"].is_null());

  LogCapture capture({kLog});
  try {
    (void)vendors().update_vendor(77, {.notes = "x"});
    FAIL() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Vendor with ID 77 not found");
    EXPECT_EQ(e.details()["entity"], "vendor");
    EXPECT_EQ(e.details()["entity_id"], 77);
  }
  // A missing vendor is logged once as a warning and not as an error, unlike the failed inserts.
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn), std::vector<std::string>{"Vendor with ID 77 not found"});
  EXPECT_TRUE(capture.messages(kLog, spdlog::level::err).empty());
}

TEST_F(VendorWriteTest, DeletionReportsItsResultAndArmsCompaction) {
  const auto id = vendors().insert_vendor({.name = "Acme"});
  LogCapture capture({kLog});
  // Deleting an unknown id is an answer of false and no exception, unlike an update of one.
  EXPECT_FALSE(vendors().delete_vendor(id + 1));
  // Set already by the delete that found nothing, so the flag says a deletion was attempted, not
  // that a row went away.
  EXPECT_TRUE(database->had_deletions());
  EXPECT_TRUE(vendors().delete_vendor(id));
  EXPECT_FALSE(vendors().get_vendor(id));
  auto info = capture.messages(kLog, spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Vendor deletion result: False"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Vendor deletion result: True"), info.end());
  // The table is empty here, and by default SQLite would hand out the deleted id again. The new id
  // must be the next one, so an old reference cannot come to mean another vendor.
  EXPECT_EQ(vendors().insert_vendor({.name = "Acme"}), id + 1);  // ids are not reused

  (void)database->execute_query("DROP TABLE vendors");
  // With the table gone the statement itself fails. That is reported as an error with the
  // database's own text, and not as a deletion that found nothing.
  try {
    (void)vendors().delete_vendor(1);
    FAIL() << "no error";
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "Failed to delete vendor: Failed to execute query: no such table: vendors");
  }
}

}  // namespace
}  // namespace quorvane::core::db
