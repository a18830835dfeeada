// How the screen logic reads page values: ids, the integer form, and stored setting text.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/page_values.h"

namespace quorvane::ui {
namespace {

TEST(PageValues, IntegerFormCutsTowardZeroAndRefusesFlags) {
  EXPECT_EQ(int_form(Json(-2.9)), -2);
  EXPECT_EQ(int_form(Json(" +25 ")), 25);
  EXPECT_EQ(int_form(Json("1_000")), 1000);
  for (const Json& bad : {Json(true), Json("2.5"), Json(""), Json(nullptr), Json::object()})
    EXPECT_THROW((void)int_form(bad), std::invalid_argument) << bad.dump();
  try {
    (void)int_form(Json("abc"));
    FAIL() << "a word was read as an integer";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'abc'");
  }
}

TEST(PageValues, TextForms) {
  const std::tuple<Json, std::string, std::string> cases[] = {
      // value, as messages show it, as a setting stores it
      {"text", "text", "text"}, {25, "25", "25"},     {12.0, "12.0", "12.0"}, {12.5, "12.5", "12.5"},
      {true, "True", "true"},   {false, "False", "false"}, {nullptr, "None", ""},
  };
  for (const auto& [value, shown, stored] : cases) {
    EXPECT_EQ(text_form(value), shown) << value.dump();
    EXPECT_EQ(stored_form(value), stored) << value.dump();
  }
}

}  // namespace
}  // namespace quorvane::ui
