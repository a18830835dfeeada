// Masking of bank numbers (and any other single value) for log lines and screens:
// bullets and at most the last few characters. Lengths count characters, not bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::utils {

// A value on its way to a mask, held as its text form: no value gives "", bytes are read
// as UTF-8 with invalid sequences dropped, integers give their decimal digits.
class MaskInput {
 public:
  MaskInput(std::nullopt_t) {}
  MaskInput(const char* text) : text_(text == nullptr ? "" : text) {}
  MaskInput(std::string_view text) : text_(text) {}
  MaskInput(const std::string& text) : text_(text) {}
  MaskInput(const std::optional<std::string>& text) : text_(text.value_or("")) {}
  MaskInput(const std::vector<std::uint8_t>& bytes);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  MaskInput(T number) : text_(std::to_string(number)) {}

  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;  // the text form, UTF-8
};

inline constexpr std::string_view kAccountMaskPrefix = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 ";
inline constexpr std::string_view kShortMaskPrefix = "\xE2\x80\xA2\xE2\x80\xA2 ";

// The trimmed value: "" when empty; four bullets when keep_last <= 0; one bullet per
// character when it has keep_last characters or fewer; else prefix + its last keep_last.
[[nodiscard]] std::string mask_value(const MaskInput& value, int keep_last = 4,
                                     std::string_view prefix = kAccountMaskPrefix);
[[nodiscard]] std::string mask_account_number(const MaskInput& value);      // keep 4, "•••• "
[[nodiscard]] std::string mask_institution_number(const MaskInput& value);  // keep 1, "•• "
[[nodiscard]] std::string mask_transit_number(const MaskInput& value);      // keep 2, "•• "

}  // namespace quorvane::utils
