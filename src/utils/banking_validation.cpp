// Canadian bank-number rules.
#include "utils/banking_validation.h"

#include <map>
#include <utility>

namespace quorvane::utils {

namespace {

using text::Scalar;

// Validates, normalizes and looks up Canadian bank numbers. The validators turn a value into text,
// strip it, then count its characters and test their kind, answering with one message at most; the
// combined checks are built from the single ones. The formatters judge nothing: they cut the text
// at the first period and filter what is left, and the bank lookup uses the institution
// formatter's result as its key. A missing value gives an error from a validator and an empty text
// from a formatter.
bool is_missing(const Scalar& value) { return !text::truthy(value); }

// Removes every hyphen and space, wherever it stands.
std::string without_hyphens_and_spaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '-' && c != ' ') out += c;
  }
  return out;
}

// Number of characters when every one passes `test`, else nullopt.
template <class Test>
std::optional<std::size_t> count_if_all(std::string_view s, Test&& test) {
  // Counts characters, not bytes. An empty text gives 0 and not nullopt, so callers have to test
  // for zero themselves.
  std::size_t n = 0;
  bool all = true;
  text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) {
    // Once one character fails, `all` stays false and `test` is not called again, though the walk
    // goes on to the end.
    all = all && test(cp);
    ++n;
  });
  if (!all) return std::nullopt;
  return n;
}

CheckResult pass() { return {true, std::nullopt}; }
CheckResult fail(std::string message) { return {false, std::move(message)}; }

// The text before the first period.
std::string_view before_period(std::string_view s) { return s.substr(0, s.find('.')); }

std::string keep_digits(std::string_view s) {
  std::string out;
  text::for_each_char(s, [&](char32_t cp, std::size_t pos, std::size_t size) {
    // Copies the character's whole byte sequence, so a digit of several bytes stays intact.
    if (text::is_digit(cp)) out.append(s.substr(pos, size));
  });
  return out;
}

}  // namespace

CheckResult validate_institution_number(const Scalar& institution_number) {
  if (is_missing(institution_number)) return fail("Institution number is required");
  // Kept as a named string because `s` is a view that needs its text to live on.
  const std::string raw = text::str(institution_number);
  const std::string_view s = text::strip(raw);
  const auto n = count_if_all(s, text::is_decimal);
  if (!n || *n < 1 || *n > 3) return fail("Institution number must be 1-3 digits");
  int value = 0;
  // The length check above leaves three digits at most, so the value can't pass 999 or overflow
  // the int.
  text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) { value = value * 10 + text::decimal_value(cp); });
  // Leading zeros are accepted: "010" gives 10 and passes, while "000" has a valid length but
  // gives 0 and fails here.
  if (value < 1 || value > 999) return fail("Institution number must be between 1 and 999");
  return pass();
}

CheckResult validate_transit_number(const Scalar& transit_number) {
  if (is_missing(transit_number)) return fail("Transit number is required");
  const std::string raw = text::str(transit_number);
  // Separators go before the count, so "12-345" is five digits and passes, while a text of hyphens
  // alone becomes empty and fails the length test.
  const std::string s = without_hyphens_and_spaces(text::strip(raw));
  const auto n = count_if_all(s, text::is_decimal);
  if (!n || *n < 1 || *n > 5) return fail("Transit number must be 1-5 digits");
  return pass();
}

// The institution number is left unnamed because the same rule holds for every institution.
CheckResult validate_account_number(const Scalar& account_number, const Scalar& /*institution_number*/) {
  if (is_missing(account_number)) return fail("Account number is required");
  const std::string raw = text::str(account_number);
  const std::string s = without_hyphens_and_spaces(text::strip(raw));
  const auto n = count_if_all(s, text::is_digit);
  // Kind is judged before length: thirteen digits get the length message below, but thirteen
  // digits and a letter get this one, as does a text left empty once separators are gone.
  if (!n || *n == 0) return fail("Account number must contain only numbers");
  if (*n > 12) return fail("Account number must be 1-12 digits");
  return pass();
}

CheckResult validate_routing_number(const Scalar& institution_number, const Scalar& transit_number) {
  // Stops at the first failure and returns that check's own message, so a bad transit number is
  // not reported while the institution number is bad too.
  CheckResult institution = validate_institution_number(institution_number);
  if (!institution.valid) return institution;
  CheckResult transit = validate_transit_number(transit_number);
  if (!transit.valid) return transit;
  return pass();
}

DetailsResult validate_banking_details(const Scalar& institution_number, const Scalar& transit_number,
                                       const Scalar& account_number) {
  DetailsResult result;
  // All three checks run, in the order written, before the loop starts, so the errors come out as
  // institution, transit, account.
  for (const CheckResult& check : {validate_institution_number(institution_number),
                                   validate_transit_number(transit_number),
                                   validate_account_number(account_number, institution_number)}) {
    // A failed check comes from fail(), which always sets a message, so the dereference has a
    // value.
    if (!check.valid) result.errors.push_back(*check.message);
  }
  result.valid = result.errors.empty();
  return result;
}

std::string format_institution_number(const Scalar& institution_number) {
  if (is_missing(institution_number)) return "";
  // Cutting at the period turns "4.0" into "4"; keeping digits alone would give "40".
  return keep_digits(before_period(text::str(institution_number)));
}

std::string format_transit_number(const Scalar& transit_number) {
  if (is_missing(transit_number)) return "";
  return keep_digits(before_period(text::str(transit_number)));
}

std::string format_account_number(const Scalar& account_number, const Scalar& /*institution_number*/) {
  if (is_missing(account_number)) return "";
  // Only hyphens and spaces are removed here, so letters stay, unlike in the two formatters above:
  // "12-34 5.0" gives "12345".
  return without_hyphens_and_spaces(before_period(text::str(account_number)));
}

std::string get_bank_name(const Scalar& institution_number) {
  // Built once, on the first call, even when several threads arrive together, and only read after
  // that.
  static const std::map<std::string, std::string> names = [] {
    const std::pair<const char*, const char*> table[] = {
        {"1", "Bank of Montreal"},
        {"2", "Bank of Nova Scotia"},
        {"3", "Royal Bank of Canada"},
        {"4", "Toronto-Dominion Bank"},
        {"6", "National Bank of Canada"},
        {"10", "Canadian Imperial Bank of Commerce"},
        {"16", "HSBC Bank Canada"},
        {"30", "Canadian Western Bank"},
        {"39", "Laurentian Bank of Canada"},
        {"177", "Canadian Tire Bank"},
        {"219", "ATB Financial"},
        {"260", "Citibank Canada"},
        {"290", "UBS Bank (Canada)"},
        {"308", "Bank of China (Canada)"},
        {"309", "Citizens Bank of Canada"},
        {"310", "First Nations Bank of Canada"},
        {"315", "Caisse Financial Group"},
        {"320", "Tangerine Bank"},
        {"338", "Canadian Direct Financial"},
        {"340", "ICICI Bank Canada"},
        {"509", "Canada Trust"},
        {"540", "Manulife Bank of Canada"},
        {"614", "ING Direct"},
        {"809", "Credit Union Central of Alberta"},
        {"815", "Credit Union Central of Manitoba"},
        {"819", "Credit Union Central of Saskatchewan"},
        {"828", "Credit Union Central of British Columbia"},
        {"829", "Credit Union Central of Nova Scotia"},
        {"865", "Caisses populaires acadiennes"},
        {"879", "Credit Union Central of Prince Edward Island"},
        {"889", "Credit Union Central of New Brunswick"},
        {"899", "Caisses populaires de l'Ontario"},
    };
    std::map<std::string, std::string> m;
    for (const auto& [key, name] : table) {
      const std::string k(key);
      m.emplace(k, name);
      // Short codes get a second key padded to three digits, so "4" is also found as "004" and
      // "10" as "010".
      if (k.size() < 3) m.emplace(std::string(3 - k.size(), '0') + k, name);
    }
    return m;
  }();
  // A missing number formats to an empty text, which is no key in the table, so it answers
  // "Unknown Bank" like an unlisted one.
  const auto it = names.find(format_institution_number(institution_number));
  return it == names.end() ? "Unknown Bank" : it->second;
}

}  // namespace quorvane::utils
