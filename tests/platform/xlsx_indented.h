// Workbook XML indented as LibreOffice, Gnumeric and other writers indent it: white space
// between tags wherever it means nothing (never inside <v>, <t> or <f>, whose text counts).
// Shared by the reader's tests and its benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/workbook.h"

namespace quorvane::testing {

// What goes between two tags: `line_end`, then `indent` once for each open element.
struct Indentation {
  std::string line_end = "\n";
  std::string indent = "  ";
};

// The XML with the indentation put between every pair of adjacent tags outside text-bearing
// elements. Comments, CDATA and declarations are passed over whole; text that is not
// well-formed comes out with white space added in the same places, so its fault stays.
inline std::string indented(std::string_view xml, const Indentation& style) {
  auto local = [](std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
  };
  std::string out;
  out.reserve(xml.size() * 2);
  std::vector<std::string> open;  // local names of the open elements
  bool after_markup = false;      // the last thing written was a whole token of markup
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] != '<') {
      const std::size_t lt = std::min(xml.find('<', i), xml.size());
      out.append(xml.substr(i, lt - i));
      i = lt;
      after_markup = false;
      continue;
    }
    // The token's end: comments, CDATA and declarations by their closing mark, tags past
    // quoted values (which may hold '>').
    std::size_t end = std::string_view::npos;
    if (xml.substr(i, 4) == "<!--") {
      end = xml.find("-->", i);
      if (end != std::string_view::npos) end += 3;
    } else if (xml.substr(i, 9) == "<![CDATA[") {
      end = xml.find("]]>", i);
      if (end != std::string_view::npos) end += 3;
    } else if (xml.substr(i, 2) == "<?") {
      end = xml.find("?>", i);
      if (end != std::string_view::npos) end += 2;
    } else {
      char quote = 0;
      int brackets = 0;  // a document type's internal subset
      for (std::size_t k = i + 1; k < xml.size(); ++k) {
        const char c = xml[k];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          end = k + 1;
          break;
        }
      }
    }
    if (end == std::string_view::npos) end = xml.size();
    const std::string_view token = xml.substr(i, end - i);
    const bool end_tag = token.starts_with("</");
    const bool start_tag = !end_tag && token.size() > 1 && token[1] != '!' && token[1] != '?';
    const bool text_bearing = !open.empty() && (open.back() == "v" || open.back() == "t" || open.back() == "f");
    if (after_markup && !text_bearing) {
      out += style.line_end;
      const std::size_t depth = open.size() - (end_tag && !open.empty() ? 1 : 0);
      for (std::size_t d = 0; d < depth; ++d) out += style.indent;
    }
    out.append(token);
    if (end_tag) {
      if (!open.empty()) open.pop_back();
    } else if (start_tag && !token.ends_with("/>")) {
      std::size_t name_end = 1;
      while (name_end < token.size() && token[name_end] != ' ' && token[name_end] != '>' && token[name_end] != '/' &&
             token[name_end] != '\t' && token[name_end] != '\n' && token[name_end] != '\r') {
        ++name_end;
      }
      open.emplace_back(local(token.substr(1, name_end - 1)));
    }
    after_markup = true;
    i = end;
  }
  return out;
}

// A copy of the workbook at `from` with every XML part indented, written to `to`.
inline void write_indented_workbook(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const Indentation& style) {
  auto parts = read_zip(from);
  for (auto& [name, content] : parts) {
    if (name.ends_with(".xml") || name.ends_with(".rels")) content = indented(content, style);
  }
  write_zip(to, parts);
}

}  // namespace quorvane::testing
