// Receiver-name cleaning. The rule's patterns are small enough to follow by hand:
//   "/(Ltd\.|Inc\.|LLC|AG|GmbH)" -> " \1", "-([A-Z]{2,4}\.?)(\b)" -> " \1",
//   drop "-" and "/", "[^a-zA-Z0-9 .]" -> " ", "\s+" -> " ", cut, trim.
#include "utils/name_cleaning.h"

#include <cmath>
#include <string_view>

namespace quorvane::utils {

namespace {

bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

bool is_kept(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == ' ' || cp == '.';
}

// A slash right before a company suffix becomes a space; the suffix stays.
void space_before_suffixes(std::string& s) {
  static constexpr std::string_view kSuffixes[] = {"Ltd.", "Inc.", "LLC", "AG", "GmbH"};
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '/') continue;
    const std::string_view rest = std::string_view(s).substr(i + 1);
    for (std::string_view suffix : kSuffixes) {
      if (rest.starts_with(suffix)) {
        s[i] = ' ';
        break;
      }
    }
  }
}

// A hyphen right before a word of two to four capitals becomes a space. The pattern's
// optional period never changes whether it matches: the capitals must end the word.
void space_before_capital_words(std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '-') continue;
    std::size_t end = i + 1;
    while (end < s.size() && is_capital(s[end])) ++end;
    const std::size_t run = end - i - 1;
    if (run < 2 || run > 4) continue;
    if (end == s.size() || !text::is_word(text::decode_at(s, end).cp)) s[i] = ' ';
  }
}

std::string clean_text(std::string s, int max_length) {
  space_before_suffixes(s);
  space_before_capital_words(s);

  std::string ascii;
  ascii.reserve(s.size());
  bool last_was_space = false;
  text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp == '-' || cp == '/') return;
    const char c = is_kept(cp) ? static_cast<char>(cp) : ' ';
    if (c == ' ' && last_was_space) return;
    ascii += c;
    last_was_space = c == ' ';
  });

  // A Python slice: a negative length counts from the end.
  const auto len = static_cast<long long>(ascii.size());
  long long keep = max_length >= 0 ? max_length : len + max_length;
  if (keep < 0) keep = 0;
  if (keep < len) ascii.resize(static_cast<std::size_t>(keep));

  const std::size_t first = ascii.find_first_not_of(' ');
  if (first == std::string::npos) return PLACEHOLDER_CO;
  const std::size_t last = ascii.find_last_not_of(' ');
  return ascii.substr(first, last - first + 1);
}

}  // namespace

bool is_nan(const text::Scalar& value) {
  const auto* d = std::get_if<double>(&value.variant());
  return d != nullptr && std::isnan(*d);
}

std::string clean_receiver_name(const text::Scalar& name, int max_length) {
  if (name.is_none() || is_nan(name)) return PLACEHOLDER_CO;
  if (name.is_text() && std::get<std::string>(name.variant()).empty()) return PLACEHOLDER_CO;
  return clean_text(text::str(name), max_length);
}

std::string clean_receiver_name(const utils::Cell& name, int max_length) {
  if (is_missing(name)) return PLACEHOLDER_CO;
  if (name.is_float() && std::isnan(name.as_float())) return PLACEHOLDER_CO;
  if (name.is_text()) return clean_receiver_name(text::Scalar(name.as_text()), max_length);
  return clean_text(text_form(name), max_length);
}

}  // namespace quorvane::utils
