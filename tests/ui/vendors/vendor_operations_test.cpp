// The façade hands every call to its part on the one shared database.
#include "ui/vendors/operations/vendor_operations.h"

#include "ui/vendors/vendor_fixture.h"
#include "ui/vendors/vendors.h"

namespace quorvane::ui::vendors {
namespace {

using Facade = VendorScreenTest;

// Compares addresses, not contents: each part must hold a reference to the fixture's own database,
// since a part on a copy would miss what the others write.
TEST_F(Facade, EveryPartWorksOnTheFacadesDatabase) {
  EXPECT_EQ(&ops->db, database.get());
  EXPECT_EQ(&ops->crud.db, database.get());
  EXPECT_EQ(&ops->batch.db, database.get());
  EXPECT_EQ(&ops->import_export.db, database.get());
}

TEST_F(Facade, CallsReachThePartsWithTheirDefaults) {
  auto added = ops->add_vendor({.name = "Acme"});
  ASSERT_TRUE(added.success);
  const Json id = *added.vendor_id;
  // An email left out of the call is stored as null, not as empty text.
  EXPECT_EQ(text_of(record(*added.vendor_id), "email"), std::nullopt);

  ASSERT_TRUE(ops->update_vendor(id, {.notes = "kept"}).success);
  auto email_only = ops->update_vendor(id, {.email = "a@b.c"});
  // The call carries only an email, so the name in the message comes from the stored record, and
  // the notes set one call earlier must survive.
  EXPECT_EQ(email_only.message, "Vendor 'Acme' updated successfully.");
  EXPECT_EQ(text_of(record(*added.vendor_id), "notes"), "kept");

  // Calling without arguments must equal a limit of 100 and an offset of 0.
  EXPECT_EQ(ops->get_vendors(), database->vendors->query_repo.get_vendors(100, 0));
  EXPECT_EQ(ops->get_vendor(id), database->vendors->get_vendor(*added.vendor_id));
  EXPECT_EQ(ops->validate_vendor_data({}).errors, (std::vector<std::string>{"Vendor name is required."}));

  const auto file = tmp() / "v.csv";
  EXPECT_TRUE(ops->export_vendors_to_csv(file.string()).success);
  // The file holds the vendor that is still in the database, so the import updates it and adds
  // none.
  EXPECT_EQ(ops->import_vendors_from_csv(file.string()).message, "Import complete: 0 added, 1 updated, 0 skipped.");
  EXPECT_EQ(ops->delete_vendors(Json::array({id})).message, "Successfully deleted 1 vendors.");
  // The batch call has just removed this id, so the single delete finds nothing.
  EXPECT_EQ(ops->delete_vendor(id).message, "Vendor with ID " + id.dump() + " not found.");
}

TEST_F(Facade, ErrorsOfAPartComeOutUnchanged) {
  try {
    (void)ops->get_vendors(100, 0, nullptr, Json::array());
    FAIL() << "no error";
  } catch (const core::db::QueryError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get vendors: sort_by must be text");
  }
  // The ids must come as a JSON array; text that lists them is refused.
  EXPECT_THROW((void)ops->delete_vendors("1,2"), std::invalid_argument);
}

}  // namespace
}  // namespace quorvane::ui::vendors
