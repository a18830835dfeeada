// A quick scanner for the plain XML that spreadsheet programs write: UTF-8 elements,
// attributes, text, the five predefined entities and character references. It delivers
// exactly the events expat delivers for such text, and declines everything else (comments,
// CDATA, processing instructions, a document type, another encoding, carriage returns,
// anything not well-formed) before it has delivered an event of the declined token.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx/xml_stream.h"

namespace quorvane::platform::xlsx {

// The scanner does not take this text; expat must read the part.
class FastXmlDeclined : public std::exception {
 public:
  const char* what() const noexcept override { return "the quick XML scanner declined the part"; }
};

class FastXmlScanner {
 public:
  explicit FastXmlScanner(XmlHandler& handler) : handler_(handler) {}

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
  // Text between tags.
  void text_run(std::string_view run);
  // Appends the value with its entities decoded and its white space normalised.
  void attribute_value(std::string_view raw, std::string& out) const;

  XmlHandler& handler_;
  std::string carry_;                 // the unfinished token at the end of the bytes fed so far
  bool begun_ = false;                // the prolog has been read
  bool root_done_ = false;            // the root element has ended; only white space may follow
  std::string open_names_;            // names of the open elements, outermost first, back to back
  std::vector<std::size_t> open_ends_;  // where each open element's name ends in open_names_
  std::string decoded_;               // scratch: a text run with its entities decoded
  std::string attribute_bytes_;       // scratch: the tag's names and values, each NUL-ended
  std::vector<std::size_t> offsets_;  // scratch: where each name and value starts in attribute_bytes_
  std::vector<const char*> attrs_;    // the tag's attribute list as handlers take it
};

}  // namespace quorvane::platform::xlsx
