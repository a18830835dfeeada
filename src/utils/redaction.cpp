// Bullet masks of single values, counted in Unicode characters.
#include "utils/redaction.h"

namespace quorvane::utils {

namespace {

constexpr std::string_view kBullet = "\xE2\x80\xA2";

// Length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) n = 2;
  if (b >= 0xE0 && b <= 0xEF) n = 3;
  if (b >= 0xF0 && b <= 0xF4) n = 4;
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;  // no surrogates
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  if (n == 0 || i + n > s.size()) return 0;
  const auto second = static_cast<unsigned char>(s[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 0;
  }
  return n;
}

// Every well-formed sequence of `s`, in order; the bytes of broken ones are dropped.
std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequence_length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  char32_t cp = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// White space as the text rules of the original system count it (Unicode White_Space plus
// the information separators U+001C to U+001F).
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The byte offset where each character of well-formed `s` starts.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += sequence_length(s, i)) starts.push_back(i);
  return starts;
}

std::string strip(std::string_view s) {
  const std::vector<std::size_t> starts = char_starts(s);
  std::size_t first = 0;
  std::size_t last = starts.size();  // one past the last character kept
  auto space_at = [&](std::size_t k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    return is_space(decode_at(s, starts[k], end - starts[k]));
  };
  while (first < last && space_at(first)) ++first;
  while (last > first && space_at(last - 1)) --last;
  if (first == last) return {};
  const std::size_t end = last < starts.size() ? starts[last] : s.size();
  return std::string(s.substr(starts[first], end - starts[first]));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace

MaskInput::MaskInput(const std::vector<std::uint8_t>& bytes)
    : text_(drop_invalid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {}

std::string mask_value(const MaskInput& value, int keep_last, std::string_view prefix) {
  // Text that came in as text may still hold broken UTF-8; it is counted as it would read.
  const std::string s = strip(drop_invalid_utf8(value.text()));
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
