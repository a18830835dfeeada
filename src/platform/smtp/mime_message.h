// The wire form of a notice: a multipart/mixed message with one text/plain part,
// written as Python's email.mime writes it, and the addresses read from its headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/smtp/smtp_types.h"

namespace quorvane::platform::smtp {

struct Mailbox {
  std::string display_name;  // as written, quotes removed; may be empty
  std::string address;       // local@domain, ASCII only
  std::string written;       // the mailbox's own text in the header, trimmed
};

// The mailboxes of a To text, split at commas outside quotes, angle brackets and
// comments. Throws SmtpError("Invalid email address: ...") when the text holds a
// control character, when a mailbox is not local@domain in printable ASCII, or
// when there is no mailbox at all.
[[nodiscard]] std::vector<Mailbox> parse_recipients(std::string_view to);

// The envelope sender: empty, or printable ASCII without angle brackets or spaces
// (throws SmtpError("Invalid email address: ...") otherwise).
void check_sender_address(std::string_view address);

// The From mailbox as email.utils.formataddr writes it: an ASCII name with specials
// ([]\()<>@,:;".) in quotes, '\' and '"' escaped; a non-ASCII name as it is (the
// header then encodes it). Control characters in the name become spaces first.
[[nodiscard]] std::string sender_mailbox(std::string_view display_name, std::string_view address);

// Control characters (C0, DEL, C1, line and paragraph separators) become spaces;
// invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string fold_controls(std::string_view text);

// "Name: value" folded at 78 columns with CRLF + space, non-ASCII text as UTF-8
// encoded words (the shorter of Q and B), as Python's email.header writes it.
// `value` must be free of control characters.
[[nodiscard]] std::string encode_text_header(std::string_view name, std::string_view value);

// A From or To line: ASCII text goes as written; a non-ASCII display name goes as
// encoded words with the address after it in plain text.
[[nodiscard]] std::string encode_address_header(std::string_view name, const std::vector<Mailbox>& mailboxes);

// "===============" + 19 random digits + "==".
[[nodiscard]] std::string make_boundary();

// The whole message with CRLF line ends, as it goes after DATA. Validates the
// addresses first (SmtpError as above). A boundary that some body line starts
// with gets ".0", ".1", ... appended.
[[nodiscard]] std::string format_message(const Message& message, const std::string& boundary);

}  // namespace quorvane::platform::smtp
