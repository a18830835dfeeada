// Base64 in both alphabets: the lenient reading of page content, the strict reading of
// tokens and keys, and the size bound that refuses a payload before it is decoded.
#include <gtest/gtest.h>

#include <random>

#include "support/hex_bytes.h"
#include "support/python_oracle.h"
#include "utils/base64.h"

namespace quorvane::utils {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(LenientBase64, SkipsNoiseAndRefusesBrokenGroups) {
  struct Case {
    std::string text;
    std::string bytes;  // expected, when error is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC", ""},
      {"QU\nJD\r\n", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QQ==rest-ignored", "A", ""},
      {"Q=Q==", "A", ""},  // an "=" before the group can end is skipped
      {"!!!", "", ""},  // nothing of the alphabet: no bytes
      {"QUI", "", "Incorrect padding"},
      {"QUJDR", "", "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4"},
      {"QUJD\xc3\xa9", "", "string argument should contain only ASCII characters"},
      {"data:QUJD", "u\xab" "ZABC", ""},  // a prefix is read as data, never removed
      {"-_-_", "", ""},                     // the URL-safe characters are noise here
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(text_of(decode_base64_lenient(c.text)), c.bytes) << c.text;
    } else {
      try {
        (void)decode_base64_lenient(c.text);
        ADD_FAILURE() << c.text << " decoded";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error) << c.text;
      }
    }
  }
}

// Long runs of whole groups take a quicker road than noise, padding and broken groups: both
// read as Python's binascii reads them, wherever the noise falls.
TEST(LenientBase64, ReadsAsPythonWhereverNoiseAndPaddingFall) {
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"QUJDQUJDQUI=", "ABCABCAB"}, {"QUJD\nQUJD", "ABCABC"}, {"QUJDQQ==QUJD", "ABCA"},
      {"QUJD=QUJD", "ABCABC"},      {"Q\nUJDQUJD", "ABCABC"},  {"QUJDQUJ!DQUJD", "ABCABCABC"},
  };
  for (const auto& [text, bytes] : runs) EXPECT_EQ(text_of(decode_base64_lenient(text)), bytes) << text;

  std::mt19937 random(11);
  const std::string pieces = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> texts;
  for (int n = 0; n < 400; ++n) {
    std::string text;
    const std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned roll = random() % 100;
      text += roll < 80 ? pieces[random() % pieces.size()] : roll < 88 ? '=' : roll < 95 ? '\n' : '-';
    }
    texts.push_back(text);
  }
  const auto expected = quorvane::testing::python_map(R"py(
import binascii
def f(s):
    try:
        return "hex " + binascii.a2b_base64(s).hex()
    except Exception as e:
        return "error " + str(e)
)py",
                                                     texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string got;
    try {
      got = "hex " + quorvane::testing::to_hex(decode_base64_lenient(texts[i]));
    } catch (const std::invalid_argument& e) {
      got = std::string("error ") + e.what();
    }
    EXPECT_EQ(got, expected[i]) << texts[i];
  }
}

TEST(StrictBase64, TakesOnlyWholePaddedGroupsOfItsAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"", ""},          {"QUJD", "ABC"},    {"QUI=", "AB"},   {"QQ==", "A"},   {"-_-_", "\xfb\xff\xbf"},
      {"QUJ", std::nullopt},  {"Q===", std::nullopt}, {"QU=D", std::nullopt}, {"QU+D", std::nullopt},
      {"QUJD\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = base64_decode_strict(c.text, Base64Alphabet::UrlSafe);
    ASSERT_EQ(out.has_value(), c.bytes.has_value()) << c.text;
    if (out) {
      EXPECT_EQ(text_of(*out), *c.bytes) << c.text;
    }
  }
  EXPECT_EQ(base64_decode_strict("+/+/", Base64Alphabet::Standard), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
}

TEST(Base64, RoundTripsAndTheBoundIsTheDecodedSize) {
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 40; ++size) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (const auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
      const std::string text = base64_encode(bytes, alphabet);
      EXPECT_EQ(base64_decode_strict(text, alphabet), bytes) << size;
    }
    std::string text = base64_encode(bytes, Base64Alphabet::Standard);
    // Line breaks every 8 characters, as mail programs wrap: the same bytes, the same bound.
    for (std::size_t at = 8; at < text.size(); at += 9) text.insert(at, "\n");
    EXPECT_EQ(decode_base64_lenient(text), bytes) << size;
    EXPECT_EQ(base64_lenient_size_bound(text), size) << size;
  }
  EXPECT_EQ(base64_lenient_size_bound(std::string(1000, '\n')), 0u);
  EXPECT_EQ(base64_lenient_size_bound("QUJDR"), 3u);  // never below what decoding could give
}

}  // namespace
}  // namespace quorvane::utils
