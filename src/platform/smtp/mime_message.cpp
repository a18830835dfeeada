// Builds the notice's MIME text and reads addresses out of header texts.
//
// Header folding and encoded words follow Python's email.header (compat32), so a
// notice reads byte for byte as the messages our users' mail servers already know.
#include "platform/smtp/mime_message.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>

#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::platform::smtp {
namespace {

constexpr size_t kMaxLineLength = 78;
constexpr size_t kMaxWireLine = 998;  // octets before CRLF that every server must take
constexpr std::string_view kContinuation = " ";
constexpr std::string_view kSplitChars = ";, \t";

// ---- UTF-8 ------------------------------------------------------------------

// Splits UTF-8 text into code points; a byte that starts no valid sequence counts as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  utils::text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) {
    out.push_back(cp == utils::text::kInvalidByte ? char32_t{0xFFFD} : cp);
  });
  return out;
}

using utils::text::append_utf8;

bool is_control(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_control(std::string_view s) {
  for (char32_t cp : decode_utf8(s))
    if (is_control(cp)) return true;
  return false;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  for (char32_t cp : decode_utf8(s)) append_utf8(out, cp);
  return out;
}

std::string base64(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return utils::base64_encode({data, bytes.size()}, utils::Base64Alphabet::Standard);
}

// ---- encoded words ----------------------------------------------------------

bool q_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '!' ||
         c == '*' || c == '+' || c == '/';
}

size_t q_length(unsigned char c) { return q_safe(c) || c == ' ' ? 1 : 3; }

size_t b_length(size_t bytes) { return (bytes / 3) * 4 + (bytes % 3 ? 4 : 0); }

std::string q_encode(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (q_safe(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '_';
    } else {
      out += '=';
      out += utils::hex::digit(c >> 4, true);
      out += utils::hex::digit(c, true);
    }
  }
  return out;
}

enum class WordEncoding { kQ, kB };

std::string encoded_word(std::string_view bytes, WordEncoding enc) {
  if (bytes.empty()) return "";
  return enc == WordEncoding::kQ ? "=?utf-8?q?" + q_encode(bytes) + "?=" : "=?utf-8?b?" + base64(bytes) + "?=";
}

// ---- header folding ---------------------------------------------------------

struct Piece {
  std::string fws;   // folding white space in front of the text
  std::string text;
  bool operator==(const Piece&) const = default;
};

// The line being built: pieces plus the width of what stands before them (the header name).
class LineAccumulator {
 public:
  explicit LineAccumulator(size_t initial) : initial_(initial) {}
  size_t length() const {
    size_t n = initial_;
    for (const auto& p : pieces_) n += p.fws.size() + p.text.size();
    return n;
  }
  std::string str() const {
    std::string s;
    for (const auto& p : pieces_) s += p.fws + p.text;
    return s;
  }
  void push(std::string fws, std::string text) { pieces_.push_back({std::move(fws), std::move(text)}); }
  Piece pop() {
    if (pieces_.empty()) return {};
    Piece p = pieces_.back();
    pieces_.pop_back();
    return p;
  }
  std::vector<Piece> pop_from(size_t i) {
    std::vector<Piece> rest(pieces_.begin() + static_cast<std::ptrdiff_t>(i), pieces_.end());
    pieces_.resize(i);
    return rest;
  }
  void reset(std::vector<Piece> start = {}) {
    pieces_ = std::move(start);
    initial_ = 0;
  }
  bool only_white_space() const {
    if (initial_ != 0) return false;
    if (pieces_.empty()) return true;
    std::string s = str();
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
  }
  size_t count() const { return pieces_.size(); }
  const Piece& operator[](size_t i) const { return pieces_[i]; }
  size_t initial() const { return initial_; }

 private:
  std::vector<Piece> pieces_;  // in order; their texts joined form the line after the header name
  size_t initial_;             // width before the pieces; 0 once the first line is done
};

// Folds chunks of text (ASCII or UTF-8) into header lines.
class HeaderFolder {
 public:
  explicit HeaderFolder(size_t header_width) : current_(header_width) {}

  void feed_ascii(const std::string& text) {
    // Pieces alternate text and runs of blanks; a run stays in front of the text after it.
    std::vector<std::string> parts{""};
    for (char c : text) {
      bool blank = c == ' ' || c == '\t';
      bool in_blank_part = parts.size() % 2 == 0;
      if (blank != in_blank_part) parts.emplace_back();
      parts.back() += c;
    }
    if (parts.size() % 2 == 0) parts.emplace_back();  // text after a trailing run: empty
    if (!parts[0].empty()) {
      parts.insert(parts.begin(), "");
    } else {
      parts.erase(parts.begin());
    }
    for (size_t i = 0; i + 1 < parts.size(); i += 2) append_piece(parts[i], parts[i + 1]);
  }

  void feed_utf8(const std::string& text) {
    std::vector<std::optional<std::string>> lines = encode_lines(text);
    if (lines.front()) append_piece("", *lines.front());
    if (lines.size() == 1) return;
    std::string last = *lines.back();
    newline();
    current_.push(std::string(kContinuation), last);
    for (size_t i = 1; i + 1 < lines.size(); ++i) lines_.push_back(std::string(kContinuation) + *lines[i]);
  }

  void add_transition() { current_.push(" ", ""); }

  std::string finish() {
    newline();
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += "\r\n";
      out += lines_[i];
    }
    return out;
  }

 private:
  void newline() {
    Piece end = current_.pop();
    if (!(end == Piece{" ", ""})) current_.push(end.fws, end.text);
    if (current_.length() > 0) {
      if (current_.only_white_space() && !lines_.empty()) {
        lines_.back() += current_.str();
      } else {
        lines_.push_back(current_.str());
      }
    }
    current_.reset();
  }

  void append_piece(const std::string& fws, const std::string& text) {
    current_.push(fws, text);
    if (current_.length() <= kMaxLineLength) return;
    // Break at the last place that ends in the strongest split character.
    for (char ch : kSplitChars) {
      bool blank = ch == ' ' || ch == '\t';
      for (size_t i = current_.count() - 1; i >= 1; --i) {
        bool here = (blank && !current_[i].fws.empty() && current_[i].fws[0] == ch) ||
                    (!current_[i - 1].text.empty() && current_[i - 1].text.back() == ch);
        if (here) {
          std::vector<Piece> rest = current_.pop_from(i);
          lines_.push_back(current_.str());
          current_.reset(std::move(rest));
          return;
        }
      }
    }
    // No place to break: a piece too long for any line goes alone after the header name.
    Piece last = current_.pop();
    if (current_.initial() > 0) {
      newline();
      if (last.fws.empty()) last.fws = " ";
    }
    current_.push(last.fws, last.text);
  }

  // Cuts text into encoded words that each fit their line; the first may be none
  // when not even one character fits after the header name.
  std::vector<std::optional<std::string>> encode_lines(const std::string& text) {
    WordEncoding enc = WordEncoding::kQ;
    size_t q_total = 0;
    for (char c : text) q_total += q_length(static_cast<unsigned char>(c));
    if (b_length(text.size()) < q_total) enc = WordEncoding::kB;
    const long chrome = 5 + 7;  // "utf-8" and "=?", "?q?", "?="
    long max = static_cast<long>(kMaxLineLength) - static_cast<long>(current_.length()) - chrome;
    const long later_max = static_cast<long>(kMaxLineLength) - static_cast<long>(kContinuation.size()) - chrome;

    std::vector<std::optional<std::string>> lines;
    std::string line;      // UTF-8 bytes of the characters on this word
    size_t q_len = 0;      // Q-encoded length of `line`
    for (char32_t cp : decode_utf8(text)) {
      std::string ch;
      append_utf8(ch, cp);
      size_t ch_q = 0;
      for (char c : ch) ch_q += q_length(static_cast<unsigned char>(c));
      size_t len = enc == WordEncoding::kQ ? q_len + ch_q : b_length(line.size() + ch.size());
      if (static_cast<long>(len) > max) {
        if (lines.empty() && line.empty()) {
          lines.emplace_back(std::nullopt);
        } else {
          lines.emplace_back(encoded_word(line, enc));
        }
        line.clear();
        q_len = 0;
        max = later_max;
      }
      line += ch;
      q_len += ch_q;
    }
    lines.emplace_back(encoded_word(line, enc));
    return lines;
  }

  std::vector<std::string> lines_;  // finished lines, the first one without the header name
  LineAccumulator current_;         // the line being filled
};

struct Chunk {
  std::string text;
  bool utf8;  // needs encoded words
};

std::string fold_header(std::string_view name, const std::vector<Chunk>& chunks) {
  HeaderFolder folder(name.size() + 2);
  auto non_ctext = [](char c) { return c == ' ' || c == '\t' || c == '(' || c == ')' || c == '\\'; };
  bool first = true;
  bool last_utf8 = false;
  bool last_space = false;
  for (const auto& chunk : chunks) {
    if (!first) {
      bool has_space = !chunk.text.empty() && non_ctext(chunk.text.front());
      if (last_utf8) {
        if (!has_space || chunk.utf8) folder.add_transition();
      } else if (chunk.utf8 && !last_space) {
        folder.add_transition();
      }
    }
    first = false;
    last_space = !chunk.text.empty() && non_ctext(chunk.text.back());
    last_utf8 = chunk.utf8;
    if (chunk.utf8) {
      folder.feed_utf8(chunk.text);
    } else {
      folder.feed_ascii(chunk.text);
    }
  }
  if (!chunks.empty()) folder.add_transition();
  return std::string(name) + ": " + folder.finish();
}

// ---- addresses --------------------------------------------------------------

[[noreturn]] void invalid_address(std::string_view text) {
  throw SmtpError("Invalid email address: '" + utils::log_safe(text) + "'");
}

std::string trim_blanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool address_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && std::string_view("<>()\\,;:\"@").find(c) == std::string_view::npos;
}

bool valid_addr_spec(std::string_view a) {
  if (a.size() > utils::constants::MAX_EMAIL_ADDRESS_LENGTH) return false;
  size_t at = a.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  return std::all_of(local.begin(), local.end(), address_char) &&
         std::all_of(domain.begin(), domain.end(), address_char);
}

// Where each character of an address header stands: inside a quoted string, inside a
// (nested) comment, escaped by a backslash in either, or outside them all.
enum class Role {
  Plain,          // outside quotes and comments
  QuoteMark,      // the '"' that opens or closes a quoted string
  Quoted,         // inside a quoted string
  CommentOpen,    // the '(' that opens a comment
  CommentClose,   // the ')' that closes the outermost comment
  Commented,      // inside a comment (nested parentheses included)
  Escape,         // a backslash inside quotes or a comment
  Escaped,        // the character after such a backslash
};

class HeaderScanner {
 public:
  // The role of the next character, which moves the scanner on.
  Role next(char c) {
    if (escaped_) {
      escaped_ = false;
      return Role::Escaped;
    }
    if (c == '\\' && (quoted_ || comment_)) {
      escaped_ = true;
      return Role::Escape;
    }
    if (quoted_) {
      quoted_ = c != '"';
      return quoted_ ? Role::Quoted : Role::QuoteMark;
    }
    if (comment_) {
      comment_ += c == '(' ? 1 : c == ')' ? -1 : 0;
      return comment_ ? Role::Commented : Role::CommentClose;
    }
    if (c == '"') {
      quoted_ = true;
      return Role::QuoteMark;
    }
    if (c == '(') {
      comment_ = 1;
      return Role::CommentOpen;
    }
    return Role::Plain;
  }
  [[nodiscard]] bool in_comment() const { return comment_ > 0; }

 private:
  bool quoted_ = false;
  bool escaped_ = false;
  int comment_ = 0;  // depth of nested comments
};

// Splits at commas that stand outside quotes, angle brackets and comments.
std::vector<std::string> split_mailboxes(std::string_view to) {
  std::vector<std::string> out{""};
  HeaderScanner scan;
  int angle = 0;
  for (char c : to) {
    if (scan.next(c) == Role::Plain) {
      if (c == '<') ++angle;
      if (c == '>') angle = std::max(0, angle - 1);
      if (c == ',' && angle == 0) {
        out.emplace_back();
        continue;
      }
    }
    out.back() += c;
  }
  return out;
}

// Removes comments and quotes from a phrase, keeping what they hold.
struct PhraseParts {
  std::string phrase;    // the text with quotes removed and comments dropped
  std::string comments;  // the text of the comments, joined by spaces
};

PhraseParts read_phrase(std::string_view s) {
  PhraseParts out;
  HeaderScanner scan;
  std::string current_comment;
  for (char c : s) {
    switch (scan.next(c)) {
      case Role::Escaped:
        (scan.in_comment() ? current_comment : out.phrase) += c;
        break;
      case Role::Commented:
        current_comment += c;
        break;
      case Role::CommentClose:
        if (!out.comments.empty()) out.comments += ' ';
        out.comments += trim_blanks(current_comment);
        current_comment.clear();
        break;
      case Role::Plain:
      case Role::Quoted:
        out.phrase += c;
        break;
      case Role::QuoteMark:
      case Role::CommentOpen:
      case Role::Escape:
        break;
    }
  }
  out.phrase = trim_blanks(out.phrase);
  return out;
}

Mailbox read_mailbox(const std::string& text, std::string_view whole) {
  Mailbox box;
  box.written = trim_blanks(text);
  // The address in angle brackets: the last '<' outside quotes and comments.
  size_t open = std::string::npos;
  HeaderScanner scan;
  for (size_t i = 0; i < text.size(); ++i) {
    if (scan.next(text[i]) == Role::Plain && text[i] == '<') open = i;
  }
  if (open != std::string::npos) {
    size_t close = text.find('>', open);
    if (close == std::string::npos) invalid_address(whole);
    if (!read_phrase(text.substr(close + 1)).phrase.empty()) invalid_address(whole);
    box.display_name = read_phrase(text.substr(0, open)).phrase;
    box.address = trim_blanks(text.substr(open + 1, close - open - 1));
  } else {
    PhraseParts parts = read_phrase(text);
    box.address = parts.phrase;
    box.display_name = parts.comments;
  }
  if (!valid_addr_spec(box.address)) invalid_address(whole);
  return box;
}

}  // namespace

std::string sender_mailbox(std::string_view display_name, std::string_view address) {
  std::string name = fold_controls(display_name);
  if (!is_ascii(name)) return name + " <" + std::string(address) + ">";
  std::string escaped;
  bool special = false;
  for (char c : name) {
    special = special || std::string_view("[]\\()<>@,:;\".").find(c) != std::string_view::npos;
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return special ? "\"" + escaped + "\" <" + std::string(address) + ">" : escaped + " <" + std::string(address) + ">";
}

std::vector<Mailbox> parse_recipients(std::string_view to) {
  if (has_control(to)) invalid_address(to);
  std::vector<Mailbox> out;
  for (const auto& piece : split_mailboxes(to)) {
    if (trim_blanks(piece).empty()) continue;
    out.push_back(read_mailbox(piece, to));
  }
  if (out.empty()) invalid_address(to);
  return out;
}

void check_sender_address(std::string_view address) {
  bool ok = address.size() <= utils::constants::MAX_EMAIL_ADDRESS_LENGTH && std::all_of(address.begin(), address.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '<' && c != '>';
  });
  if (!ok) invalid_address(address);
}

std::string fold_controls(std::string_view text) {
  std::string out;
  for (char32_t cp : decode_utf8(text)) append_utf8(out, is_control(cp) ? U' ' : cp);
  return out;
}

namespace {

// The lines of a text between its CRLFs (the last one after the last CRLF, maybe empty).
std::vector<std::string_view> wire_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0;;) {
    const size_t end = text.find("\r\n", pos);
    lines.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) return lines;
    pos = end + 2;
  }
}

bool has_overlong_line(std::string_view text) {
  const auto lines = wire_lines(text);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return line.size() > kMaxWireLine; });
}

// The chunks of an address header; `encode_names` writes every display name as
// encoded words, which can be cut anywhere.
std::vector<Chunk> address_chunks(const std::vector<Mailbox>& mailboxes, bool encode_names) {
  std::vector<Chunk> chunks;
  auto add = [&chunks](std::string text, bool utf8) {
    if (!chunks.empty() && !chunks.back().utf8 && !utf8) {
      chunks.back().text += text;
    } else {
      chunks.push_back({std::move(text), utf8});
    }
  };
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    const Mailbox& box = mailboxes[i];
    if (i) add(", ", false);
    if (is_ascii(box.written) && (!encode_names || box.display_name.empty())) {
      add(box.written, false);
    } else if (box.display_name.empty()) {
      // Nothing to encode (a comment without a name): an empty encoded word would fold
      // into a line of blanks, which ends the headers for a strict reader.
      add(box.address, false);
    } else {
      add(valid_utf8(box.display_name), true);
      add(" <" + box.address + ">", false);
    }
  }
  return chunks;
}

}  // namespace

// Python's folding leaves a word it cannot break on a line of its own; past 998
// octets no server takes that line, so such a header goes as encoded words.
std::string encode_text_header(std::string_view name, std::string_view value) {
  std::string text = valid_utf8(value);
  std::string header = fold_header(name, {{text, !is_ascii(text)}});
  if (has_overlong_line(header)) header = fold_header(name, {{text, true}});
  return header;
}

std::string encode_address_header(std::string_view name, const std::vector<Mailbox>& mailboxes) {
  std::string header = fold_header(name, address_chunks(mailboxes, false));
  if (has_overlong_line(header)) header = fold_header(name, address_chunks(mailboxes, true));
  return header;
}

namespace {

// The last guard before the wire: a line past 998 octets is refused by servers, and a line
// of blanks alone reads as the end of the headers.
void check_header_lines(std::string_view header) {
  for (const std::string_view line : wire_lines(header)) {
    if (line.size() > kMaxWireLine)
      throw SmtpError("Cannot build the notice: a header line would be longer than " + std::to_string(kMaxWireLine) +
                      " octets");
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      throw SmtpError("Cannot build the notice: a header line would be blank");
  }
}

}  // namespace

std::string make_boundary() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> digits(0, (std::uint64_t{1} << 63) - 2);
  std::string token = std::to_string(digits(rd));
  return std::string(15, '=') + std::string(19 - token.size(), '0') + token + "==";
}

namespace {

// Body lines with CRLF ends; bare CR and LF count as line ends too.
std::string crlf_lines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string base64_body(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 57) out += base64(bytes.substr(i, 57)) + "\r\n";
  return out;
}

// Whether CRLF-lined ASCII text may go as 7bit: no line over 998 octets and no
// control character but tab (a NUL or a lone escape byte must not reach the wire raw).
bool is_7bit_text(std::string_view crlf_text) {
  if (has_overlong_line(crlf_text)) return false;
  for (size_t i = 0; i < crlf_text.size(); ++i) {
    auto c = static_cast<unsigned char>(crlf_text[i]);
    if (c == '\r' && i + 1 < crlf_text.size() && crlf_text[i + 1] == '\n') {
      ++i;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return false;
    }
  }
  return true;
}

bool line_starts_with_delimiter(std::string_view text, const std::string& boundary) {
  std::string delimiter = "--" + boundary;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find("\r\n", pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line == delimiter || line == delimiter + "--") return true;
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return false;
}

}  // namespace

std::string format_message(const Message& message, const std::string& boundary) {
  check_sender_address(message.sender_address);
  std::vector<Mailbox> to = parse_recipients(message.to);
  std::string sender_name = fold_controls(message.sender_name);
  std::vector<Mailbox> from{{sender_name, message.sender_address, sender_mailbox(sender_name, message.sender_address)}};

  std::string body = valid_utf8(message.body);
  bool ascii = is_ascii(body);
  std::string part_text = crlf_lines(body);
  bool seven_bit = ascii && is_7bit_text(part_text);
  if (!seven_bit) part_text = base64_body(body);
  std::string part = std::string("Content-Type: text/plain; charset=\"") + (ascii ? "us-ascii" : "utf-8") +
                     "\"\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: " + (seven_bit ? "7bit" : "base64") +
                     "\r\n\r\n" + part_text;

  std::string b = boundary;
  for (int n = 0; line_starts_with_delimiter(part, b); ++n) b = boundary + "." + std::to_string(n);

  std::string out = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\nMIME-Version: 1.0\r\n";
  const std::string from_header = encode_address_header("From", from);
  check_header_lines(from_header);
  out += from_header + "\r\n";
  // An ASCII To text goes exactly as written; only non-ASCII names, or a line too
  // long for the wire, need rewriting.
  std::string to_header = is_ascii(message.to) ? fold_header("To", {{message.to, false}}) : "";
  if (to_header.empty() || has_overlong_line(to_header)) to_header = encode_address_header("To", to);
  check_header_lines(to_header);
  out += to_header + "\r\n";
  const std::string subject_header = encode_text_header("Subject", fold_controls(message.subject));
  check_header_lines(subject_header);
  out += subject_header + "\r\n";
  out += "\r\n--" + b + "\r\n" + part + "\r\n--" + b + "--\r\n";
  return out;
}

}  // namespace quorvane::platform::smtp
