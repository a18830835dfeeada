// The one reading of a page id agrees with what the stores' "id = ?" finds in SQLite itself.
#include <gtest/gtest.h>

#include "core/db/store.h"
#include "core/db/store_test_support.h"
#include "support/page_ids.h"

namespace quorvane::core::db {
namespace {

class RowIdTest : public quorvane::testing::StoreTest {};

TEST_F(RowIdTest, EveryPageIdNamesTheRowSqliteMatches) {
  for (int i = 0; i < 3; ++i)
    database->execute_query("INSERT INTO vendors (name, created_at, updated_at) VALUES (?, 'x', 'x')",
                            {"V" + std::to_string(i)});
  for (const auto& c : quorvane::testing::page_id_cases()) {
    SCOPED_TRACE(c.id.dump());
    const auto read = store::row_id(c.id);
    EXPECT_EQ(read, c.row);
    // What the statement itself finds for the value as the page sent it.
    std::optional<Value> bound;
    if (c.id.is_string()) bound = Value(c.id.get<std::string>());
    else if (c.id.is_number_integer()) bound = Value(c.id.get<std::int64_t>());
    else if (c.id.is_number_float()) bound = Value(c.id.get<double>());
    if (!bound) continue;  // null, flags: nothing a statement is given
    auto row = database->execute_query("SELECT id FROM vendors WHERE id = ?", {*bound}).fetchone();
    EXPECT_EQ(row.has_value(), read == 1);
  }
}

}  // namespace
}  // namespace quorvane::core::db
