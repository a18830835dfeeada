// The page's record cleaning and account-number display forms.
#include "api/records.h"

#include "utils/redaction.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

std::string bytes_text(const Json::binary_t& bytes) {
  return utils::text::drop_invalid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Rebuilds objects and arrays recursively, so the depth of the calls follows the nesting of the
// value. Only values are converted; keys are copied untouched.
Json clean_for_json(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[key] = clean_for_json(item);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(clean_for_json(item));
    return out;
  }
  if (value.is_binary()) return bytes_text(value.get_binary());
  return value;
}

std::string account_text(const Json& account_number) {
  // Binary has to be handled before text_form, which would return the JSON dump of the bytes
  // instead of their decoded text.
  if (account_number.is_binary()) return bytes_text(account_number.get_binary());
  if (account_number.is_null()) return "";
  if (account_number.is_string()) return account_number.get<std::string>();
  return text_form(account_number);
}

std::string mask_account(const Json& account_number) {
  // This tests the value, not its text, so a numeric 0 gives "" here, whereas account_display
  // shows it as the prefix and "0".
  if (!truthy(account_number)) return "";
  std::string text = account_text(account_number);
  // Counts characters rather than bytes: "1234" is returned bare, "12345" becomes the prefix and
  // "2345".
  if (utils::text::char_count(text) <= 4) return text;
  return std::string(utils::kAccountMaskPrefix) + utils::text::last_chars(text, 4);
}

std::string account_display(const Json& account_number) {
  std::string text = account_text(account_number);
  if (text.empty()) return "";
  return std::string(utils::kAccountMaskPrefix) + utils::text::last_chars(text, 4);
}

}  // namespace quorvane::api
