/*
 * Pins the sizes and some contents of the shared constants, so that an accidental edit to a list
 * or a long text shows up. It also checks that the database path starts unset and can be chosen
 * and cleared.
 */
#include "utils/constants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/test_env.h"

namespace quorvane::utils::constants {
namespace {

bool is_bank_code(const std::string& code) {
  return std::find(VALID_BANK_CODES.begin(), VALID_BANK_CODES.end(), code) != VALID_BANK_CODES.end();
}

TEST(Constants, BankCodeListIsTextMembership) {
  EXPECT_EQ(VALID_BANK_CODES.size(), 124u);
  // A set drops duplicates, so equal sizes prove that no code is listed twice.
  EXPECT_EQ(std::set<std::string>(VALID_BANK_CODES.begin(), VALID_BANK_CODES.end()).size(), 124u);
  EXPECT_TRUE(is_bank_code("1"));
  EXPECT_TRUE(is_bank_code("001"));
  // Codes match as text: "1" and "001" are both listed, "01" is not.
  EXPECT_FALSE(is_bank_code("01"));
  EXPECT_TRUE(is_bank_code("899"));
  EXPECT_TRUE(is_bank_code("100"));
  EXPECT_EQ(BANK_ACCOUNT_LENGTHS.size(), 19u);
}

TEST(Constants, TextConstantsHaveTheirShape) {
  EXPECT_EQ(SUPPORT_PUBLIC_KEY_PEM.size(), 452u);
  EXPECT_EQ(SUPPORT_PUBLIC_KEY_PEM.front(), '\n');
  EXPECT_EQ(SUPPORT_PUBLIC_KEY_PEM.back(), '\n');
  EXPECT_EQ(EMAIL_TEMPLATE.size(), 229u);
  EXPECT_EQ(SUPPORT_ACCESS_SALT.size(), 23u);
  EXPECT_EQ(CSV_HEADERS.size(), 10u);
  EXPECT_EQ(TERMS_OF_SERVICE.rfind("\nTERMS OF SERVICE\n\n1. PRIVATE AGREEMENT\n\n", 0), 0u);
  EXPECT_NEAR(static_cast<double>(TERMS_OF_SERVICE.size()), 2350.0, 400.0);
}

class ConstantsWithHome : public quorvane::testing::QuorvaneTest {};

TEST_F(ConstantsWithHome, DbPathIsUnsetUntilChosen) {
  EXPECT_FALSE(DB_PATH().has_value());
  set_DB_PATH("/tmp/x.db");
  EXPECT_EQ(DB_PATH(), "/tmp/x.db");
  // The setting outlives the test body, so it is cleared for later tests.
  set_DB_PATH(std::nullopt);
}

}  // namespace
}  // namespace quorvane::utils::constants
