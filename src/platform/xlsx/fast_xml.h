// A quick scanner for the plain XML that spreadsheet programs write: UTF-8 elements,
// attributes, text, the five predefined entities and character references. It delivers
// exactly the events expat delivers for such text, and declines everything else (comments,
// CDATA, processing instructions, a document type, another encoding, a carriage return in
// text or in a value, anything not well-formed) before it has delivered an event of the
// declined token. Line ends in white space between tags read as expat reads them.
// A worksheet's cells and the string table's items in their plain form can go to a
// PlainSink whole, one call an item instead of an event an element.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx/xml_events.h"

namespace quorvane::platform::xlsx {

// The scanner does not take this text; expat must read the part.
class FastXmlDeclined : public std::exception {
 public:
  const char* what() const noexcept override { return "the quick XML scanner declined the part"; }
};

// A cell as its plain form writes it: `<c ...>` (attributes in any order, any quotes) holding
// nothing, one `<v>` or `<v/>`, or one `<is><t ...>` with its text, and nothing but white
// space between the tags (indentation, which means nothing outside <v> and <t>). Anything
// else in a cell comes element by element through the handler.
struct PlainCell {
  enum class Content { None, Value, InlineText };
  std::optional<std::string_view> r, t, s;  // the first attribute of each local name, as `attributes` finds it
  Content content = Content::None;          // what the cell holds
  std::string_view text;                    // the <v> or <t> text, entities decoded; empty for None
};

// Takes a sheet's rows and plain cells, or the string table's plain items (`<si><t ...>`
// with its text, nothing else but white space between the tags), in place of their element
// events; the handler of the same part still gets every other event, in document order
// with these calls, but for white space between a whole cell or item and the next tag: what
// a cell or item leaves its handler reads no text there.
class PlainSink {
 public:
  virtual ~PlainSink() = default;
  // What start_element of a <row> does, with its `r` attribute as `attribute` finds it.
  virtual void row(std::optional<std::string_view>) {}
  // What the events of a whole plain cell do.
  virtual void cell(const PlainCell&) {}
  // What the events of a whole plain string item do; `text` has its entities decoded.
  virtual void string_item(std::string_view) {}

  bool cells_open = false;    // set by the handler while a <row> or <c> is one of the sheet's (inside sheetData)
  bool strings_open = false;  // set by the handler while an <si> is one of the table's (outside phonetic runs)
};

class FastXmlScanner {
 public:
  explicit FastXmlScanner(XmlHandler& handler, PlainSink* plain = nullptr) : handler_(handler), plain_(plain) {}

  // The next bytes of the part. Throws FastXmlDeclined, and passes on what the handler throws.
  void feed(std::string_view data);
  // The end of the part: declines an unfinished document.
  void finish();

 private:
  // Handles every complete token at the front of `text`; answers the bytes taken.
  std::size_t scan(std::string_view text);
  // The XML declaration and byte-order mark at the start; npos while more bytes are needed.
  std::size_t prolog(std::string_view text) const;
  // The tag at `pos`; answers the position after it, or npos while it is incomplete.
  std::size_t tag(std::string_view text, std::size_t pos);
  std::size_t end_tag(std::string_view text, std::size_t pos);
  std::size_t start_tag(std::string_view text, std::size_t pos);
  // A <row> start tag, a </row>, a whole plain cell or string item at `pos` (with the white
  // space after a cell or item), handed to plain_; npos when the text there is anything else
  // or ends first, and then nothing was handed over.
  std::size_t plain_tag(std::string_view text, std::size_t pos);
  std::size_t plain_string_item(std::string_view text, std::size_t pos);
  std::size_t plain_row(std::string_view text, std::size_t pos);
  std::size_t plain_row_end(std::string_view text, std::size_t pos);
  std::size_t plain_cell(std::string_view text, std::size_t pos);
  // A `<t ...>` with plain text and its `</t>` at `pos`: the position after it, with the text
  // in `out` as plain_value_text gives it; npos when the text there is anything else or ends first.
  std::size_t plain_text_element(std::string_view text, std::size_t pos, std::string_view& out);
  // The text of a value from `pos` to the next '<': its end, with the text (decoded into
  // cell_text_ when it holds entities) in `out`; npos when it is not plain text or ends first.
  std::size_t plain_value_text(std::string_view text, std::size_t pos, std::string_view& out);
  // Text between tags.
  void text_run(std::string_view run);
  // White space between tags.
  void blank_run(std::string_view run);
  // Appends the value with its entities decoded and its white space normalised.
  void attribute_value(std::string_view raw, std::string& out) const;

  XmlHandler& handler_;
  PlainSink* plain_;                  // takes plain rows, cells and string items; null: every element goes to handler_
  std::string carry_;                 // the unfinished token at the end of the bytes fed so far
  bool begun_ = false;                // the prolog has been read
  bool root_done_ = false;            // the root element has ended; only white space may follow
  std::string open_names_;            // names of the open elements, outermost first, back to back
  std::vector<std::size_t> open_ends_;  // where each open element's name ends in open_names_
  std::string decoded_;               // scratch: a text run with its entities decoded
  std::string attribute_bytes_;       // scratch: the tag's names and values, each NUL-ended
  std::vector<std::size_t> offsets_;  // scratch: where each name and value starts in attribute_bytes_
  std::vector<const char*> attrs_;    // the tag's attribute list as handlers take it
  std::string cell_text_;             // scratch: a plain item's text with its entities decoded
};

}  // namespace quorvane::platform::xlsx
