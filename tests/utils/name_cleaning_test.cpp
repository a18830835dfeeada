/*
 * Runs clean_receiver_name over a hand-written table, over workbook cells and over random strings
 * whose expected results come from a Python function run on the same inputs. A final pair of tests
 * checks rules that hold for whatever comes out, such as length and allowed characters, and that
 * is_nan tells a float NaN from the text "NaN". The table pins single rules, while the random run
 * catches rules that interact.
 */
#include "utils/name_cleaning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/python_oracle.h"

namespace quorvane::utils {
namespace {

using utils::Cell;
using utils::DateTime;

TEST(NameCleaning, TableOfTheRules) {
  struct Case {
    text::Scalar name;
    std::string expected;
  };
  const Case cases[] = {
      {text::Scalar(), "PlaceholderCo"},
      {"", "PlaceholderCo"},
      {std::nan(""), "PlaceholderCo"},
      {"   ", "PlaceholderCo"},
      {"&&&", "PlaceholderCo"},
      {"NaN", "NaN"},
      {"Maple-Ridge Farms/Inc.", "MapleRidge Farms Inc."},
      {"Valley Tractor/Ltd", "Valley TractorLtd"},
      {"Delta/Ag", "DeltaAg"},
      {"North Star-LLC", "North Star LLC"},
      {"AB-CD Farms", "AB CD Farms"},
      {"ABC-DEFGH", "ABCDEFGH"},
      {"X-INC.", "X INC."},
      {"AB-CD\u00e9", "ABCD"},
      {"Hill & Dale Co-op", "Hill Dale Coop"},
      {"Ferme L\u00e9vesque", "Ferme L vesque"},
      {"Grain\tand\nFeed", "Grain and Feed"},
      {"(Maple Ridge Agricultural Services)", "Maple Ridge Agricultural Serv"},
      {"Golden Acres Grain & Cattle Company Ltd.", "Golden Acres Grain Cattle Comp"},
      {12345, "12345"},
      {12.0, "12.0"},
      {true, "True"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_receiver_name(c.name), c.expected) << text::str(c.name);
  // The placeholder comes whole even when the limit is shorter.
  EXPECT_EQ(clean_receiver_name(text::Scalar(), 5), "PlaceholderCo");
  EXPECT_EQ(clean_receiver_name("Abcdefgh", 5), "Abcde");
  EXPECT_EQ(clean_receiver_name("Abcdefgh", -3), "Abcde");  // a slice from the end, as Python cuts
}

TEST(NameCleaning, WorkbookCells) {
  EXPECT_EQ(clean_receiver_name(Cell()), "PlaceholderCo");  // the reader's missing marker
  EXPECT_EQ(clean_receiver_name(Cell::text("  Acme/Inc. ")), "Acme Inc.");
  EXPECT_EQ(clean_receiver_name(Cell::integer(6789)), "6789");
  EXPECT_EQ(clean_receiver_name(Cell::floating(6789)), "6789.0");
  EXPECT_EQ(clean_receiver_name(Cell::boolean(false)), "False");
  // The hyphens of the date are dropped because digits follow them, and the colons of the time
  // become spaces.
  EXPECT_EQ(clean_receiver_name(Cell::date(DateTime{2025, 1, 31, 9, 5, 0, 0})), "20250131 09 05 00");
}

TEST(NameCleaning, AgreesWithPythonRegularExpressions) {
  // Slash and hyphen are listed twice so that they are drawn twice as often. The accented, Greek
  // and Arabic-Indic pieces count as word characters when a boundary is sought, yet later become
  // spaces.
  const std::vector<std::string> pieces = {"Ltd.", "Inc.", "LLC", "AG", "GmbH", "Ltd", "/", "/", "-", "-", "AB", "ABCD",
                                           "ABCDE", "Co", "x", "\u00e9", "\u00c9", " ", "  ", "\t", "\n", ".", "&", "_",
                                           "1", "\u03a3", "\u0663", "'", ",", "(", ")", "\u00a0", "Farms", "\u00df", "Z."};
  // The fixed seed gives the same inputs on each run, so a mismatch can be reproduced.
  std::mt19937 rng(31);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  // Order matters here: the suffix rules need the slashes and hyphens that the next step deletes.
  const auto expected = quorvane::testing::python_map(R"py(
import re
def f(s):
    s = re.sub(r"/(Ltd\.|Inc\.|LLC|AG|GmbH)", r" \1", s)
    s = re.sub(r"-([A-Z]{2,4}\.?)(\b)", r" \1", s)
    s = s.replace("-", "").replace("/", "")
    s = re.sub(r"[^a-zA-Z0-9 .]", " ", s)
    s = re.sub(r"\s+", " ", s)
    s = s[:30].strip()
    return s or "PlaceholderCo"
)py",
                                                      inputs);
  int failures = 0;
  // Ten mismatches are enough to show a pattern, so the loop stops there.
  for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    const std::string got = clean_receiver_name(inputs[i]);
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << "'" << inputs[i] << "': got '" << got << "', Python '" << expected[i] << "'";
    }
  }
}

TEST(NameCleaning, ResultAlwaysPassesTheReceiverNameRule) {
  for (const char* name : {"\xff\xfe bad bytes", "\t\n", "a\r\nb", "Caf\u00e9, Inc./LLC", "1234567890123456789012345678901234"}) {
    const std::string cleaned = clean_receiver_name(name);
    EXPECT_LE(cleaned.size(), 30u);
    EXPECT_EQ(cleaned.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ."), std::string::npos);
    EXPECT_EQ(cleaned.find("  "), std::string::npos);
    // front() and back() need a non-empty string; even "\t\n" meets that, as it cleans to the
    // placeholder.
    EXPECT_NE(cleaned.front(), ' ');
    EXPECT_NE(cleaned.back(), ' ');
  }
}

TEST(NameCleaning, IsNanOnlyForFloatNaN) {
  EXPECT_TRUE(is_nan(std::nan("")));
  EXPECT_FALSE(is_nan("NaN"));
  EXPECT_FALSE(is_nan(1.5));
  EXPECT_FALSE(is_nan(text::Scalar()));
}

}  // namespace
}  // namespace quorvane::utils
