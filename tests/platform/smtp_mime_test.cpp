/*
 * Builds mail messages with format_message and holds them against Python's mail code in two ways:
 * the text must equal what format_with_python writes for the same input, or parse_with_python must
 * read the saved message back to the values that went in. The boundary is passed in rather than
 * drawn at random, which is what makes a comparison of whole texts possible. Other tests call the
 * address, name and boundary helpers directly and check the value returned or the SmtpError
 * thrown.
 */
#include "platform/smtp/mime_message.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/smtp_server.h"
#include "support/test_env.h"

namespace quorvane::platform::smtp {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::format_with_python;

// It has the shape and length of Python's own boundary: 15 equals signs, 19 digits, two equals
// signs. Equal length matters, since lines that carry it then stay as long as Python made them.
const std::string kBoundary = "===============1234567890123456789==";

// Python picks a random boundary; put ours in its place to compare the rest.
std::string with_our_boundary(const std::string& python_text) {
  // Static, so the pattern is compiled once for all calls. The replacement touches every match,
  // both in the header that declares the boundary and in the lines that use it.
  static const std::regex boundary("===============[0-9]{19}==");
  return std::regex_replace(python_text, boundary, kBoundary);
}

class MimeMessage : public quorvane::testing::QuorvaneTest {};

// Where From and To are ASCII, the message must be exactly what Python's email.mime writes.
TEST_F(MimeMessage, MatchesPythonByteForByte) {
  struct Case {
    std::string sender_name, subject, body;
    // Rows that leave this out get this plain address; the last three rows set their own recipient
    // list.
    std::string to = "vendor@example.org";
  };
  // 99 characters, so with "Subject: " in front the line would be 108 long and has to be folded at
  // a blank.
  const std::string long_ascii =
      "A very long subject line that goes on and on and on past the seventy-eight character limit of lines";
  // The rows cover LF, CRLF and bare CR line ends, subjects that fold, runs of 90 and 120
  // characters with no blank to fold at, UTF-8 in subject and body, body lines made of dots, and
  // recipient lists with quotes, comments and a trailing comma.
  const std::vector<Case> cases = {
      {"Payment Notifier", "Payment for ABC Supplies Inc.", "Hello ABC Supplies Inc., we send you EFT for 1234.56"},
      {"Payment Notifier", "", ""},
      {"P", long_ascii, "line 1\nline 2\r\nline 3\rline 4\n"},
      {"P", "x;y, " + long_ascii + "; and;more,words, and a very-long-token-" + std::string(90, 'q'), "."},
      {"P", std::string(120, 'z'), std::string(998, 'x')},  // the longest line that goes as it is
      {"P", "Paiement pour Café Müller", "Grüße aus Zürich\nZeile 2\n"},
      {"P", "ÄÖÜ very long subject line with umlauts ÄÖÜ that goes on and on past the seventy-eight limit",
       "€"},
      {"P", "日本語の件名はとても長くなることがありますのでここで折り返しが必要になります日本語の件名", "日本"},
      {"P", "Trailing space ", ".leading dot\n.\n..\n"},
      {"P", "Tabs\tand  double  spaces", "--" + kBoundary + "\n"},
      {"Acme Payables Department With A Rather Long Display Name Here", "Subject", "Body"},
      {"P", "s", "b", "Bob Smith <bob@example.org>"},
      {"P", "s", "b", "  a@example.org,b@example.org,  "},
      {"P", "s", "b", "\"Accounts, Receivable\" <ar@example.org>, ann@example.org (Ann Lee), bob@example.org"},
  };
  for (const auto& c : cases) {
    Message m{c.sender_name, "payables@example.com", c.to, c.subject, c.body};
    std::string ours = format_message(m, kBoundary);
    // Python gets the From value ready joined, while format_message joins name and address itself.
    // The names in these rows hold no specials, so neither side has to quote them.
    std::string python = with_our_boundary(
        format_with_python(tmp(), c.sender_name + " <payables@example.com>", c.to, c.subject, c.body));
    // Once with_our_boundary has run, Python's text would have a body line equal to its own
    // delimiter, while ours has moved on to the boundary with ".0" added. The texts must differ,
    // so this row checks only the new boundary and skips the comparison.
    if (c.body.find(kBoundary) != std::string::npos) {
      // Python cannot pick our boundary by chance; both must avoid a body line that equals it.
      EXPECT_NE(ours.find("boundary=\"" + kBoundary + ".0\""), std::string::npos);
      continue;
    }
    EXPECT_EQ(ours, python) << "subject: " << c.subject;
  }
}

// A 40,000-character payee name, a long template paragraph or a NUL in a name must
// still make a message whose every line a server takes, and which reads back as written.
TEST_F(MimeMessage, LongLinesAndControlBytesAreEncodedAndReadBack) {
  // One run without a blank, so a header that holds it cannot be brought under the line limit by
  // folding alone.
  const std::string huge(40000, 'N');
  struct Case {
    std::string what;
    Message message;
    // Expected for the body part and decided by the body alone: the rows with huge headers still
    // expect 7bit.
    std::string transfer_encoding;
  };
  // A body line of 999 is one past the 998 that the test above sends as it is, so it must turn to
  // base64. The body with a NUL is built with its length, 7, because a std::string made from the
  // bare literal would end at the NUL.
  const std::vector<Case> cases = {
      {"unbreakable subject", {"P", "p@example.com", "v@example.org", "Payment for " + huge, "b"}, "7bit"},
      {"subject with a long word among short ones",
       {"P", "p@example.com", "v@example.org", "Paid: " + std::string(2000, 'w') + " and the rest", "b"}, "7bit"},
      {"non-ASCII subject", {"P", "p@example.com", "v@example.org", "Café " + huge, "b"}, "7bit"},
      {"body line of 999", {"P", "p@example.com", "v@example.org", "s", std::string(999, 'x') + "\nend"}, "base64"},
      {"body line of 40,000", {"P", "p@example.com", "v@example.org", "s", "Hello " + huge + ",\nbye"}, "base64"},
      {"NUL in the body", {"P", "p@example.com", "v@example.org", "s", std::string("Evil\0Co", 7)}, "base64"},
      {"escape in the body", {"P", "p@example.com", "v@example.org", "s", "a\x1b[31mb\x7f"}, "base64"},
      {"long sender name", {huge, "p@example.com", "v@example.org", "s", "b"}, "7bit"},
      {"long sender name with specials", {"Acme, " + huge, "p@example.com", "v@example.org", "s", "b"}, "7bit"},
      {"long recipient name", {"P", "p@example.com", huge + " <v@example.org>, w@example.org", "s", "b"}, "7bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = format_message(c.message, kBoundary);
    size_t pos = 0;
    // Message headers are held to 78 octets, all after the first empty line to 998, the CRLF not
    // counted. The headers of the inner part therefore fall under the wider limit.
    bool in_headers = true;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      // The message must end in CRLF. Without the abort, a missing line end would make pos wrap
      // round to 1 and the loop would start over on the same text.
      ASSERT_NE(end, std::string::npos);
      if (end == pos) in_headers = false;
      EXPECT_LE(end - pos, in_headers ? 78u : 998u) << text.substr(pos, 80);
      pos = end + 2;
    }
    EXPECT_EQ(text.find('\0'), std::string::npos);

    fs::path eml = tmp() / "message.eml";
    quorvane::testing::write_file(eml, text);
    auto p = quorvane::testing::parse_with_python(eml);
    EXPECT_EQ(p["defects"].size(), 0u);
    EXPECT_EQ(p["decoded"]["Subject"], c.message.subject);
    // Read as RFC 2047 reads encoded words: the blank between two of them is no text.
    EXPECT_EQ(p["decoded"]["From"], c.message.sender_name + " <p@example.com>");
    EXPECT_EQ(p["from"][0]["address"], "p@example.com");
    EXPECT_EQ(p["to"][0]["address"], "v@example.org");
    // Asserted, not just expected, because the next lines index the first part.
    ASSERT_EQ(p["parts"].size(), 1u);
    EXPECT_EQ(p["parts"][0]["transfer_encoding"], c.transfer_encoding);
    EXPECT_EQ(p["parts"][0]["body"], c.message.body);
  }
  // The loop above looks only at the first recipient. This message shows that the second one,
  // after a name of 40,000 characters, is still read as a mailbox of its own.
  Message named{"P", "p@example.com", huge + " <v@example.org>, w@example.org", "s", "b"};
  fs::path eml = tmp() / "named.eml";
  quorvane::testing::write_file(eml, format_message(named, kBoundary));
  auto p = quorvane::testing::parse_with_python(eml);
  ASSERT_EQ(p["to"].size(), 2u);
  EXPECT_EQ(p["decoded"]["To"], huge + " <v@example.org>, w@example.org");
  EXPECT_EQ(p["to"][1]["address"], "w@example.org");
}

TEST_F(MimeMessage, BoundaryHasPythonsForm) {
  std::string b = make_boundary();
  // regex_match must cover the whole string, so a boundary is exactly 15 + 19 + 2 = 36 characters.
  EXPECT_TRUE(std::regex_match(b, std::regex("={15}[0-9]{19}==")));
  EXPECT_NE(b, make_boundary());
}

TEST_F(MimeMessage, NonAsciiDisplayNamesAreEncodedAndKeepTheirAddress) {
  // The form of email.utils.formataddr: only the name is encoded, so the address stays readable.
  Message m{"Zahlstelle Müller", "pay@example.com", "Jürgen Groß <j@example.org>, plain@example.org", "Hi", "x"};
  std::string text = format_message(m, kBoundary);
  // Each name is expected in the shorter of the two encodings. "Zahlstelle Müller" takes 22
  // characters in q form against 24 in Base64; "Jürgen Groß" is 13 bytes, so 20 in Base64 against
  // 21 in q form.
  EXPECT_NE(text.find("\r\nFrom: =?utf-8?q?Zahlstelle_M=C3=BCller?= <pay@example.com>\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\nTo: =?utf-8?b?SsO8cmdlbiBHcm/Dnw==?= <j@example.org>, plain@example.org\r\n"),
            std::string::npos)
      << text;
}

// Names with specials are quoted as email.utils.formataddr quotes them, so a reader
// sees one sender with its own address.
TEST_F(MimeMessage, SenderNamesWithSpecialsAreQuoted) {
  // Quotes and backslashes inside a quoted name get a backslash in front. An empty name still
  // leaves the blank before the angle bracket.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Payment Notifier", "Payment Notifier <a@b.c>"},
      {"Acme, Inc.", "\"Acme, Inc.\" <a@b.c>"},
      {"Payables: x@y", "\"Payables: x@y\" <a@b.c>"},
      {"Say \"hi\"", "\"Say \\\"hi\\\"\" <a@b.c>"},
      {"back\\slash", "\"back\\\\slash\" <a@b.c>"},
      {"", " <a@b.c>"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(sender_mailbox(name, "a@b.c"), expected) << name;
  // A name that is not ASCII is encoded instead of quoted, comma included, so no bare comma is
  // left to split the mailbox in two.
  Message m{"Müller, H.", "a@b.c", "v@example.org", "s", "b"};
  EXPECT_NE(format_message(m, kBoundary).find("\r\nFrom: =?utf-8?b?TcO8bGxlciwgSC4=?= <a@b.c>\r\n"),
            std::string::npos);
}

TEST_F(MimeMessage, ControlCharactersInSubjectAndNameBecomeSpaces) {
  // A raw CRLF in either value would end its header and start a Bcc header. Each control character
  // becomes one blank, so CR and LF give the two blanks expected after "Evil" and "Hi", and
  // \x01\x7f the two at the end of the subject.
  Message m{"Evil\r\nBcc: victim@example.com", "pay@example.com", "v@example.org",
            "Hi\r\nBcc: victim@example.com\x01\x7f", "body"};
  std::string text = format_message(m, kBoundary);
  EXPECT_NE(text.find("\r\nFrom: \"Evil  Bcc: victim@example.com\" <pay@example.com>\r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\r\nSubject: Hi  Bcc: victim@example.com  \r\n"), std::string::npos) << text;
  // The search includes the line break, because "Bcc:" may well stand inside a line, just not at
  // the start of one.
  EXPECT_EQ(text.find("\r\nBcc:"), std::string::npos);
  // One blank per character, not per byte: U+2028 is three bytes in UTF-8 and still gives a single
  // blank.
  EXPECT_EQ(fold_controls("a\u2028b\u0085c\td"), "a b c d");
  EXPECT_EQ(fold_controls("bad \xff byte"), "bad \uFFFD byte");
}

TEST_F(MimeMessage, RecipientsAreReadLikeAMailReaderReadsThem) {
  struct Case {
    std::string to;
    std::vector<std::string> addresses;
    std::vector<std::string> names;
  };
  // Addresses and names run in parallel by index, with an empty name where none is given. A
  // trailing comment serves as the name, and empty entries between commas are dropped.
  const std::vector<Case> cases = {
      {"vendor@example.org", {"vendor@example.org"}, {""}},
      {"  vendor@example.org  ", {"vendor@example.org"}, {""}},
      {"Bob Smith <bob@example.org>", {"bob@example.org"}, {"Bob Smith"}},
      {"\"Smith, Bob\" <bob@example.org>, ann@example.org", {"bob@example.org", "ann@example.org"},
       {"Smith, Bob", ""}},
      {"ann@example.org (Ann Lee)", {"ann@example.org"}, {"Ann Lee"}},
      {"<bob@example.org>", {"bob@example.org"}, {""}},
      {"a@example.org,, b@example.org,", {"a@example.org", "b@example.org"}, {"", ""}},
      {"Jürgen <j@example.org>", {"j@example.org"}, {"Jürgen"}},
  };
  for (const auto& c : cases) {
    std::vector<Mailbox> boxes = parse_recipients(c.to);
    ASSERT_EQ(boxes.size(), c.addresses.size()) << c.to;
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(boxes[i].address, c.addresses[i]) << c.to;
      EXPECT_EQ(boxes[i].display_name, c.names[i]) << c.to;
    }
  }
}

TEST_F(MimeMessage, UnusableRecipientsAreInvalidAddresses) {
  // Empty entries are skipped in a list that has an address, but a text with no address at all,
  // such as "," or blanks, is an error. Non-ASCII letters are fine in a name and refused in the
  // address.
  const std::vector<std::string> bad = {
      "",
      "   ",
      "no-at-sign",
      "@example.org",
      "bob@",
      "bob@example.org\r\nBcc: victim@example.com",
      "bob@example.org\n",
      "Bob\r\n <bob@example.org>",
      "bob@exa\x01mple.org",
      "Name <>",
      "Name <bob@example.org",
      "<bob@example.org> trailing",
      "jürgen@example.org",
      "bob smith@example.org",
      ",",
  };
  for (const auto& to : bad) {
    try {
      (void)parse_recipients(to);
      ADD_FAILURE() << "accepted: " << to;
    } catch (const SmtpError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid email address: '", 0), 0u) << e.what();
      // The message quotes the input, and some inputs hold line breaks, so this makes sure that
      // the error text stays on one line.
      EXPECT_EQ(std::string(e.what()).find_first_of("\r\n"), std::string::npos) << e.what();
    }
  }
  for (const std::string sender : {"pay@example.com\r\nBcc: x@y", "a b@c", "<a@b>", "pay@exämple.com"}) {
    EXPECT_THROW(check_sender_address(sender), SmtpError) << sender;
  }
  // Looser than the recipient check: an empty sender and a bare user name without an at sign both
  // pass.
  EXPECT_NO_THROW(check_sender_address(""));
  EXPECT_NO_THROW(check_sender_address("apuser"));
}

// Every header line of a built message is at most 998 octets and holds more than blanks:
// a strict reader takes a blank line for the end of the headers.
void expect_wire_safe_headers(const std::string& text) {
  // The cut is at the first truly empty line. A folded line that holds only a blank does not end
  // the headers here, so it stays in the text and fails the check in the loop.
  const std::string headers = text.substr(0, text.find("\r\n\r\n"));
  size_t pos = 0;
  for (;;) {
    const size_t end = headers.find("\r\n", pos);
    const std::string line = headers.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    EXPECT_LE(line.size(), 998u) << line.substr(0, 80);
    EXPECT_NE(line.find_first_not_of(" \t"), std::string::npos) << "blank header line in:\n" << headers;
    // The cut drops the CRLF of the last header, so that line has no end to find and has to be
    // checked before the loop stops.
    if (end == std::string::npos) break;
    pos = end + 2;
  }
}

// Addresses longer than SMTP carries are refused before anything is built; at the limit
// they still go, with header lines a server takes.
TEST_F(MimeMessage, AddressesPastTheSmtpLimitAreRefused) {
  // "@example.org" is 12 characters, so address(255) is 243 letters plus the domain. The length
  // must be at least 12, or the unsigned subtraction wraps.
  const auto address = [](size_t length) { return std::string(length - 12, 'a') + "@example.org"; };
  struct Case {
    std::string what, sender, to;
  };
  // The limit lies between 254 and 255 and counts the bare address, without name or brackets. One
  // address over it refuses the whole message, even when the others are fine.
  const std::vector<Case> refused = {
      {"1,200-character sender", address(1200), "v@example.org"},
      {"255-octet sender", address(255), "v@example.org"},
      {"1,000-character recipient", "p@example.com", address(1000)},
      {"named 255-octet recipient", "p@example.com", "Vendor <" + address(255) + ">"},
      {"second recipient too long", "p@example.com", "v@example.org, " + address(300)},
  };
  for (const auto& c : refused) {
    Message m{"Payment Notifier", c.sender, c.to, "s", "b"};
    try {
      (void)format_message(m, kBoundary);
      ADD_FAILURE() << "built: " << c.what;
    } catch (const SmtpError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Invalid email address: '", 0), 0u) << c.what;
    }
  }
  // Sender and both recipients sit exactly at the limit, beside a 300-letter name and one that
  // needs encoding. An address of 254 cannot fit in 78, so the headers are held to 998 here.
  Message longest{std::string(300, 'N'), address(254), "Zoë <" + address(254) + ">, " + address(254), "s", "b"};
  expect_wire_safe_headers(format_message(longest, kBoundary));
}

// A mailbox with no name but a non-ASCII comment made an empty encoded name, folded into
// a To line of one blank.
TEST_F(MimeMessage, AMailboxWithOnlyACommentGetsNoBlankLine) {
  // The bytes \xff, \x87 and \xe9 are not valid UTF-8 where they stand, and two rows leave the
  // comment open. The long runs of letters in the first and last rows force the To line to fold.
  const std::vector<std::string> recipients = {
      "\\ \\ \"\xff" + std::string(36, 'x') + "\"<q@r.s>,t@" + std::string(71, 'u') + ".v(\x87",
      "\\ \\ \"\xff\"<q@r.s>,t@u.v(\x87",
      "t@u.v (\x87)",
      "\"\xff\" <q@r.s>, t@u.v (Zoë), " + std::string(60, 'x') + "@example.org (\xe9)",
  };
  for (const auto& to : recipients) {
    SCOPED_TRACE(to);
    const std::string text = format_message({"P", "p@example.com", to, "s", "b"}, kBoundary);
    expect_wire_safe_headers(text);
    fs::path eml = tmp() / "comment.eml";
    quorvane::testing::write_file(eml, text);
    auto p = quorvane::testing::parse_with_python(eml);
    EXPECT_EQ(p["defects"].size(), 0u);
    EXPECT_EQ(p["parts"].size(), 1u);  // the headers ended where they should
    // Python's count from the built header must match parse_recipients on the raw input, so that
    // writing the line neither merges nor loses a mailbox.
    EXPECT_EQ(p["to"].size(), parse_recipients(to).size());
  }
}

}  // namespace
}  // namespace quorvane::platform::smtp
