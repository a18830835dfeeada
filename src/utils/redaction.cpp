// Bullet masks of single values, counted in Unicode characters.
#include "utils/redaction.h"

#include <vector>

#include "utils/text.h"

namespace quorvane::utils {

namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";

// The byte offset where each character of well-formed `s` starts.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  text::for_each_char(s, [&](char32_t, std::size_t pos, std::size_t) { starts.push_back(pos); });
  return starts;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace

MaskInput::MaskInput(const std::vector<std::uint8_t>& bytes)
    : text_(text::drop_invalid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {}

std::string mask_value(const MaskInput& value, int keep_last, std::string_view prefix) {
  // Text that came in as text may still hold broken UTF-8; it is counted as it would read.
  const std::string cleaned = text::drop_invalid_utf8(value.text());
  const std::string s(text::strip(cleaned));
  if (s.empty()) return {};
  if (keep_last <= 0) return repeat(kBullet, 4);
  const std::vector<std::size_t> starts = char_starts(s);
  const auto keep = static_cast<std::size_t>(keep_last);
  if (starts.size() <= keep) return repeat(kBullet, starts.size());
  std::string out(prefix);
  out.append(s, starts[starts.size() - keep]);
  return out;
}

std::string mask_account_number(const MaskInput& value) { return mask_value(value, 4, kAccountMaskPrefix); }
std::string mask_institution_number(const MaskInput& value) { return mask_value(value, 1, kShortMaskPrefix); }
std::string mask_transit_number(const MaskInput& value) { return mask_value(value, 2, kShortMaskPrefix); }

}  // namespace quorvane::utils
