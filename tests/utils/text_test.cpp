/*
 * Holds the text functions to Python's behaviour: character classes, stripping, integer parsing,
 * repr, case mapping, and the text and truth of scalars. The larger tests gather fixed and
 * generated inputs, pass them to python_map with a script that defines f, and compare the answers
 * by index. Random inputs come from fixed seeds, so a failing case can be run again. Sweeps over
 * code points use older_than_python_data to leave out characters on which the two Unicode
 * databases may disagree. Integer keys are checked against literal tables instead, because they
 * follow SQLite's rules.
 */
#include "utils/text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "support/python_oracle.h"

namespace quorvane::utils::text {
namespace {

using quorvane::testing::double_bits;
using quorvane::testing::python_map;

// Relies on the library's own append_utf8, so inputs built with it also depend on that encoder.
std::string u8(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}

// Characters whose Unicode data may differ between Python's database and ICU's (newer).
bool older_than_python_data(char32_t cp) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  // Accepts up to Unicode 14.0: 13.0 and 14.0 pass, 15.0 does not. ICU reports age 0.0 for an
  // unassigned code point, which passes too, so the case tests check for U_UNASSIGNED separately.
  return age[0] < 14 || (age[0] == 14 && age[1] == 0);
}

TEST(TextClasses, MatchPythonForEveryCodePoint) {
  // The whole range comes back as one string. A skipped code point is '?'; any other is a
  // character 0x100 + flags, then its decimal digit or '-'. For "5" the flags are 4 + 8 + 16 + 32
  // + 64 = 124, giving U+017C and then "5". The offset keeps the flag character distinct from '?'.
  const std::string script = R"(
import re, unicodedata
def f(_):
    out = []
    for cp in range(0x110000):
        c = chr(cp)
        if unicodedata.category(c) in ('Cn', 'Cs'):
            out.append('?')
            continue
        bits = (c.isspace() << 0 | c.isalpha() << 1 | c.isdecimal() << 2 | c.isdigit() << 3
                | c.isnumeric() << 4 | c.isalnum() << 5 | (re.match(r'\w', c) is not None) << 6)
        out.append(chr(0x100 + bits) + (str(unicodedata.decimal(c)) if c.isdecimal() else '-'))
    return ''.join(out)
)";
  const std::string answer = python_map(script, {"all"}).at(0);
  std::size_t pos = 0;
  int checked = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // A short answer ends the test here instead of being read past its end.
    ASSERT_LT(pos, answer.size());
    const DecodedChar head = decode_at(answer, pos);
    pos += head.size;
    if (head.cp == U'?') continue;
    // Must be read before the age check below skips a character; otherwise pos would fall out of
    // step with cp. The digit or '-' is ASCII, so one byte is enough.
    const char digit = answer[pos++];
    if (!older_than_python_data(cp)) continue;
    const unsigned bits = head.cp - 0x100;
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<unsigned>(cp));
    EXPECT_EQ(is_space(cp), bool(bits & 1));
    EXPECT_EQ(is_letter(cp), bool(bits & 2));
    EXPECT_EQ(is_decimal(cp), bool(bits & 4));
    EXPECT_EQ(is_digit(cp), bool(bits & 8));
    EXPECT_EQ(is_numeric(cp), bool(bits & 16));
    EXPECT_EQ(is_alnum(cp), bool(bits & 32));
    EXPECT_EQ(is_word(cp), bool(bits & 64));
    EXPECT_EQ(decimal_value(cp), digit == '-' ? -1 : digit - '0');
    if (::testing::Test::HasFailure()) return;  // one code point's report is enough
    ++checked;
  }
  // Guards against a run that passes because nearly everything was skipped.
  EXPECT_GT(checked, 140000);
}

TEST(TextUtf8, DecodesAndCountsMalformedBytesOneByOne) {
  EXPECT_EQ(char_count("abc"), 3u);
  // Three characters of 2, 2 and 4 bytes.
  EXPECT_EQ(char_count("é١𝟙"), 3u);
  EXPECT_EQ(char_count("\xff\xfe"), 2u);
  EXPECT_EQ(char_count("\xe2\x82"), 2u);           // truncated sequence
  EXPECT_EQ(decode_at("\xc0\xaf", 0).cp, kInvalidByte);  // overlong "/"
  EXPECT_EQ(decode_at("\xed\xa0\x80", 0).cp, kInvalidByte);  // surrogate
  EXPECT_TRUE(is_valid_utf8("Ferme Lévesque"));
  EXPECT_FALSE(is_valid_utf8("caf\xe9"));
  // Malformed bytes are kept as they are by strip, never dropped or merged.
  EXPECT_EQ(strip(" \xff "), "\xff");
}

TEST(TextStrip, UsesPythonWhiteSpace) {
  EXPECT_EQ(strip("  a b \t\n"), "a b");
  EXPECT_EQ(strip("\x1c\x1d\x1e\x1fx\x1f"), "x");  // separators count as space in Python
  EXPECT_EQ(strip(u8(0x00A0) + "x" + u8(0x3000)), "x");
  EXPECT_EQ(strip(u8(0x200B) + "x"), u8(0x200B) + "x");  // zero-width space is not white space
  EXPECT_EQ(lstrip("  x  "), "x  ");
  EXPECT_EQ(rstrip("  x  "), "  x");
  EXPECT_EQ(strip(""), "");
  EXPECT_TRUE(is_blank(" \r\n" + u8(0x2029)));
  EXPECT_FALSE(is_blank(" . "));
}

// rstrip reads trailing ASCII from the back; a forward walk over every character is the
// reference, on texts that end in malformed sequences, non-ASCII spaces and ASCII spaces.
TEST(TextStrip, RightStripReadsLikeAForwardWalk) {
  // Moves end past each character that is not white space, so what follows the last of them is
  // cut. It decodes from the start and cannot misjudge where a sequence begins.
  auto forward_rstrip = [](std::string_view text) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      const DecodedChar c = decode_at(text, pos);
      if (!is_space(c.cp)) end = pos + c.size;
      pos += c.size;
    }
    return text.substr(0, end);
  };
  // Pieces can join into new characters: "\xe3\x80" followed by "\x80" is U+3000, which is white
  // space, though "\x80" alone is a malformed byte that must stay. A reader starting from the back
  // has to tell the two apart.
  const std::vector<std::string> pieces = {" ",  "\t", "\x1f", "x",          "\xe2\x82", "\xe3\x80",  u8(0x3000),
                                           "é",  "\xff", "\x80", u8(0x85),   u8(0x2029), "\xe2",      "\xf0\x9f\x98"};
  std::mt19937 rng(77);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 6);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    ASSERT_EQ(rstrip(s), forward_rstrip(s));
    ASSERT_EQ(is_blank(s), forward_rstrip(lstrip(s)).empty());
  }
}

TEST(TextParseInt, AgreesWithPythonInt) {
  // Python allows an underscore only singly and between digits, takes decimal digits of any
  // script, but refuses "²" and "½", which are numeric without being decimal.
  std::vector<std::string> inputs = {
      "0", "-0", "+7", "  12  ", "1_000", "1__0", "_1", "1_", "+_1", "0_0", "007", "+-1", "", " ", "+", "-",
      "1 1", "1.0", "1e3", "٣٣", "１２", "\x1c" "1", "1\x1c", u8(0x85) + "1", u8(0xA0) + "1", std::string("1") + u8(0x3000),
      u8(0x200B) + "1", "²", "½", "9223372036854775807", "-9223372036854775808", "0x10", "١_٢", "\t-5\n"};
  std::mt19937 rng(20240131);
  const std::vector<std::string> pieces = {"0", "1", "9", "_", " ", "+", "-", "٣", "x", "\t", "12"};
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 5);
    // Five pieces give at most ten digits, so these inputs stay within 64 bits, where Python and
    // parse_int must agree.
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  const auto expected = python_map(R"(
def f(s):
    try:
        return str(int(s))
    except ValueError:
        return 'ERR'
)",
                                   inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto got = parse_int(inputs[i]);
    EXPECT_EQ(got ? std::to_string(*got) : "ERR", expected[i]) << "input '" << inputs[i] << "'";
  }
  // Past 64 bits Python still has an answer; we refuse, and say that the size was the reason.
  EXPECT_FALSE(parse_int("9223372036854775808").has_value());
  EXPECT_FALSE(parse_int("-9223372036854775809").has_value());
  for (const char* big : {"9223372036854775808", "-9223372036854775809", " 1_000_000_000_000_000_000_000 ", "٣٣٣٣٣٣٣٣٣٣٣٣٣٣٣٣٣٣٣٣"})
    EXPECT_TRUE(read_int(big).too_large) << big;
  // Bad syntax wins over size: twenty nines followed by "x" are malformed, not too large.
  for (const char* bad : {"99999999999999999999x", "99999999999999999999_", "1e30", "", "abc"})
    EXPECT_FALSE(read_int(bad).too_large) << bad;
  // The magnitude of INT64_MIN is one more than INT64_MAX, so a parser that builds the positive
  // number first and then negates it would overflow.
  EXPECT_EQ(read_int("-9223372036854775808").value, INT64_MIN);
}

TEST(TextRepr, MatchesPythonRepr) {
  // Python quotes with ' unless the text holds ' and no ", so "it's" gets double quotes and the
  // text with both gets single quotes and an escape. The explicit length 8 keeps the bytes after
  // the NUL.
  const std::vector<std::string> inputs = {
      "plain", "", "it's", "say \"hi\"", "both ' and \"", "tab\there", "back\\slash", "line\nbreak\r",
      "\x1b[31m", std::string("nul\0byte", 8), "\x7f", u8(0x85) + "next line", u8(0x9f), "caf\u00e9", "\u20ac 5"};
  const auto expected = python_map("def f(s):\n    return repr(s)\n", inputs);
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(repr(inputs[i]), expected[i]) << "input '" << inputs[i] << "'";
  // A 0xC2 byte with no continuation byte after it is kept as it is, and so is what follows.
  EXPECT_EQ(repr("\xc2" "A"), "'\xc2" "A'");
}

TEST(TextFloatRepr, MatchesPythonRepr) {
  EXPECT_EQ(float_repr(12.0), "12.0");
  // Python changes to an exponent below 1e-4 and from 1e16 upwards; the neighbouring cases pin
  // both limits.
  EXPECT_EQ(float_repr(0.00001), "1e-05");
  EXPECT_EQ(float_repr(1e16), "1e+16");
  EXPECT_EQ(float_repr(1e15), "1000000000000000.0");
  EXPECT_EQ(float_repr(0.0001), "0.0001");
  EXPECT_EQ(float_repr(-0.0), "-0.0");
  EXPECT_EQ(float_repr(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(float_repr(std::nan("")), "nan");
  EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");

  // Starts with the smallest subnormal, the smallest normal and the largest finite double.
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it is stored as 9007199254740992.
  std::vector<double> values = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345680.0,
                                1234.56, 6789.0, 2.675, 1.005, 9007199254740993.0, 0.1, 1e22, 1e23};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Random bit patterns spread the values over all exponents and both signs, which a uniform
    // range of numbers would not. Patterns for infinity and NaN are skipped.
    std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    values.push_back(d);
  }
  for (int i = 0; i < 1000; ++i) {  // money-like values: cents and round numbers
    values.push_back(static_cast<double>(rng() % 100000000) / 100.0);
    values.push_back(static_cast<double>(rng() % 1000) * std::pow(10.0, static_cast<int>(rng() % 40) - 20));
  }
  std::vector<std::string> inputs;
  // Values travel as their bits, which Python unpacks as a big-endian double, so no decimal
  // conversion can alter them on the way.
  for (double d : values) inputs.push_back(double_bits(d));
  const auto expected = python_map(R"(
import struct
def f(s):
    return repr(struct.unpack('>d', bytes.fromhex(s))[0])
)",
                                   inputs);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(float_repr(values[i]), expected[i]) << inputs[i];
}

TEST(TextTitle, MatchesPythonTitle) {
  EXPECT_EQ(title("missing_vendors"), "Missing_Vendors");
  EXPECT_EQ(title("EXPORT"), "Export");
  // An apostrophe is uncased, so the letter after it starts a new word.
  EXPECT_EQ(title("they're bill's"), "They'Re Bill'S");

  // Covers mappings that are not plain upper case: ǆ becomes ǅ, a leading ß becomes Ss, and a
  // capital sigma ending a word becomes ς.
  std::vector<std::string> inputs = {"", "hello world", "ǆemal ǅ", "straße ß", "ﬁsh ﬂag", "ΣΑΣ ΟΔΟΣ.", "İstanbul",
                                     "ǈ ǉ", "a1b2_c3", "ᾳ ΐ", "ŉ", "ᾈ", "\xff" "ab", "Σ", "aΣ", "aΣb", "a.Σ", "aΣ'"};
  // Every character in several positions: first, after a cased letter, before one.
  for (char32_t cp = 0x20; cp < 0x1FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (!older_than_python_data(cp) || u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) continue;
    // Unicode 15 made these modifier letters lower case (cased); Python's data predates it.
    if (cp == 0x10FC || (cp >= 0xA7F2 && cp <= 0xA7F4) || cp == 0xAB69) continue;
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED) &&
        !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE) && cp % 97 != 0) {
      continue;  // uncased characters map to themselves; a sample of them suffices
    }
    // For "b" this is "bAba", expected as "Baba"; for "-" it is "-A-a", expected as "-A-A", since
    // an uncased character restarts the word.
    inputs.push_back(u8(cp) + "A" + u8(cp) + "a");
  }
  std::vector<std::string> valid;
  for (const auto& s : inputs) {
    // Malformed text is left out of the Python comparison and checked by a literal after the loop.
    if (is_valid_utf8(s)) valid.push_back(s);
  }
  const auto expected = python_map("def f(s):\n    return s.title()\n", valid);
  int failures = 0;
  // Stops after ten reports, so one broken rule does not flood the log with thousands of lines.
  for (std::size_t i = 0; i < valid.size() && failures < 10; ++i) {
    if (title(valid[i]) != expected[i]) {
      ++failures;
      ADD_FAILURE() << "title of '" << valid[i] << "': got '" << title(valid[i]) << "', Python '" << expected[i] << "'";
    }
  }
  EXPECT_EQ(title("\xff" "ab"), "\xff" "Ab");  // a malformed byte is uncased and kept
}

// Every cased character in several positions (the final sigma depends on its neighbours),
// against Python's str.lower() and str.upper().
TEST(TextCase, LowerAndUpperMatchPython) {
  EXPECT_EQ(lower("ÀB"), "àb");
  // Upper case can lengthen the text: one ß becomes SS.
  EXPECT_EQ(upper("straße"), "STRASSE");
  std::vector<std::string> inputs = {"", "ÀB", "ΣΑΣ ΟΔΟΣ.", "ΟΔΟΣ", "aΣ", "aΣb", "a.Σ", "Σ", "İstanbul", "ǅ", "ﬁ", "ẞ"};
  for (char32_t cp = 0x41; cp < 0x1FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (!older_than_python_data(cp) || u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) continue;
    if (cp == 0x10FC || (cp >= 0xA7F2 && cp <= 0xA7F4) || cp == 0xAB69) continue;  // cased since Unicode 15
    if (!u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED)) continue;  // uncased: maps to itself
    // Puts the character at both ends. For sigma, "ΣAΣ" lowers to "σaς": only the second one ends
    // a word after a cased letter.
    inputs.push_back(u8(cp) + "A" + u8(cp));
  }
  const auto lowered = python_map("def f(s):\n    return s.lower()\n", inputs);
  const auto uppered = python_map("def f(s):\n    return s.upper()\n", inputs);
  int failures = 0;
  for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    if (lower(inputs[i]) != lowered[i] || upper(inputs[i]) != uppered[i]) {
      ++failures;
      ADD_FAILURE() << "'" << inputs[i] << "': lower '" << lower(inputs[i]) << "' (Python '" << lowered[i]
                    << "'), upper '" << upper(inputs[i]) << "' (Python '" << uppered[i] << "')";
    }
  }
  EXPECT_EQ(lower("\xff" "AB"), "\xff" "ab");  // a malformed byte is kept
}

// What SQLite reads as an integer key, checked against SQLite's own reading in the store
// tests; here the edges of the literal.
TEST(TextIntegerKey, ReadsTheLiteralsSqliteTakesAsWholeNumbers) {
  // An empty optional means no key. The value counts, not the spelling: "20e-1" is 2 but "2.5" is
  // no whole number. 9.3e18 lies above INT64_MAX, about 9.22e18. A no-break space is not trimmed
  // here, unlike in strip.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2", 2},     {" 2 ", 2},     {"+2", 2},      {"-2", -2},    {"2.0", 2},  {"2.", 2},   {".2e1", 2},
      {"20e-1", 2}, {"2.5", {}},    {"2e", {}},     {"e2", {}},    {".", {}},   {"+", {}},   {"", {}},
      {"0x2", {}},  {"2 2", {}},    {"9223372036854775807", INT64_MAX},          {"9223372036854775808", {}},
      {"-9223372036854775808", INT64_MIN},           {"9.3e18", {}}, {"1e400", {}}, {"\u00a02", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(integer_key(text), expected) << text;
}

TEST(TextScalar, StrAndTruthLikePython) {
  struct Case {
    Scalar value;
    std::string str;
    bool truth;
  };
  // Zero of either sign, empty text, None and false are untrue; a single space and NaN are true.
  // Scalar("") has to be taken as text, since a pointer converted to bool would give True.
  const Case cases[] = {
      {Scalar(), "None", false},          {Scalar(true), "True", true},      {Scalar(false), "False", false},
      {Scalar(0), "0", false},            {Scalar(-12), "-12", true},        {Scalar(0.0), "0.0", false},
      {Scalar(-0.0), "-0.0", false},      {Scalar(12345.0), "12345.0", true}, {Scalar(""), "", false},
      {Scalar(" "), " ", true},           {Scalar(std::optional<std::string>()), "None", false},
      {Scalar(std::nan("")), "nan", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(c.value), c.str);
    EXPECT_EQ(truthy(c.value), c.truth) << c.str;
  }
}

}  // namespace
}  // namespace quorvane::utils::text
