// Base64 encoding and the two decodings, over one character table per alphabet and one
// assembly of 6-bit values into bytes.
#include "utils/base64.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace quorvane::utils {

namespace {

constexpr std::string_view kStandardChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> its 6-bit value, -1 outside the alphabet.
using Table = std::array<std::int8_t, 256>;

constexpr Table make_table(std::string_view chars) {
  Table table{};
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandardChars);
constexpr Table kUrlSafeTable = make_table(kUrlSafeChars);

std::string_view chars_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandardChars : kUrlSafeChars;
}
const Table& table_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
}

// Turns 6-bit values into bytes, three for each whole group of four.
class GroupAssembler {
 public:
  explicit GroupAssembler(std::vector<std::uint8_t>& out) : out_(out) {}

  void push(unsigned value) {
    acc_ = (acc_ << 6) | value;
    if (++count_ == 4) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 16));
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 8));
      out_.push_back(static_cast<std::uint8_t>(acc_));
      acc_ = 0;
      count_ = 0;
    }
  }
  // The bytes of a last group of two or three values; their left-over bits are dropped.
  void finish_partial() {
    if (count_ == 2) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 4));
    } else if (count_ == 3) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 10));
      out_.push_back(static_cast<std::uint8_t>(acc_ >> 2));
    }
    acc_ = 0;
    count_ = 0;
  }
  [[nodiscard]] int count() const { return count_; }

 private:
  std::vector<std::uint8_t>& out_;  // receives every finished byte
  std::uint32_t acc_ = 0;           // the values of the open group, 6 bits each
  int count_ = 0;                   // values in the open group, 0 to 3
};

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet) {
  const std::string_view chars = chars_of(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < data.size()) n |= std::uint32_t{data[i + 1]} << 8;
    if (i + 2 < data.size()) n |= data[i + 2];
    out.push_back(chars[(n >> 18) & 63]);
    out.push_back(chars[(n >> 12) & 63]);
    out.push_back(i + 1 < data.size() ? chars[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < data.size() ? chars[n & 63] : '=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text, Base64Alphabet alphabet) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const Table& table = table_of(alphabet);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  GroupAssembler groups(out);
  for (const char c : text.substr(0, text.size() - padding)) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    groups.push(static_cast<unsigned>(value));
  }
  groups.finish_partial();
  return out;
}

std::uint64_t base64_lenient_size_bound(std::string_view text) {
  // The standard alphabet by ranges rather than by the table, so the count runs many
  // characters at a time: an upload's text runs to tens of megabytes.
  std::uint64_t data_chars = 0;
  for (const char ch : text) {
    const unsigned c = static_cast<unsigned char>(ch);
    data_chars += static_cast<unsigned>((c - 'A' < 26u) | (c - 'a' < 26u) | (c - '0' < 10u) | (c == '+') | (c == '/'));
  }
  return data_chars / 4 * 3 + (data_chars % 4 == 3 ? 2 : data_chars % 4 == 2 ? 1 : 0);
}

namespace {

bool all_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // A word at a time: an upload's text runs to tens of megabytes.
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

}  // namespace

std::vector<std::uint8_t> decode_base64_lenient(std::string_view text) {
  if (!all_ascii(text)) throw std::invalid_argument("string argument should contain only ASCII characters");
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::uint8_t* w = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::uint32_t acc = 0;
  int count = 0;  // data characters in the group so far
  int pads = 0;
  std::size_t data_chars = 0;
  auto finish_partial = [&] {
    if (count == 2) {
      *w++ = static_cast<std::uint8_t>(acc >> 4);
    } else if (count == 3) {
      *w++ = static_cast<std::uint8_t>(acc >> 10);
      *w++ = static_cast<std::uint8_t>(acc >> 2);
    }
  };
  while (p < end) {
    if (count == 0) {
      // Runs of whole groups, the usual text, go four characters at a time.
      const auto* run = p;
      for (; end - p >= 4; p += 4) {
        const int a = kStandardTable[p[0]], b = kStandardTable[p[1]], c = kStandardTable[p[2]],
                  d = kStandardTable[p[3]];
        if ((a | b | c | d) < 0) break;
        const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        w[0] = static_cast<std::uint8_t>(v >> 16);
        w[1] = static_cast<std::uint8_t>(v >> 8);
        w[2] = static_cast<std::uint8_t>(v);
        w += 3;
      }
      data_chars += static_cast<std::size_t>(p - run);  // pads is 0 whenever a group is empty
      if (p == end) break;
    }
    const unsigned char c = *p++;
    if (c == '=') {
      // Padding that completes the group ends the data; stray "=" elsewhere is skipped.
      if (count >= 2 && count + ++pads >= 4) {
        finish_partial();
        out.resize(static_cast<std::size_t>(w - out.data()));
        return out;
      }
      continue;
    }
    const int value = kStandardTable[c];
    if (value < 0) continue;
    ++data_chars;
    pads = 0;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      w[0] = static_cast<std::uint8_t>(acc >> 16);
      w[1] = static_cast<std::uint8_t>(acc >> 8);
      w[2] = static_cast<std::uint8_t>(acc);
      w += 3;
      acc = 0;
      count = 0;
    }
  }
  if (count == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  }
  if (count != 0) throw std::invalid_argument("Incorrect padding");
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

}  // namespace quorvane::utils
