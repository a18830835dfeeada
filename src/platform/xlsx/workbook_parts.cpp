// Parsers of the workbook-level parts.
#include "platform/xlsx/workbook_parts.h"

#include <charconv>
#include <map>
#include <optional>

#include "platform/xlsx/dates.h"
#include "platform/xlsx/fast_xml.h"
#include "platform/xlsx/read_types.h"
#include "platform/xlsx/xml_stream.h"
#include "utils/text.h"
#include "utils/hex.h"

namespace quorvane::platform::xlsx {

namespace {

// The UTF-16 unit of an "_xHHHH_" escape at `pos`, or -1.
int escape_at(std::string_view s, std::size_t pos) {
  // An escape is exactly seven characters, and the length test comes first so that the indexing
  // stays inside the text. The x must be lower case.
  if (pos + 7 > s.size() || s[pos] != '_' || s[pos + 1] != 'x' || s[pos + 6] != '_') return -1;
  int unit = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = utils::hex::digit_value(s[pos + k]);
    if (h < 0) return -1;
    // Four hex digits give 0 to 0xFFFF, so -1 cannot be mistaken for a unit. For "_x0041_" the
    // value goes 0, 4, 65, which is the letter A.
    unit = unit * 16 + h;
  }
  return unit;
}

// A relationship target as a part name: absolute ("/xl/...") or relative to `base_dir`.
std::string resolve_target(std::string_view base_dir, std::string_view target) {
  // A leading slash means the package root, so the base folder is left out. Otherwise `base_dir`
  // must be empty or end in a slash, because the two are joined as they stand.
  const std::string joined = target.starts_with("/") ? std::string(target.substr(1)) : std::string(base_dir) + std::string(target);
  std::vector<std::string> segments;
  std::size_t start = 0;
  // With no further slash, `end` is the length of the text and `start` then passes it, which ends
  // the loop. From "xl/" and "../docProps/app.xml" the segments are xl, then none, then docProps
  // and app.xml.
  while (start <= joined.size()) {
    const std::size_t end = std::min(joined.find('/', start), joined.size());
    const std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the name cannot climb above
      // the package.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& seg : segments) {
    if (!out.empty()) out += '/';
    out += seg;
  }
  // Decoded after the split, so an escaped slash inside a segment does not divide it.
  return utils::hex::percent_decode(out);
}

// Keeps the final slash that resolve_target relies on: "xl/workbook.xml" gives "xl/", and a name
// without a folder gives "".
std::string directory_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// Relationships of a part sit in a _rels folder beside it: "xl/workbook.xml" gives
// "xl/_rels/workbook.xml.rels".
std::string rels_part_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
  const std::string file = slash == std::string_view::npos ? std::string(part) : std::string(part.substr(slash + 1));
  return dir + "_rels/" + file + ".rels";
}

// The whole text must be a number that fits an int. A missing attribute, an empty one, trailing
// characters or an overflow all give nullopt, and the caller picks the default.
std::optional<int> to_int(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  int value = 0;
  const auto res = std::from_chars(text->data(), text->data() + text->size(), value);
  if (res.ec != std::errc() || res.ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

bool xml_true(std::optional<std::string_view> value) { return value && (*value == "1" || *value == "true"); }

// Entries of the workbook-level lists cost more memory than their few bytes of XML, so
// their number is bounded as well as the bytes: far beyond any real workbook.
constexpr std::size_t kMaxListEntries = 100'000;  // relationships, sheets, styles, formats

template <class List>
void add_bounded(List& list, typename List::value_type value, std::uint64_t limit, std::string_view what) {
  // Tested before the insertion, so a list may hold exactly `limit` entries and the next one is
  // refused.
  if (list.size() >= limit) {
    throw XlsxError("The workbook is too large to read: it holds more than " + std::to_string(limit) + " " + std::string(what));
  }
  list.push_back(std::move(value));
}

// Collects relationships in document order, which the searches for the first match depend on.
// Missing attributes become empty strings and do not fail the read.
class RelationshipsHandler final : public XmlHandler {
 public:
  explicit RelationshipsHandler(std::string base_dir) : base_dir_(std::move(base_dir)) {}
  std::vector<Relationship> rels;

  void start_element(std::string_view name, XmlAttributes attrs) override {
    if (name != "Relationship") return;
    Relationship rel;
    rel.id = std::string(attribute(attrs, "Id").value_or(""));
    rel.type = std::string(attribute(attrs, "Type").value_or(""));
    rel.external = attribute(attrs, "TargetMode").value_or("") == "External";
    const std::string_view target = attribute(attrs, "Target").value_or("");
    // An external target is an address outside the package, so it is kept as written; resolving it
    // as a part name would garble it.
    rel.target = rel.external ? std::string(target) : resolve_target(base_dir_, target);
    add_bounded(rels, std::move(rel), kMaxListEntries, "relationships in one part");
  }
  void end_element(std::string_view) override {}
  void characters(std::string_view) override {}

 private:
  std::string base_dir_;  // folder of the source part, "" or ending in "/"
};

class WorkbookHandler final : public XmlHandler {
 public:
  WorkbookInfo info;

  void start_element(std::string_view name, XmlAttributes attrs) override {
    if (name == "workbookPr") {
      info.date1904 = xml_true(attribute(attrs, "date1904"));
    } else if (name == "sheet") {
      // The order of these entries is the workbook order by which the first worksheet is chosen.
      // The id is the key that is later looked up among the workbook's relationships.
      add_bounded(info.sheets, {std::string(attribute(attrs, "name").value_or("")), std::string(attribute(attrs, "id").value_or(""))},
                  kMaxListEntries, "sheets");
    }
  }
  void end_element(std::string_view) override {}
  void characters(std::string_view) override {}
};

// Items come element by element (any XML) or whole (a plain item, from the quick scanner);
// both go through the same steps.
class SharedStringsHandler final : public XmlHandler, public PlainSink {
 public:
  SharedStringsHandler(std::uint64_t max_strings, HeldBudget& held) : max_strings_(max_strings), held_(held) {
    // Opens the list to whole items from the quick scanner from the start, since this part has no
    // element to wait for, unlike sheetData in a worksheet.
    strings_open = true;
  }
  std::vector<std::string> strings;

  void start_element(std::string_view name, XmlAttributes) override {
    if (name == "si") {
      in_si_ = true;
      // Cleared per item and not per <t>, because a rich string has several runs: "ab" and "cd" in
      // two runs of one item join to "abcd".
      current_.clear();
    } else if (name == "rPh") {
      ++in_phonetic_;
      // Closed while inside a phonetic run so that no whole item is handed over there. It opens
      // again only at depth 0, which the same line in end_element sees to.
      strings_open = in_phonetic_ == 0;
    } else if (name == "t" && in_si_ && in_phonetic_ == 0) {
      collecting_ = true;
    }
  }
  void end_element(std::string_view name) override {
    if (name == "si") {
      end_item();
    } else if (name == "rPh") {
      --in_phonetic_;
      strings_open = in_phonetic_ == 0;
    } else if (name == "t") {
      collecting_ = false;
    }
  }
  void characters(std::string_view text) override {
    // Text may arrive in several pieces, so it is appended. Text outside a collected <t>, such as
    // the white space between elements, is dropped.
    if (collecting_) current_.append(text);
  }
  // What <si><t>text</t></si> does; the scanner hands it over only outside phonetic runs.
  void string_item(std::string_view text) override {
    current_.assign(text);
    collecting_ = false;
    end_item();
  }

 private:
  // Both ways of reading an item end here. Empty items are stored too, because cells refer to
  // strings by position and a skipped one would shift all that follow.
  void end_item() {
    // Decoding waits for the complete item, so an escape split between two pieces of text is still
    // recognised.
    std::string text = decode_escapes(current_);
    text.shrink_to_fit();
    // Spare capacity is released before the cost is taken, and the budget is charged before the
    // string is stored, so an item past the limit never enters the table.
    held_.consume(sizeof(std::string) + HeldBudget::text_cost(text));
    add_bounded(strings, std::move(text), max_strings_, "shared strings");
    in_si_ = false;
  }

  std::uint64_t max_strings_;  // the table may hold at most this many items
  HeldBudget& held_;           // charged with each item
  bool in_si_ = false;       // inside one string item
  int in_phonetic_ = 0;      // depth of phonetic runs, whose text is not part of the string
  bool collecting_ = false;  // inside a <t> that belongs to the string
  std::string current_;      // text of the current item so far
};

// Gathers number formats and cell styles separately; read_date_styles joins them after the parse,
// so neither list needs to come first in the part.
class StylesHandler final : public XmlHandler {
 public:
  std::map<int, std::string> custom_formats;  // numFmtId -> formatCode
  std::vector<int> cell_formats;              // numFmtId of each cellXfs entry

  void start_element(std::string_view name, XmlAttributes attrs) override {
    if (name == "numFmt") {
      if (const auto id = to_int(attribute(attrs, "numFmtId"))) {
        // An id already in the map may be given again even at the limit, as it adds no entry; its
        // later format code replaces the earlier one.
        if (custom_formats.size() >= kMaxListEntries && !custom_formats.contains(*id)) {
          throw XlsxError("The workbook is too large to read: it holds more than " + std::to_string(kMaxListEntries) +
                          " number formats");
        }
        custom_formats[*id] = std::string(attribute(attrs, "formatCode").value_or(""));
      }
    } else if (name == "cellXfs") {
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      // Other lists in the part, such as cellStyleXfs, also hold <xf> elements, and counting those
      // would shift the indexes. An entry without a usable numFmtId still takes its place, as
      // format 0.
      add_bounded(cell_formats, to_int(attribute(attrs, "numFmtId")).value_or(0), kMaxListEntries, "cell styles");
    }
  }
  void end_element(std::string_view name) override {
    if (name == "cellXfs") in_cell_xfs_ = false;
  }
  void characters(std::string_view) override {}

 private:
  bool in_cell_xfs_ = false;  // inside <cellXfs>, whose <xf> entries the cells' s attribute indexes
};

}  // namespace

bool has_type(const Relationship& rel, std::string_view kind) {
  // The kind must be the whole last segment of the type, so "worksheet" matches ".../worksheet"
  // but not ".../myworksheet". The strict size test keeps the index of the slash in range:
  // "a/styles" has 8 characters against 6, so index 1 is tested.
  return rel.type.size() > kind.size() && rel.type.ends_with(kind) && rel.type[rel.type.size() - kind.size() - 1] == '/';
}

std::vector<Relationship> read_relationships(const ZipArchive& archive, std::string_view source_part,
                                             InflateBudget& budget) {
  const std::string rels_part = source_part.empty() ? std::string("_rels/.rels") : rels_part_of(source_part);
  // A part without relationships has no such file, so its absence gives an empty list and is no
  // error. An empty `source_part` stands for the package itself.
  if (!archive.contains(rels_part)) return {};
  RelationshipsHandler handler(directory_of(source_part));
  parse_part(archive, rels_part, budget, handler);
  // A member of a local object is not moved on return by itself; without the explicit move the
  // whole list would be copied.
  return std::move(handler.rels);
}

WorkbookInfo read_workbook(const ZipArchive& archive, std::string_view part, InflateBudget& budget) {
  WorkbookHandler handler;
  parse_part(archive, part, budget, handler);
  return std::move(handler.info);
}

std::vector<std::string> read_shared_strings(const ZipArchive& archive, std::string_view part, InflateBudget& budget,
                                             std::uint64_t max_strings, HeldBudget& held) {
  SharedStringsHandler handler(max_strings, held);
  parse_part(archive, part, budget, handler, &handler);
  return std::move(handler.strings);
}

std::vector<bool> read_date_styles(const ZipArchive& archive, std::string_view part, InflateBudget& budget) {
  StylesHandler handler;
  parse_part(archive, part, budget, handler);
  std::vector<bool> dates;
  dates.reserve(handler.cell_formats.size());
  for (int id : handler.cell_formats) {
    const auto custom = handler.custom_formats.find(id);
    // A format defined in the workbook takes precedence over the built-in meaning of the same id.
    // One entry is added per cell style, so a cell's s attribute indexes the result directly.
    dates.push_back(custom != handler.custom_formats.end() ? is_date_format_code(custom->second)
                                                            : is_builtin_date_format(id));
  }
  return dates;
}

std::string decode_escapes(std::string_view text) {
  // Most text holds no escape, and this single search spares it the byte by byte loop.
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const int unit = escape_at(text, i);
    if (unit < 0) {
      // Anything that is not a complete escape is copied one byte at a time, so multibyte UTF-8
      // passes through unchanged.
      out += text[i++];
      continue;
    }
    // Skips the closing underscore as well, and decoded output is not scanned again. So
    // "_x005F_x000D_" becomes the literal text "_x000D_": the first escape gives the underscore
    // and the rest no longer starts with one.
    i += 7;
    char32_t cp = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escape_at(text, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. Encoding the halves separately would be invalid UTF-8.
        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      } else {
        // A high surrogate without its partner becomes the replacement character. `i` stays after
        // the first escape, so whatever follows is read on its own in the next round.
        cp = 0xFFFD;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      cp = 0xFFFD;
    }
    utils::text::append_utf8(out, cp);
  }
  return out;
}

}  // namespace quorvane::platform::xlsx
