// What the vendor-screen tests share: a real database file with the stores attached, the
// screen's operations on it, and short ways to put vendors in and read them back.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store_test_support.h"
#include "ui/vendors/operations/vendor_operations.h"

namespace quorvane::ui::vendors {

class VendorScreenTest : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ops = std::make_unique<VendorOperations>(*database);
  }
  void TearDown() override {
    ops.reset();
    StoreTest::TearDown();
  }

  // Adds a vendor straight through the store; its id.
  std::int64_t put(const VendorFields& fields) { return database->vendors->insert_vendor(fields); }
  // The stored record by id (bank numbers opened); fails the test when there is none.
  Json record(std::int64_t id) {
    auto found = database->vendors->get_vendor(id);
    EXPECT_TRUE(found) << "no vendor " << id;
    return found.value_or(Json::object());
  }
  std::optional<Json> by_name(const std::string& name) { return database->vendors->get_vendor_by_name(name); }
  std::int64_t vendor_count() { return database->vendors->query_repo.get_total_vendors_count(); }

  std::unique_ptr<VendorOperations> ops;
};

// A record's field: its text, or nullopt for null.
inline std::optional<std::string> text_of(const Json& record, const char* key) {
  const auto& value = record.at(key);
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

}  // namespace quorvane::ui::vendors
