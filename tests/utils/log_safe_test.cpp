// Outside values in log lines: control characters escaped, long values cut to their first
// 200 characters with their length.
#include <gtest/gtest.h>

#include "utils/log.h"

namespace quorvane::utils {
namespace {

TEST(LogSafe, EscapesControlsAndCutsLongValuesAtACharacter) {
  const std::string two_hundred(200, 'a');
  struct Case {
    std::string value;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Acme Ltd", "Acme Ltd"},
      {"a\nb\r\tc\x01\x7f", "a\\nb\\r\\tc\\x01\\x7f"},
      {two_hundred, two_hundred},
      {two_hundred + "b", two_hundred + "... (201 characters)"},
      // Counted and cut in characters: no multi-byte character is split.
      {std::string(199, 'a') + "\xc3\xa9\xc3\xa9", std::string(199, 'a') + "\xc3\xa9... (201 characters)"},
      // Escaping never lets a cut value grow past what it shows.
      {std::string(300, '\n'), [] {
         std::string out;
         for (int i = 0; i < 200; ++i) out += "\\n";
         return out + "... (300 characters)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.value), c.shown);
}

}  // namespace
}  // namespace quorvane::utils
