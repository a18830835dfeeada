// Adding, editing, deleting and looking up single vendors on a real database.
#include "ui/vendors/operations/crud.h"

#include "ui/vendors/vendor_fixture.h"

namespace quorvane::ui::vendors {
namespace {

using Crud = VendorScreenTest;

// Field errors are gathered into one answer, one per line, while a taken name is reported alone.
// Neither refusal hands out a vendor_id.
TEST_F(Crud, AddRefusesInvalidFieldsAndTakenNamesAndStoresNothing) {
  put({.name = "Acme"});
  auto invalid = ops->crud.add_vendor({.name = "", .email = "nowhere"});
  EXPECT_FALSE(invalid.success);
  EXPECT_EQ(invalid.message, "Vendor name is required.\nInvalid email address.");
  EXPECT_EQ(invalid.vendor_id, std::nullopt);

  auto taken = ops->crud.add_vendor({.name = "Acme", .email = "new@acme.example"});
  EXPECT_FALSE(taken.success);
  EXPECT_EQ(taken.message, "Vendor 'Acme' already exists.");
  EXPECT_EQ(taken.vendor_id, std::nullopt);
  EXPECT_EQ(vendor_count(), 1);
  // The refused add must not act as an edit either: the existing vendor keeps its null e-mail
  // instead of taking the new address.
  EXPECT_EQ(text_of(*by_name("Acme"), "email"), std::nullopt);
}

TEST_F(Crud, NamesAreComparedExactlyAndStoredUntrimmed) {
  put({.name = "Acme"});
  // Each of these differs from "Acme" by case or blanks alone, so each is a new vendor, giving 1 +
  // 4 = 5 rows. Three blanks also pass as a name; the required-name test refuses only empty text.
  for (const char* name : {"acme", "Acme ", " Acme", "   "}) {
    SCOPED_TRACE(name);
    auto added = ops->crud.add_vendor({.name = name});
    EXPECT_TRUE(added.success) << added.message;
    EXPECT_EQ(added.message, std::string("Vendor '") + name + "' added successfully.");
    ASSERT_TRUE(added.vendor_id);
    EXPECT_EQ(text_of(record(*added.vendor_id), "name"), name);
  }
  EXPECT_EQ(vendor_count(), 5);
}

TEST_F(Crud, AddStoresTheBankNumbersCleanedWithLeadingZerosKept) {
  sign_in();
  // Cleaning drops blanks and dashes and keeps digits as text: " 004 " becomes "004" and "1-23"
  // becomes "123". Reading them as numbers would lose the zeros of 004.
  auto added = ops->crud.add_vendor({.name = "Acme", .email = "ap@acme.example", .institution_number = " 004 ",
                                     .transit_number = "1-23", .account_number = "1 2-3", .notes = ""});
  ASSERT_TRUE(added.success) << added.message;
  const Json stored = record(*added.vendor_id);
  EXPECT_EQ(text_of(stored, "institution_number"), "004");
  EXPECT_EQ(text_of(stored, "transit_number"), "123");
  EXPECT_EQ(text_of(stored, "account_number"), "123");
  EXPECT_EQ(text_of(stored, "email"), "ap@acme.example");
  EXPECT_EQ(text_of(stored, "notes"), "");             // an empty text stays empty
  EXPECT_EQ(text_of(stored, "contact_name"), std::nullopt);  // not given stays null
  // The plain columns are never written; the numbers live in the sealed package only.
  auto row = raw_row("SELECT institution_number, transit_number, account_salt FROM vendors WHERE id = ?",
                     {*added.vendor_id});
  // raw_row reads the table itself, whereas record() gives back the opened numbers. The salt being
  // set shows that a sealed package was written for this vendor.
  EXPECT_TRUE(row["institution_number"].is_null());
  EXPECT_TRUE(row["transit_number"].is_null());
  EXPECT_FALSE(row["account_salt"].is_null());

  // With no bank numbers given there is nothing to seal, so a vendor can be added by name alone
  // and its account column stays null.
  auto name_alone = ops->crud.add_vendor({.name = "Plain"});
  ASSERT_TRUE(name_alone.success);
  EXPECT_TRUE(raw_row("SELECT account_number FROM vendors WHERE id = ?", {*name_alone.vendor_id})["account_number"]
                  .is_null());
}

TEST_F(Crud, AddAnswersAStoreFailureWithItsMessage) {
  // Signed out: bank numbers cannot be sealed, and nothing is stored in clear.
  auto added = ops->crud.add_vendor(
      {.name = "Acme", .institution_number = "4", .transit_number = "12345", .account_number = "1"});
  EXPECT_FALSE(added.success);
  // Each layer puts its own prefix before the cause, so the whole chain, from the add down to the
  // missing crypto instance, reaches the user.
  EXPECT_EQ(added.message,
            "Error adding vendor: Failed to insert vendor: Failed to encrypt banking package: Crypto instance not "
            "set. Call set_crypto() first.");
  // The add fails as a whole: the name is not kept without its bank numbers.
  EXPECT_EQ(vendor_count(), 0);
}

// A field left out and a field given as empty text mean different things in an edit: the first
// keeps the stored value, the second overwrites it with "".
TEST_F(Crud, EditKeepsWhatIsNotGivenAndReplacesWithEmptyText) {
  sign_in();
  const auto id = put({.name = "Acme", .email = "ap@acme.example", .contact_name = "Ann",
                       .institution_number = "004", .transit_number = "12345", .account_number = "999", .notes = "n"});

  auto email_only = ops->crud.update_vendor(id, {.email = "billing@acme.example"});
  EXPECT_TRUE(email_only.success);
  // The edit gave no name, so the notice takes it from the stored record.
  EXPECT_EQ(email_only.message, "Vendor 'Acme' updated successfully.");
  Json stored = record(id);
  EXPECT_EQ(text_of(stored, "email"), "billing@acme.example");
  EXPECT_EQ(text_of(stored, "contact_name"), "Ann");
  EXPECT_EQ(text_of(stored, "institution_number"), "004");
  EXPECT_EQ(text_of(stored, "account_number"), "999");

  auto emptied = ops->crud.update_vendor(id, {.email = "", .contact_name = "", .notes = ""});
  EXPECT_TRUE(emptied.success) << emptied.message;
  stored = record(id);
  EXPECT_EQ(text_of(stored, "email"), "");
  EXPECT_EQ(text_of(stored, "contact_name"), "");
  EXPECT_EQ(text_of(stored, "notes"), "");
  EXPECT_EQ(text_of(stored, "name"), "Acme");
}

TEST_F(Crud, EditCleansAGivenAccountNumberAgainstTheStoredInstitution) {
  sign_in();
  const auto id = put({.name = "Acme", .institution_number = "004", .transit_number = "12345", .account_number = "9"});
  // Bank numbers are checked as a set, with the stored values filling in those not given. The
  // account number alone is therefore enough here: 004 and 12345 come from the record, and "1-23"
  // is cleaned to "123".
  auto result = ops->crud.update_vendor(id, {.account_number = "1-23"});
  ASSERT_TRUE(result.success) << result.message;
  const Json stored = record(id);
  EXPECT_EQ(text_of(stored, "account_number"), "123");
  EXPECT_EQ(text_of(stored, "institution_number"), "004");
  EXPECT_EQ(text_of(stored, "transit_number"), "12345");
}

TEST_F(Crud, EditOfBankNumbersByEmptyText) {
  sign_in();
  const auto id = put({.name = "Acme", .institution_number = "004", .transit_number = "12345", .account_number = "9"});
  // Emptying one number leaves 004 and 12345 without an account, an incomplete set, so the edit is
  // refused and the old number stays.
  auto one_empty = ops->crud.update_vendor(id, {.account_number = ""});
  EXPECT_FALSE(one_empty.success);
  EXPECT_EQ(one_empty.message, "Account number is required when any bank details are provided.");
  EXPECT_EQ(text_of(record(id), "account_number"), "9");

  // Emptying all three leaves no bank details to complete, so the edit passes, and the null salt
  // shows that the sealed package is gone.
  auto all_empty = ops->crud.update_vendor(id, {.institution_number = "", .transit_number = "", .account_number = ""});
  ASSERT_TRUE(all_empty.success) << all_empty.message;
  EXPECT_TRUE(raw_row("SELECT account_salt FROM vendors WHERE id = ?", {id})["account_salt"].is_null());
}

TEST_F(Crud, EditNameRules) {
  const auto acme = put({.name = "Acme"});
  put({.name = "Beta"});
  struct Case {
    const char* what;
    VendorFields fields;
    bool success;
    const char* message;
  };
  // The cases run in order on the same vendor, and the last one renames it. Placed earlier, the
  // rename would turn "Acme" in the first case into a new name rather than the current one.
  const Case cases[] = {
      {"the current name runs no name test", {.name = "Acme"}, true, "Vendor 'Acme' updated successfully."},
      {"another vendor's name", {.name = "Beta"}, false, "Vendor 'Beta' already exists."},
      {"an empty name", {.name = ""}, false, "Vendor name is required."},
      {"a bad e-mail over the stored record", {.email = "x"}, false, "Invalid email address."},
      {"a new name", {.name = "Acme Ltd"}, true, "Vendor 'Acme Ltd' updated successfully."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = ops->crud.update_vendor(acme, c.fields);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.message, c.message);
  }
  EXPECT_EQ(text_of(record(acme), "name"), "Acme Ltd");
}

TEST_F(Crud, UnknownIdsAreAnswersAndNothingChanges) {
  put({.name = "Acme"});
  // Each id is paired with the way the message shows it. true is shown as "True" and is not taken
  // for id 1, and 2.5 is not rounded to a whole id. All of them are answered as unknown, without
  // an exception.
  const std::pair<Json, std::string> ids[] = {{999, "999"}, {"999", "999"}, {true, "True"}, {"abc", "abc"}, {2.5, "2.5"}};
  for (const auto& [id, shown] : ids) {
    SCOPED_TRACE(id.dump());
    const std::string expected = "Vendor with ID " + shown + " not found.";
    EXPECT_EQ(ops->crud.update_vendor(id, {.name = "X"}).message, expected);
    EXPECT_EQ(ops->crud.delete_vendor(id).message, expected);
    EXPECT_EQ(ops->crud.get_vendor(id), std::nullopt);
  }
  // A list is not an unknown id but an unsupported kind of id, so the answer carries the error
  // prefix and the list's JSON text instead of "not found".
  auto listed = ops->crud.update_vendor(Json::array({1}), {.name = "X"});
  EXPECT_FALSE(listed.success);
  EXPECT_EQ(listed.message, "Error updating vendor: Unsupported vendor ID: [1]");
  EXPECT_EQ(vendor_count(), 1);
}

TEST_F(Crud, DeleteNamesTheVendorAsStoredAndTextIdsReachTheRow) {
  const auto id = put({.name = "Acme"});
  // The caller passes only an id, here as text, so the name in the notice has to come from the
  // stored row.
  auto result = ops->crud.delete_vendor(std::to_string(id));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Vendor 'Acme' deleted successfully.");
  EXPECT_EQ(vendor_count(), 0);
}

// A long name is cut in the notices, by characters, never inside one; the record keeps it
// whole.
TEST_F(Crud, NoticesCutALongNameWithAnEllipsis) {
  // Each of these characters takes two bytes in UTF-8: 80 characters are 160 bytes. A limit
  // counted in bytes would cut this name, and could cut it in the middle of a character.
  std::string e_acute80;
  for (int i = 0; i < 80; ++i) e_acute80 += "\xC3\xA9";
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string name;
    std::string shown;
  };
  // Names of up to 80 characters are shown whole. Longer ones keep 79 and gain the ellipsis, so
  // the result is again 80 characters: 81 n's become 79 and the ellipsis. For the accented name 79
  // characters are 79 * 2 = 158 bytes.
  const Case cases[] = {
      {std::string(80, 'n'), std::string(80, 'n')},
      {std::string(81, 'n'), std::string(79, 'n') + ellipsis},
      {"V" + std::string(3000, 'x'), "V" + std::string(78, 'x') + ellipsis},
      {e_acute80, e_acute80},
      {e_acute80 + "z", e_acute80.substr(0, 79 * 2) + ellipsis},
  };
  // Every notice that names a vendor is checked in one round: added, updated, already exists (from
  // an add and from an edit) and deleted. Both vendors are deleted by the end of the round, so
  // "Other Co" is free again for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto added = ops->crud.add_vendor({.name = c.name});
    ASSERT_TRUE(added.success) << added.message;
    EXPECT_EQ(added.message, "Vendor '" + c.shown + "' added successfully.");
    EXPECT_EQ(text_of(record(*added.vendor_id), "name"), c.name);
    auto updated = ops->crud.update_vendor(*added.vendor_id, {.notes = "n"});
    EXPECT_EQ(updated.message, "Vendor '" + c.shown + "' updated successfully.");
    EXPECT_EQ(ops->crud.add_vendor({.name = c.name}).message, "Vendor '" + c.shown + "' already exists.");
    const auto other = put({.name = "Other Co"});
    EXPECT_EQ(ops->crud.update_vendor(other, {.name = c.name}).message, "Vendor '" + c.shown + "' already exists.");
    (void)ops->crud.delete_vendor(other);
    auto deleted = ops->crud.delete_vendor(*added.vendor_id);
    EXPECT_EQ(deleted.message, "Vendor '" + c.shown + "' deleted successfully.");
  }
}

// A store that writes nothing (a trigger ignores the statement) or fails: the vendor stays
// as it was and the answer says which.
TEST_F(Crud, WritesTheStoreDoesNotMakeAreAnswered) {
  const auto id = put({.name = "Acme", .notes = "before"});
  (void)database->execute_query("CREATE TRIGGER still BEFORE UPDATE ON vendors BEGIN SELECT RAISE(IGNORE); END");
  (void)database->execute_query("CREATE TRIGGER stay BEFORE DELETE ON vendors BEGIN SELECT RAISE(IGNORE); END");
  // An ignored statement raises no error, so these two answers depend on noticing that no row was
  // written. They carry no cause, unlike the aborted delete further down.
  EXPECT_EQ(ops->crud.update_vendor(id, {.notes = "after"}).message, "Failed to update vendor.");
  EXPECT_EQ(ops->crud.delete_vendor(id).message, "Failed to delete vendor.");
  EXPECT_EQ(text_of(record(id), "notes"), "before");

  (void)database->execute_query("DROP TRIGGER stay");
  (void)database->execute_query(
      "CREATE TRIGGER full BEFORE DELETE ON vendors BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  // The ignoring trigger had to be dropped first, or it could have skipped the row before the
  // aborting one failed. The abort arrives as an error, so the answer now carries its cause.
  const auto refused = ops->crud.delete_vendor(id);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message,
            "Error deleting vendor: Failed to delete vendor: Failed to execute query: database or disk is full");
  EXPECT_EQ(vendor_count(), 1);
}

TEST_F(Crud, ListingIsTheStoresPageAndItsErrorsPassThrough) {
  for (int i = 0; i < 3; ++i) put({.name = "V" + std::to_string(i)});
  EXPECT_EQ(ops->crud.get_vendors(), database->vendors->get_vendors());
  // The arguments are limit, offset, filter, sort column and direction: two rows from the start by
  // ascending name give V0 and V1.
  auto named = ops->crud.get_vendors(2, 0, nullptr, "name", "asc");
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0]["name"], "V0");
  // A number is no sort column. Listing lets the store's exception through, where add, edit and
  // delete turn failures into messages.
  EXPECT_THROW((void)ops->crud.get_vendors(100, 0, nullptr, 5), core::db::QueryError);
}

}  // namespace
}  // namespace quorvane::ui::vendors
