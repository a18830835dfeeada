// Text forms of spreadsheet cells.
#include "utils/cell.h"

#include <cstdio>

#include "utils/text.h"

namespace quorvane::utils {

// std::visit calls the overload for the kind the cell holds. Flags, integers and floats each have
// their own, so a true flag gives "True" and the whole number 1 gives "1".
std::string text_form(const Cell& cell) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "nan"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return utils::text::float_repr(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(bool v) const { return v ? "True" : "False"; }
    std::string operator()(const DateTime& d) const {
      char buf[64];
      // The fraction is padded to six digits, so 5000 microseconds is written ".005000". With
      // fields in their stated ranges the longest form has 26 characters, which fits buf with its
      // closing zero.
      if (d.microsecond != 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", d.year, d.month, d.day, d.hour, d.minute,
                      d.second, d.microsecond);
      } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                      d.second);
      }
      return buf;
    }
  };
  return std::visit(Visitor{}, cell.value());
}

}  // namespace quorvane::utils
