// The quick XML scanner. Every check here stands for an error expat would report or a
// rewrite expat would make (line ends, white space in attribute values); rather than copy
// those rewrites, the scanner declines the rare text that needs them.
#include "platform/xlsx/fast_xml.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "utils/hex.h"
#include "utils/text.h"

namespace quorvane::platform::xlsx {

namespace {

constexpr std::size_t npos = std::string_view::npos;
// An unfinished token longer than this is no plain spreadsheet text.
constexpr std::size_t kMaxCarry = 4u << 20;

[[noreturn]] void decline() { throw FastXmlDeclined(); }

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The length of the well-formed UTF-8 sequence of an XML character at `i`; 0 when there is none.
std::size_t utf8_char(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07;
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < least || !xml_char(cp)) return 0;
  return len;
}

// The same, declining where there is none.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const std::size_t len = utf8_char(s, i);
  if (len == 0) decline();
  return len;
}

// Decodes the entity at `s[i]` ('&') into `out`; answers the position after its ';', or npos
// (with `out` partly written) when it is no entity this scanner takes.
std::size_t decode_entity(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t semi = s.find(';', i);
  if (semi == npos || semi - i > 12) return npos;
  const std::string_view body = s.substr(i + 1, semi - i - 1);
  if (body == "amp") out += '&';
  else if (body == "lt") out += '<';
  else if (body == "gt") out += '>';
  else if (body == "quot") out += '"';
  else if (body == "apos") out += '\'';
  else if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return npos;
    std::uint32_t cp = 0;
    for (const char c : digits) {
      const int v = hex ? utils::hex::digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return npos;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      if (cp > 0x10FFFF) return npos;
    }
    if (!xml_char(cp)) return npos;
    utils::text::append_utf8(out, cp);
  } else {
    return npos;
  }
  return semi + 1;
}

// The same, declining what it does not take.
std::size_t entity(std::string_view s, std::size_t i, std::string& out) {
  const std::size_t next = decode_entity(s, i, out);
  if (next == npos) decline();
  return next;
}

std::string_view local_part(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == npos ? name : name.substr(colon + 1);
}

// The name at `i`: answers its end, npos when the text ends inside it; declines an empty one.
std::size_t name_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return npos;
  if (!name_start(s[i])) decline();
  std::size_t k = i + 1;
  while (k < s.size() && name_char(s[k])) ++k;
  return k == s.size() ? npos : k;
}

// Names are a few bytes long: a loop beats a call of memcmp.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kEightSpaces = 0x2020202020202020ull;
  while (i < s.size()) {
    if (s[i] == ' ' && s.size() - i >= 8 && std::endian::native == std::endian::little) {
      // Indentation is mostly runs of spaces: eight bytes at a time, up to the first that differs.
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      const std::uint64_t differs = word ^ kEightSpaces;
      if (differs == 0) {
        i += 8;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(differs)) / 8;
    }
    if (!is_space(s[i])) return i;
    ++i;
  }
  return i;
}

// The bytes that stand for themselves in a plain value's text: printable ASCII but for
// '&', '<' and ']'.
constexpr auto kPlainText = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '&' && c != '<' && c != ']';
  return plain;
}();

// The bytes that a plain attribute value in double quotes holds as they are.
constexpr auto kPlainQuoted = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '&' && c != '<' && c != '"';
  return plain;
}();

// Whether `s` holds the literal `what` at `pos`; a compare of known length compiles to a few words.
template <std::size_t N>
bool at(std::string_view s, std::size_t pos, const char (&what)[N]) {
  return pos <= s.size() && s.size() - pos >= N - 1 && std::memcmp(s.data() + pos, what, N - 1) == 0;
}

// The position after `what` at `pos` or after white space there; npos when it is not there,
// when the text ends first, or when `pos` is npos.
template <std::size_t N>
std::size_t past(std::string_view s, std::size_t pos, const char (&what)[N]) {
  if (pos == npos) return npos;
  pos = skip_space(s, pos);
  return at(s, pos, what) ? pos + N - 1 : npos;
}

// Past the white space at `pos` when a tag follows it in `s`, else `pos`: after a whole item,
// whose handler reads no text up to the next tag (indented parts hold a run after each one).
std::size_t past_blank(std::string_view s, std::size_t pos) {
  const std::size_t next = skip_space(s, pos);
  return next < s.size() && s[next] == '<' ? next : pos;
}

// Whether the byte after an element name at `pos` ends the name, as a tag goes on.
bool ends_name(std::string_view s, std::size_t pos) {
  return pos < s.size() && (is_space(s[pos]) || s[pos] == '>' || s[pos] == '/');
}

// The attributes of a tag from `i` (just after its name) through its '>' or "/>": answers
// the position after the tag, with the first value of each of `locals` by local name (a
// namespace declaration is no value), as `attributes` of xml_stream.h finds them. Answers
// npos for anything the plain form does not hold (a value with an entity, a control or
// non-ASCII character; a name given twice; many attributes) and where the text ends first:
// the general scanner then reads the tag.
template <std::size_t N>
std::size_t plain_attributes(std::string_view text, std::size_t i, const std::string_view (&locals)[N],
                             std::optional<std::string_view> (&values)[N], bool& self_closing) {
  constexpr std::size_t kMaxNames = 16;
  // Left uninitialised: zeroing them cost more than the rest of a cell's tag.
  const char* name_starts[kMaxNames];
  std::size_t name_sizes[kMaxNames];
  std::size_t count = 0;
  for (;;) {
    const std::size_t at = skip_space(text, i);
    if (at >= text.size()) return npos;
    if (text[at] == '>') {
      self_closing = false;
      return at + 1;
    }
    if (text[at] == '/') {
      if (at + 1 >= text.size() || text[at + 1] != '>') return npos;
      self_closing = true;
      return at + 2;
    }
    if (at == i || !name_start(text[at])) return npos;
    std::size_t stop = at + 1;
    std::size_t local_start = text[at] == ':' ? at + 1 : at;
    for (; stop < text.size() && name_char(text[stop]); ++stop) {
      if (text[stop] == ':') local_start = stop + 1;
    }
    const std::size_t eq = skip_space(text, stop);
    if (eq >= text.size() || text[eq] != '=') return npos;
    const std::size_t open_quote = skip_space(text, eq + 1);
    if (open_quote >= text.size()) return npos;
    const char quote = text[open_quote];
    if (quote != '"' && quote != '\'') return npos;
    std::size_t close_quote = open_quote + 1;
    for (; close_quote < text.size() && text[close_quote] != quote; ++close_quote) {
      const auto v = static_cast<unsigned char>(text[close_quote]);
      if (v < 0x20 || v >= 0x80 || v == '&' || v == '<') return npos;
    }
    if (close_quote >= text.size()) return npos;
    const std::string_view name = text.substr(at, stop - at);
    for (std::size_t k = 0; k < count; ++k) {
      if (same_name(std::string_view(name_starts[k], name_sizes[k]), name)) return npos;
    }
    if (count == kMaxNames) return npos;
    name_starts[count] = name.data();
    name_sizes[count] = name.size();
    ++count;
    const std::string_view local = text.substr(local_start, stop - local_start);
    for (std::size_t k = 0; k < N; ++k) {
      if (values[k] || !same_name(local, locals[k])) continue;
      if (is_namespace_declaration(name)) break;
      values[k] = text.substr(open_quote + 1, close_quote - open_quote - 1);
      break;
    }
    i = close_quote + 1;
  }
}

// Where a start tag ends at `i`: past its '>' or "/>" (setting `self_closing`), npos when it
// ends there badly or the text ends, 0 when no end is at `i`.
std::size_t tag_end(std::string_view text, std::size_t i, bool& self_closing) {
  if (i >= text.size()) return npos;
  if (text[i] == '>') {
    self_closing = false;
    return i + 1;
  }
  if (text[i] != '/') return 0;
  if (i + 1 >= text.size() || text[i + 1] != '>') return npos;
  self_closing = true;
  return i + 2;
}

// The usual shape of a cell's attributes, read quickly: ` r="B3"`, ` t="s"` and ` s="1"`
// (any of them, each once, in any order, with plain values), then '>' or "/>". Answers npos
// for anything else, which plain_attributes then reads; `values` may be partly set by then.
std::size_t quick_cell_attributes(std::string_view text, std::size_t i, std::optional<std::string_view> (&values)[3],
                                  bool& self_closing) {
  const std::size_t size = text.size();
  for (;;) {
    if (const std::size_t end = tag_end(text, i, self_closing); end != 0) return end;
    if (text[i] != ' ' || size - i < 5 || text[i + 2] != '=' || text[i + 3] != '"') return npos;
    std::size_t k = 0;
    switch (text[i + 1]) {
      case 'r': k = 0; break;
      case 't': k = 1; break;
      case 's': k = 2; break;
      default: return npos;
    }
    if (values[k]) return npos;
    std::size_t close = i + 4;
    while (close < size && kPlainQuoted[static_cast<unsigned char>(text[close])]) ++close;
    if (close >= size || text[close] != '"') return npos;
    values[k] = text.substr(i + 4, close - i - 4);
    i = close + 1;
  }
}

// The same for a row's usual attributes: ` r="3"` and ` spans="1:13"`, each once.
std::size_t quick_row_attributes(std::string_view text, std::size_t i, std::optional<std::string_view>& r,
                                 bool& self_closing) {
  const std::size_t size = text.size();
  bool spans = false;
  for (;;) {
    if (const std::size_t end = tag_end(text, i, self_closing); end != 0) return end;
    std::size_t open = 0;
    if (at(text, i, " r=\"") && !r) {
      open = i + 4;
    } else if (at(text, i, " spans=\"") && !spans) {
      open = i + 8;
      spans = true;
    } else {
      return npos;
    }
    std::size_t close = open;
    while (close < size && kPlainQuoted[static_cast<unsigned char>(text[close])]) ++close;
    if (close >= size || text[close] != '"') return npos;
    if (open == i + 4) r = text.substr(open, close - open);
    i = close + 1;
  }
}

}  // namespace

void FastXmlScanner::feed(std::string_view data) {
  // The token left unfinished by the last bytes is completed a markup character at a time,
  // so the rest of these bytes is scanned where it lies, never copied.
  while (!carry_.empty() && !data.empty()) {
    const std::size_t mark = data.find_first_of("<>");
    const std::size_t take = mark == npos ? data.size() : mark + 1;
    carry_.append(data.substr(0, take));
    data.remove_prefix(take);
    carry_.erase(0, scan(carry_));
    if (carry_.size() > kMaxCarry) decline();
  }
  if (data.empty()) return;
  const std::size_t used = scan(data);
  if (data.size() - used > kMaxCarry) decline();
  carry_.assign(data.substr(used));
}

void FastXmlScanner::finish() {
  // What is left is a token that never ended, or the white space after the root.
  if (!root_done_ || !std::all_of(carry_.begin(), carry_.end(), is_space)) decline();
}

std::size_t FastXmlScanner::prolog(std::string_view text) const {
  // Bytes that may still grow into a byte-order mark or "<?xml " are waited for, however
  // few came in the first pieces.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  constexpr std::string_view kOpen = "<?xml";
  std::size_t pos = 0;
  if (kBom.starts_with(text.substr(0, kBom.size()))) {
    if (text.size() < kBom.size()) return npos;
    pos = kBom.size();
  }
  const std::string_view rest = text.substr(pos);
  if (!kOpen.starts_with(rest.substr(0, kOpen.size()))) return pos;
  if (rest.size() <= kOpen.size()) return npos;
  if (!is_space(text[pos + 5])) decline();  // another processing instruction
  const std::size_t end = text.find("?>", pos);
  if (end == npos) {
    if (text.size() > 4096) decline();
    return npos;
  }
  // version="1.0", then an optional UTF-8 encoding and standalone, nothing else.
  std::size_t i = pos + 5;
  const char* const names[] = {"version", "encoding", "standalone"};
  std::size_t next_name = 0;
  for (;;) {
    const std::size_t at = skip_space(text, i);
    if (at == end) break;
    if (at == i) decline();
    const std::size_t eq = text.find('=', at);
    if (eq == npos || eq > end) decline();
    const std::string_view name = text.substr(at, eq - at);
    std::size_t which = next_name;
    while (which < 3 && name != names[which]) ++which;
    if (which == 3 || (next_name == 0 && which != 0)) decline();
    next_name = which + 1;
    const char quote = text[eq + 1];
    if (quote != '"' && quote != '\'') decline();
    const std::size_t close = text.find(quote, eq + 2);
    if (close == npos || close > end) decline();
    std::string value(text.substr(eq + 2, close - eq - 2));
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((which == 0 && value != "1.0") || (which == 1 && value != "utf-8") ||
        (which == 2 && value != "yes" && value != "no")) {
      decline();
    }
    i = close + 1;
  }
  if (next_name == 0) decline();
  return end + 2;
}

std::size_t FastXmlScanner::scan(std::string_view text) {
  std::size_t pos = 0;
  if (!begun_) {
    pos = prolog(text);
    if (pos == npos) return 0;
    begun_ = true;
  }
  while (pos < text.size()) {
    if (text[pos] == '<') {
      if (plain_ != nullptr && (plain_->cells_open || plain_->strings_open)) {
        const std::size_t end = plain_tag(text, pos);
        if (end != npos) {
          pos = end;
          continue;
        }
      }
      const std::size_t end = tag(text, pos);
      if (end == npos) return pos;
      pos = end;
      continue;
    }
    // White space between tags, a run of it in every gap of an indented part.
    if (const std::size_t blank = skip_space(text, pos); blank < text.size() && text[blank] == '<') {
      blank_run(text.substr(pos, blank - pos));
      pos = blank;
      continue;
    }
    // Runs between tags are mostly a few bytes: look at those before calling memchr.
    std::size_t end = pos;
    while (end < text.size() && end < pos + 32 && text[end] != '<') ++end;
    if (end == pos + 32) {
      const void* lt = std::memchr(text.data() + end, '<', text.size() - end);
      end = lt == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lt) - text.data());
    }
    if (end == text.size()) return pos;  // the run may go on in the next bytes
    text_run(text.substr(pos, end - pos));
    pos = end;
  }
  return pos;
}

void FastXmlScanner::text_run(std::string_view run) {
  if (open_ends_.empty()) {
    // Outside the root element only white space may stand.
    if (!std::all_of(run.begin(), run.end(), is_space)) decline();
    return;
  }
  decoded_.clear();
  bool plain = true;  // nothing decoded yet: the run can go out as it is
  std::size_t start = 0;
  for (std::size_t i = 0; i < run.size();) {
    const auto c = static_cast<unsigned char>(run[i]);
    if (c >= 0x20 && c < 0x80 && c != '&' && c != ']') {
      ++i;
    } else if (c == '&') {
      if (plain) decoded_.assign(run.substr(0, i));
      else decoded_.append(run.substr(start, i - start));
      plain = false;
      i = entity(run, i, decoded_);
      start = i;
    } else if (c == ']') {
      if (run.substr(i, 3) == "]]>") decline();
      ++i;
    } else if (c >= 0x80) {
      i += utf8_length(run, i);
    } else if (c == '\t' || c == '\n') {
      ++i;
    } else {
      decline();  // a carriage return in text (expat rewrites line ends) or a control character
    }
  }
  if (plain) {
    handler_.characters(run);
    return;
  }
  decoded_.append(run.substr(start));
  handler_.characters(decoded_);
}

void FastXmlScanner::blank_run(std::string_view run) {
  if (open_ends_.empty()) return;  // white space outside the root is no text
  if (std::memchr(run.data(), '\r', run.size()) == nullptr) {
    handler_.characters(run);
    return;
  }
  // Line ends as expat reads them: CR LF and a lone CR are each one LF.
  decoded_.clear();
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (run[i] != '\r') decoded_ += run[i];
    else if (i + 1 == run.size() || run[i + 1] != '\n') decoded_ += '\n';
  }
  handler_.characters(decoded_);
}

void FastXmlScanner::attribute_value(std::string_view raw, std::string& out) const {
  for (std::size_t i = 0; i < raw.size();) {
    // Plain characters go over in one piece.
    std::size_t plain = i;
    while (plain < raw.size()) {
      const auto p = static_cast<unsigned char>(raw[plain]);
      if (p < 0x20 || p >= 0x80 || p == '&' || p == '<') break;
      ++plain;
    }
    out.append(raw.substr(i, plain - i));
    i = plain;
    if (i == raw.size()) break;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c == '&') {
      i = entity(raw, i, out);
    } else if (c == '<' || c == '\r' || (c < 0x20 && c != '\t' && c != '\n')) {
      decline();
    } else if (c == '\t' || c == '\n') {
      out += ' ';  // white space in a value reads as a space
      ++i;
    } else {
      const std::size_t len = utf8_length(raw, i);
      out.append(raw.substr(i, len));
      i += len;
    }
  }
}

std::size_t FastXmlScanner::tag(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return npos;
  const char kind = text[pos + 1];
  if (kind == '!' || kind == '?') decline();  // comments, CDATA, declarations, instructions
  return kind == '/' ? end_tag(text, pos) : start_tag(text, pos);
}

std::size_t FastXmlScanner::end_tag(std::string_view text, std::size_t pos) {
  {
    const std::size_t name_stop = name_end(text, pos + 2);
    if (name_stop == npos) return npos;
    const std::size_t close = skip_space(text, name_stop);
    if (close >= text.size()) return npos;
    if (text[close] != '>') decline();
    const std::string_view name = text.substr(pos + 2, name_stop - pos - 2);
    if (open_ends_.empty()) decline();
    const std::size_t start = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
    if (!same_name(std::string_view(open_names_).substr(start), name)) decline();
    open_names_.resize(start);
    open_ends_.pop_back();
    if (open_ends_.empty()) root_done_ = true;
    handler_.end_element(local_part(name));
    return close + 1;
  }
}

std::size_t FastXmlScanner::start_tag(std::string_view text, std::size_t pos) {
  if (root_done_) decline();  // a second root element
  const std::size_t name_stop = name_end(text, pos + 1);
  if (name_stop == npos) return npos;
  attribute_bytes_.clear();
  offsets_.clear();
  std::size_t i = name_stop;
  bool self_closing = false;
  for (;;) {
    const std::size_t at = skip_space(text, i);
    if (at >= text.size()) return npos;
    if (text[at] == '>') {
      i = at + 1;
      break;
    }
    if (text[at] == '/') {
      if (at + 1 >= text.size()) return npos;
      if (text[at + 1] != '>') decline();
      i = at + 2;
      self_closing = true;
      break;
    }
    if (at == i) decline();  // attributes are set apart by white space
    const std::size_t attr_stop = name_end(text, at);
    if (attr_stop == npos) return npos;
    std::size_t eq = skip_space(text, attr_stop);
    if (eq >= text.size()) return npos;
    if (text[eq] != '=') decline();
    const std::size_t open_quote = skip_space(text, eq + 1);
    if (open_quote >= text.size()) return npos;
    const char quote = text[open_quote];
    if (quote != '"' && quote != '\'') decline();
    // The value runs to the closing quote; plain values are copied as they are.
    std::size_t close_quote = open_quote + 1;
    bool plain_value = true;
    for (; close_quote < text.size(); ++close_quote) {
      const auto v = static_cast<unsigned char>(text[close_quote]);
      if (v == static_cast<unsigned char>(quote)) break;
      if (v < 0x20 || v >= 0x80 || v == '&' || v == '<') plain_value = false;
    }
    if (close_quote == text.size()) return npos;
    const std::string_view attr_name = text.substr(at, attr_stop - at);
    for (std::size_t k = 0; k < offsets_.size(); k += 2) {
      const std::size_t size = offsets_[k + 1] - offsets_[k] - 1;
      if (attribute_bytes_.compare(offsets_[k], size, attr_name) == 0) decline();  // named twice
    }
    offsets_.push_back(attribute_bytes_.size());
    attribute_bytes_.append(attr_name);
    attribute_bytes_ += '\0';
    offsets_.push_back(attribute_bytes_.size());
    const std::string_view raw = text.substr(open_quote + 1, close_quote - open_quote - 1);
    if (plain_value) attribute_bytes_.append(raw);
    else attribute_value(raw, attribute_bytes_);
    attribute_bytes_ += '\0';
    i = close_quote + 1;
  }

  attrs_.clear();
  for (const std::size_t offset : offsets_) attrs_.push_back(attribute_bytes_.data() + offset);
  attrs_.push_back(nullptr);
  const std::string_view name = text.substr(pos + 1, name_stop - pos - 1);
  handler_.start_element(local_part(name), attrs_.data());
  if (self_closing) {
    if (open_ends_.empty()) root_done_ = true;
    handler_.end_element(local_part(name));
  } else {
    open_names_.append(name);
    open_ends_.push_back(open_names_.size());
  }
  return i;
}

std::size_t FastXmlScanner::plain_tag(std::string_view text, std::size_t pos) {
  if (open_ends_.empty() || pos + 2 >= text.size()) return npos;
  if (!plain_->cells_open) return text[pos + 1] == 's' ? plain_string_item(text, pos) : npos;
  switch (text[pos + 1]) {
    case 'c':
      return plain_cell(text, pos);
    case 'r':
      return plain_row(text, pos);
    case '/':
      return plain_row_end(text, pos);
    default:
      return npos;
  }
}

std::size_t FastXmlScanner::plain_row(std::string_view text, std::size_t pos) {
  if (!at(text, pos + 1, "row") || !ends_name(text, pos + 4)) return npos;
  static constexpr std::string_view kNames[1] = {"r"};
  std::optional<std::string_view> found[1];
  bool self_closing = false;
  std::size_t end = quick_row_attributes(text, pos + 4, found[0], self_closing);
  if (end == npos) {
    found[0].reset();
    end = plain_attributes(text, pos + 4, kNames, found, self_closing);
    if (end == npos) return npos;
  }
  plain_->row(found[0]);
  if (self_closing) {
    handler_.end_element("row");
  } else {
    open_names_.append("row");
    open_ends_.push_back(open_names_.size());
  }
  return end;
}

std::size_t FastXmlScanner::plain_row_end(std::string_view text, std::size_t pos) {
  if (!at(text, pos, "</row>")) return npos;
  const std::size_t start = open_ends_.size() > 1 ? open_ends_[open_ends_.size() - 2] : 0;
  if (!same_name(std::string_view(open_names_).substr(start), "row")) return npos;
  open_names_.resize(start);
  open_ends_.pop_back();
  if (open_ends_.empty()) root_done_ = true;
  handler_.end_element("row");
  return pos + 6;
}

std::size_t FastXmlScanner::plain_value_text(std::string_view text, std::size_t pos, std::string_view& out) {
  bool plain = true;  // nothing decoded yet: the text is a view of `text`
  std::size_t start = pos;
  std::size_t i = pos;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kPlainText[c]) {
      ++i;
    } else if (c == '<') {
      break;
    } else if (c == '&') {
      if (plain) cell_text_.clear();
      cell_text_.append(text.substr(start, i - start));
      plain = false;
      i = decode_entity(text, i, cell_text_);
      if (i == npos) return npos;
      start = i;
    } else if (c == '\t' || c == '\n') {
      ++i;
    } else if (c >= 0x80) {
      const std::size_t len = utf8_char(text, i);
      if (len == 0) return npos;
      i += len;
    } else {
      return npos;  // ']' (which may end a CDATA-like run), a carriage return or a control character
    }
  }
  if (i >= text.size()) return npos;
  if (plain) {
    out = text.substr(pos, i - pos);
  } else {
    cell_text_.append(text.substr(start, i - start));
    out = cell_text_;
  }
  return i;
}

std::size_t FastXmlScanner::plain_cell(std::string_view text, std::size_t pos) {
  if (!ends_name(text, pos + 2)) return npos;
  static constexpr std::string_view kNames[3] = {"r", "t", "s"};
  std::optional<std::string_view> found[3];
  bool self_closing = false;
  std::size_t i = quick_cell_attributes(text, pos + 2, found, self_closing);
  if (i == npos) {
    for (auto& value : found) value.reset();
    i = plain_attributes(text, pos + 2, kNames, found, self_closing);
    if (i == npos) return npos;
  }
  PlainCell cell{found[0], found[1], found[2], PlainCell::Content::None, {}};
  if (!self_closing) {
    // White space between a cell's tags is indentation, which its handler passes over.
    i = skip_space(text, i);
    if (at(text, i, "<v>")) {
      i = plain_value_text(text, i + 3, cell.text);
      if (i == npos || !at(text, i, "</v>")) return npos;
      cell.content = PlainCell::Content::Value;
      i = past(text, i + 4, "</c>");
    } else if (at(text, i, "</c>")) {
      i += 4;
    } else if (at(text, i, "<v/>")) {
      cell.content = PlainCell::Content::Value;
      i = past(text, i + 4, "</c>");
    } else if (at(text, i, "<is>")) {
      i = plain_text_element(text, skip_space(text, i + 4), cell.text);
      if (i == npos) return npos;
      cell.content = PlainCell::Content::InlineText;
      i = past(text, past(text, i, "</is>"), "</c>");
    } else {
      return npos;
    }
    if (i == npos) return npos;
  }
  plain_->cell(cell);
  return past_blank(text, i);
}

std::size_t FastXmlScanner::plain_string_item(std::string_view text, std::size_t pos) {
  if (!at(text, pos, "<si>")) return npos;
  std::string_view item;
  std::size_t i = plain_text_element(text, skip_space(text, pos + 4), item);
  i = past(text, i, "</si>");
  if (i == npos) return npos;
  plain_->string_item(item);
  return past_blank(text, i);
}

std::size_t FastXmlScanner::plain_text_element(std::string_view text, std::size_t pos, std::string_view& out) {
  if (!at(text, pos, "<t") || !ends_name(text, pos + 2)) return npos;
  std::size_t i = pos + 3;
  if (text[pos + 2] != '>') {
    static constexpr std::string_view kNone[1] = {""};
    std::optional<std::string_view> none[1];
    bool empty_text = false;
    i = plain_attributes(text, pos + 2, kNone, none, empty_text);
    if (i == npos || empty_text) return npos;
  }
  i = plain_value_text(text, i, out);
  if (i == npos || !at(text, i, "</t>")) return npos;
  return i + 4;
}

}  // namespace quorvane::platform::xlsx
