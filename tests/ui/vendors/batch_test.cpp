// Deleting several vendors in one call on a real database.
#include "ui/vendors/operations/batch.h"

#include "ui/vendors/vendor_fixture.h"

namespace quorvane::ui::vendors {
namespace {

using Batch = VendorScreenTest;

// A null, an empty list and lists holding only booleans get the same answer, since flags do not
// count as a selection: {false, true} leaves no id, just as [] does.
TEST_F(Batch, NothingSelected) {
  put({.name = "Acme"});
  for (const Json& ids : {Json(nullptr), Json::array(), Json::array({true}), Json::array({false, true})}) {
    auto result = ops->batch.delete_vendors(ids);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "No vendors selected for deletion.") << ids.dump();
  }
  // Text and an object are no lists of ids, so they throw instead of returning a result, and the
  // vendor stored above survives both.
  EXPECT_THROW((void)ops->batch.delete_vendors("12"), std::invalid_argument);
  EXPECT_THROW((void)ops->batch.delete_vendors(Json{{"id", 1}}), std::invalid_argument);
  EXPECT_EQ(vendor_count(), 1);
}

TEST_F(Batch, AllPartialAndNone) {
  const auto a = put({.name = "A"});
  const auto b = put({.name = "B"});
  auto all = ops->batch.delete_vendors({a});
  EXPECT_TRUE(all.success);
  EXPECT_EQ(all.message, "Successfully deleted 1 vendors.");

  // One deletion is enough for success to be true; the failed id shows only in the counts and the
  // message.
  auto partial = ops->batch.delete_vendors({b, 9});
  EXPECT_TRUE(partial.success);
  EXPECT_EQ(partial.message, "Partially successful: 1 vendors deleted, 1 failed.\n\nErrors:\nVendor with ID 9 not found.");
  EXPECT_EQ(vendor_count(), 0);

  const auto c = put({.name = "C"});
  // A repeated id is not merged: the first c deletes the row and the second finds nothing, hence 1
  // deleted and 1 failed.
  auto twice = ops->batch.delete_vendors({c, c});
  EXPECT_EQ(twice.message, "Partially successful: 1 vendors deleted, 1 failed.\n\nErrors:\nVendor with ID " +
                               std::to_string(c) + " not found.");
}

// The digest names at most five failures. Five ids are listed in full with no closing line; seven
// list 101 to 105 and then count the rest, 7 - 5 = 2.
TEST_F(Batch, TheDigestShowsFiveFailures) {
  auto five = ops->batch.delete_vendors({101, 102, 103, 104, 105});
  EXPECT_FALSE(five.success);
  EXPECT_EQ(five.message,
            "Failed to delete vendors. Errors:\nVendor with ID 101 not found.\nVendor with ID 102 not found.\n"
            "Vendor with ID 103 not found.\nVendor with ID 104 not found.\nVendor with ID 105 not found.");
  auto seven = ops->batch.delete_vendors({101, 102, 103, 104, 105, 106, 107});
  EXPECT_EQ(seven.message,
            "Failed to delete vendors. Errors:\nVendor with ID 101 not found.\nVendor with ID 102 not found.\n"
            "Vendor with ID 103 not found.\nVendor with ID 104 not found.\nVendor with ID 105 not found.\n"
            "... and 2 more errors.");
}

TEST_F(Batch, AFailingIdDoesNotStopTheOthers) {
  const auto first = put({.name = "First"});
  const auto second = put({.name = "Second"});
  const auto third = put({.name = "Third"});
  (void)database->execute_query("CREATE TRIGGER keep_second BEFORE DELETE ON vendors WHEN OLD.id = " +
                                std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'kept by a trigger'); END");
  // RAISE(ABORT) makes the middle delete an SQL error. That error is reported under the vendor's
  // ID with its cause, and the third ID, which comes after it, is still deleted.
  auto result = ops->batch.delete_vendors({first, second, third});
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Partially successful: 2 vendors deleted, 1 failed.\n\nErrors:\nError deleting vendor ID " +
                                std::to_string(second) +
                                ": Failed to delete vendor: Failed to execute query: kept by a trigger");
  EXPECT_EQ(vendor_count(), 1);
  EXPECT_TRUE(by_name("Second"));
}

TEST_F(Batch, AVendorTheStoreKeepsIsNamedInTheErrors) {
  const auto kept = put({.name = "Kept Ltd"});
  const auto gone = put({.name = "Gone Ltd"});
  (void)database->execute_query("CREATE TRIGGER keep BEFORE DELETE ON vendors WHEN OLD.id = " + std::to_string(kept) +
                                " BEGIN SELECT RAISE(IGNORE); END");
  // RAISE(IGNORE) skips the row without an SQL error, so the failure shows only in the row not
  // being deleted. The message therefore has no cause to give and uses the stored name.
  auto result = ops->batch.delete_vendors({kept, gone});
  EXPECT_EQ(result.message, "Partially successful: 1 vendors deleted, 1 failed.\n\nErrors:\nFailed to delete vendor 'Kept Ltd'.");
  EXPECT_TRUE(by_name("Kept Ltd"));
  EXPECT_FALSE(by_name("Gone Ltd"));
}

TEST_F(Batch, FlagsAreSkippedAndListsAreErrorsOfTheirOwn) {
  const auto one = put({.name = "One"});
  // The flag check below proves something only if this vendor holds id 1, the number that true
  // would convert to.
  ASSERT_EQ(one, 1);
  const auto two = put({.name = "Two"});
  // Of the three entries, true is neither deleted nor failed, two is deleted, and the nested list
  // is one failure shown as its JSON text.
  auto result = ops->batch.delete_vendors(Json::array({true, two, Json::array({one})}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message,
            "Partially successful: 1 vendors deleted, 1 failed.\n\nErrors:\nError deleting vendor ID [1]: Unsupported "
            "vendor ID: [1]");
  EXPECT_TRUE(by_name("One"));  // true is never id 1
  EXPECT_FALSE(by_name("Two"));
}

}  // namespace
}  // namespace quorvane::ui::vendors
