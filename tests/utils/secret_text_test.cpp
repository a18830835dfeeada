// The holder of one secret text: it keeps the text, takes it from the caller's string, and a
// move leaves nothing in the source.
#include "utils/secret_text.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace quorvane::utils {
namespace {

static_assert(!std::is_copy_constructible_v<SecretText> && !std::is_copy_assignable_v<SecretText>);

TEST(SecretTextTest, KeepsTheTextTakesItFromTheCallerAndMovesWithoutACopy) {
  // Empty, inside a string's own short buffer, and on the heap.
  const std::vector<std::string> texts = {"", "pass phrase", std::string(200, 'x') + " long password"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    std::string given = text;
    const char* given_buffer = given.data();
    const std::size_t given_capacity = given.capacity();
    SecretText held(std::move(given));
    EXPECT_EQ(held.text(), text);
    EXPECT_TRUE(given.empty());
    // The caller's buffer holds no byte of the secret any more.
    EXPECT_EQ(std::string(given_buffer, given_capacity), std::string(given_capacity, '\0'));

    const char* held_buffer = held.text().data();
    SecretText moved(std::move(held));
    EXPECT_EQ(moved.text(), text);
    EXPECT_EQ(moved.text().data(), held_buffer);  // the same block: no copy of the text was made
    EXPECT_TRUE(held.empty());  // NOLINT(bugprone-use-after-move): the moved-from holder is emptied

    SecretText assigned(std::string_view("the earlier secret"));
    assigned = std::move(moved);
    EXPECT_EQ(assigned.text(), text);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  }
}

}  // namespace
}  // namespace quorvane::utils
