// Base64 encoding and the two decodings, over one character table per alphabet and one
// assembly of 6-bit values into bytes.
#include "utils/base64.h"

#include <array>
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
  std::uint64_t data_chars = 0;
  for (const char c : text) data_chars += kStandardTable[static_cast<unsigned char>(c)] >= 0 ? 1 : 0;
  return data_chars / 4 * 3 + (data_chars % 4 == 3 ? 2 : data_chars % 4 == 2 ? 1 : 0);
}

std::vector<std::uint8_t> decode_base64_lenient(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      throw std::invalid_argument("string argument should contain only ASCII characters");
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(base64_lenient_size_bound(text));
  GroupAssembler groups(out);
  std::size_t data_chars = 0;
  int pads = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding that completes the group ends the data; stray "=" elsewhere is skipped.
      if (groups.count() >= 2 && groups.count() + ++pads >= 4) {
        groups.finish_partial();
        return out;
      }
      continue;
    }
    const int value = kStandardTable[static_cast<unsigned char>(c)];
    if (value < 0) continue;
    ++data_chars;
    pads = 0;
    groups.push(static_cast<unsigned>(value));
  }
  if (groups.count() == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  }
  if (groups.count() != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

}  // namespace quorvane::utils
