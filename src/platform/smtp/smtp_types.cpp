// Reading the security mode setting.
#include "platform/smtp/smtp_types.h"

#include <string>

#include "utils/text.h"

namespace quorvane::platform::smtp {

// Normalising first lets " TLS " match "tls"; an empty text or "starttls" matches neither name and
// gives plain SMTP without an error.
Security security_from_setting(std::string_view mode) {
  const std::string lower = utils::text::lower(utils::text::strip(mode));
  if (lower == "ssl") return Security::kImplicitTls;
  if (lower == "tls") return Security::kStartTls;
  return Security::kPlain;
}

}  // namespace quorvane::platform::smtp
