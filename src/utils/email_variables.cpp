// Template variables of the payment notice and their substitution.
#include "utils/email_variables.h"

#include <algorithm>
#include <stdexcept>

namespace quorvane::utils {

const TemplateValues EMAIL_VARIABLES = {
    {"vendor_name", "Name of the vendor"},
    {"amount", "Payment amount"},
    {"account_last4", "Last 4 digits of account number"},
    {"date", "Payment date"},
    {"reference", "Payment reference number"},
    {"sender_name", "Sender name"},
    {"company_name", "Your company name"},
};

const TemplateValues DEFAULT_PREVIEW_VALUES = {
    {"vendor_name", "ABC Supplies Inc."},
    {"amount", "1,234.56"},
    {"account_last4", "1234"},
    {"date", "2025-03-05"},
    {"reference", "INV-12345"},
    {"sender_name", "Payment Notifier"},
    {"company_name", "Your Company Ltd."},
};

namespace {

[[noreturn]] void too_long() {
  throw std::length_error("The filled template would be longer than " + std::to_string(MAX_FILLED_TEMPLATE_LENGTH) +
                          " bytes (1 MiB)");
}

// Every non-overlapping occurrence, scanned left to right; replaced text is not rescanned.
// The size of the result is worked out before it is built: each pass re-scans what the
// last one left, so values that hold variables can grow it without bound.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  std::size_t hits = 0;
  for (size_t hit, pos = 0; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) ++hits;
  if (hits == 0) return;
  // No overflow: hits and to.size() are each below the size of memory.
  if (to.size() > from.size() &&
      (to.size() - from.size()) > (MAX_FILLED_TEMPLATE_LENGTH - std::min(text.size(), MAX_FILLED_TEMPLATE_LENGTH)) / hits)
    too_long();
  std::string out;
  out.reserve(text.size() - hits * from.size() + hits * to.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string substitute_variables(std::optional<std::string_view> template_text, const TemplateValues& values) {
  if (!template_text || template_text->empty()) return "";
  if (template_text->size() > MAX_FILLED_TEMPLATE_LENGTH) too_long();
  std::string result(*template_text);
  for (const auto& [name, value] : values) replace_all(result, "{{" + name + "}}", value);
  for (const auto& [name, value] : values) replace_all(result, "{" + name + "}", value);
  return result;
}

std::string get_preview_text(std::optional<std::string_view> template_text) {
  return substitute_variables(template_text, DEFAULT_PREVIEW_VALUES);
}

}  // namespace quorvane::utils
