// The page's record cleaning and account-number display forms.
#include "api/records.h"

#include "utils/text.h"

namespace quorvane::api {

namespace {

const std::string kBullets = "\u2022\u2022\u2022\u2022 ";

// The last `n` characters (code points) of valid UTF-8 text.
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t count = utils::text::char_count(text);
  if (count <= n) return text;
  std::size_t skip = count - n, pos = 0;
  while (skip > 0 && pos < text.size()) {
    pos += utils::text::decode_at(text, pos).size;
    --skip;
  }
  return text.substr(pos);
}

std::string bytes_text(const Json::binary_t& bytes) {
  return utf8_dropping_invalid(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

std::string utf8_dropping_invalid(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto decoded = utils::text::decode_at(bytes, pos);
    if (decoded.cp != utils::text::kInvalidByte) out.append(bytes, pos, decoded.size);
    pos += decoded.size > 0 ? decoded.size : 1;
  }
  return out;
}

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
  if (account_number.is_binary()) return bytes_text(account_number.get_binary());
  if (account_number.is_null()) return "";
  if (account_number.is_string()) return account_number.get<std::string>();
  return text_form(account_number);
}

std::string mask_account(const Json& account_number) {
  if (!truthy(account_number)) return "";
  std::string text = account_text(account_number);
  if (utils::text::char_count(text) <= 4) return text;
  return kBullets + last_chars(text, 4);
}

std::string account_display(const Json& account_number) {
  std::string text = account_text(account_number);
  if (text.empty()) return "";
  return kBullets + last_chars(text, 4);
}

}  // namespace quorvane::api
