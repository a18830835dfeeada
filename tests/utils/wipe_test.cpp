// Wiping secret text in place: every character becomes a zero byte and the buffer stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/wipe.h"

namespace quorvane::utils {
namespace {

TEST(WipeText, EveryByteOfTheBufferBecomesZeroInTheSameBuffer) {
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases{{"empty", ""}, {"short, in the string itself", "1234567"},
                          {"long, on the heap", std::string(40, '9')}, {"shortened", ""}};
  // Made where it is wiped: the rest of the number stays in the buffer past the end (a copy
  // would have a buffer of its own, without it).
  cases.back().text.assign(64, '7');
  cases.back().text.resize(9);
  for (auto& c : cases) {
    const std::size_t length = c.text.size(), capacity = c.text.capacity();
    const char* buffer = c.text.data();
    wipe_text(c.text);
    EXPECT_EQ(c.text, std::string(length, '\0')) << c.what;
    EXPECT_EQ(c.text.capacity(), capacity) << c.what;
    EXPECT_EQ(c.text.data(), buffer) << c.what;
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0')) << c.what << ": past the end";
  }
}

}  // namespace
}  // namespace quorvane::utils
