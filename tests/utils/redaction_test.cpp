/*
 * Checks how sensitive values are masked for display, by comparing each result with text built
 * from the shared bullet constants. Inputs arrive as text, optional text, integers or raw bytes,
 * all through MaskInput. Blank input gives empty text, a value no longer than the allowed tail
 * becomes bullets alone, and a longer one becomes a prefix and its tail.
 */
#include "utils/redaction.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvane::utils {
namespace {

const std::string B = "\xE2\x80\xA2";  // one bullet
// Built from B, which must stay declared above it, since globals of one file are initialised in
// order.
const std::string kAccount = B + B + B + B + " ";
const std::string kShort = B + B + " ";

// Counts characters, not bytes: a bullet takes three bytes, so bullets(4) is 12 bytes long.
std::string bullets(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += B;
  return out;
}

TEST(Redaction, EmptyValuesGiveEmptyTextWithEveryMasker) {
  using Masker = std::function<std::string(const MaskInput&)>;
  const std::vector<Masker> maskers = {
      mask_account_number, mask_institution_number, mask_transit_number,
      [](const MaskInput& v) { return mask_value(v); }, [](const MaskInput& v) { return mask_value(v, 0); },
      [](const MaskInput& v) { return mask_value(v, -3, "x"); }};
  // The last entry holds a malformed byte and a space, and still has to count as blank.
  const std::vector<MaskInput> empties = {std::nullopt,        std::optional<std::string>{}, "", "   ",
                                          "\t\n \xE3\x80\x80", std::vector<std::uint8_t>{},  std::vector<std::uint8_t>{0xFF, ' '}};
  for (const auto& masker : maskers) {
    for (const auto& empty : empties) EXPECT_EQ(masker(empty), "") << empty.text();
  }
}

TEST(Redaction, MaskersShowOnlyTheirTail) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // The tails are 4, 1 and 2 characters. "1234" is all tail, so it is fully hidden, while "12345"
  // shows "2345". The minus sign of -42 counts as a character, hence three bullets. Malformed
  // bytes are dropped before the tail is taken.
  const std::vector<Case> cases = {
      {mask_account_number("123456789"), kAccount + "6789"},
      {mask_account_number("1234"), bullets(4)},
      {mask_account_number("12"), bullets(2)},
      {mask_account_number("  123456789 \n"), kAccount + "6789"},
      {mask_account_number(std::optional<std::string>("12345")), kAccount + "2345"},
      {mask_account_number(123456789), kAccount + "6789"},
      {mask_account_number(-42), bullets(3)},
      {mask_account_number(std::vector<std::uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), kAccount + "6789"},
      {mask_account_number(std::vector<std::uint8_t>{'9', 0xFF, '8', 0xC3, '7', '6', '5'}), kAccount + "8765"},
      {mask_institution_number("003"), kShort + "3"},
      {mask_institution_number("3"), B},
      {mask_transit_number("12345"), kShort + "45"},
      {mask_transit_number("12"), bullets(2)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Redaction, MaskValueRunsItsTestsInOrder) {
  struct Case {
    MaskInput value;
    int keep_last;
    std::string prefix;
    std::string expected;
  };
  const std::string letters = "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0";  // five letters, ten bytes
  // A keep_last of zero or less is tested before the length: "x" gives four bullets, not one. With
  // keep_last 5, the five letters are fully hidden; counting their ten bytes would have let a tail
  // through.
  const std::vector<Case> cases = {
      {"x", 0, "ignored", bullets(4)},
      {"123456789", -1, "ignored", bullets(4)},
      {"12345", 5, "ignored", bullets(5)},
      {"123456", 5, "", "23456"},
      {"123456", 2, "##", "##56"},
      {letters, 4, "> ", "> \xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0"},
      {letters, 5, "> ", bullets(5)},
      {" \xC2\xA0" "ab" "\xE2\x80\x83", 1, "", "b"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(mask_value(c.value, c.keep_last, c.prefix), c.expected) << c.value.text();
  EXPECT_EQ(mask_value("123456789"), kAccount + "6789");
}

}  // namespace
}  // namespace quorvane::utils
