// A text that must not linger in memory (a password): one owner, wiped when it goes.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::utils {

// Holds one secret text. Cannot be copied; a move hands the one buffer over and leaves
// nothing behind in the source (the buffer is always on the heap, never in the string's
// own short buffer). Wiped with OPENSSL_cleanse when destroyed.
class SecretText {
 public:
  // Takes the text and wipes the caller's string.
  explicit SecretText(std::string&& text);
  explicit SecretText(std::string_view text);
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;

  // Borrowed for as long as this holder lives unchanged.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] bool empty() const { return text_.empty(); }

 private:
  void wipe() noexcept;

  std::string text_;  // heap buffer of at least kHeapCapacity, so a move never copies the bytes
};

}  // namespace quorvane::utils
