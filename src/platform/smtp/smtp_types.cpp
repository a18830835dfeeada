// Reading the security mode setting.
#include "platform/smtp/smtp_types.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace quorvane::platform::smtp {

Security security_from_setting(std::string_view mode) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!mode.empty() && blank(mode.front())) mode.remove_prefix(1);
  while (!mode.empty() && blank(mode.back())) mode.remove_suffix(1);
  std::string lower(mode);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "ssl") return Security::kImplicitTls;
  if (lower == "tls") return Security::kStartTls;
  return Security::kPlain;
}

}  // namespace quorvane::platform::smtp
