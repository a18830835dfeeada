// Outside values in log lines: control characters escaped, long values cut to their first
// 200 characters with their length; the line's own words and reasons escaped and never cut.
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

TEST(LogSafe, ReasonsAreEscapedButNeverCutAndValuesCanBeCutAlone) {
  const std::string long_reason = "[Errno 21] Is a directory: '" + std::string(500, 'd') + "'";
  EXPECT_EQ(log_text(long_reason), long_reason);
  EXPECT_EQ(log_text("bad\nline\r\x02"), "bad\\nline\\r\\x02");
  // Cut without escaping, for a value a quoting form escapes next.
  const std::string value = "a\n" + std::string(300, 'b');
  EXPECT_EQ(log_cut(value), value.substr(0, 200) + "... (302 characters)");
  EXPECT_EQ(log_cut("a\nb"), "a\nb");
  EXPECT_EQ(log_safe(value), log_text(log_cut(value)));
}

}  // namespace
}  // namespace quorvane::utils
