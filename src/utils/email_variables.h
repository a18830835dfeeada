// The vocabulary of the payment-notice templates: the seven variables, sample
// values, the default subject and body, and filling a template.
#pragma once

#include <nlohmann/ordered_map.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::utils {

// Variable name -> text, in insertion order; the order is the order of replacement.
using TemplateValues = nlohmann::ordered_map<std::string, std::string>;

// Variable name -> description, in catalogue order.
extern const TemplateValues EMAIL_VARIABLES;
// The seven variables with sample text, in catalogue order.
extern const TemplateValues DEFAULT_PREVIEW_VALUES;

inline const std::string DEFAULT_EMAIL_SUBJECT = "Payment for {vendor_name}";
inline const std::string DEFAULT_EMAIL_BODY = "Hello {vendor_name}, we send you EFT for {amount}";

// The longest subject or body a template fills to, in bytes (1 MiB).
inline constexpr std::size_t MAX_FILLED_TEMPLATE_LENGTH = std::size_t{1} << 20;

// Replaces "{{name}}" for every entry (in map order), then "{name}" for every entry,
// each as plain substring replacement on what the earlier replacements left.
// No template (or an empty one) gives "". Throws std::length_error, before building it,
// when the text (the template or any step's result) would pass MAX_FILLED_TEMPLATE_LENGTH.
[[nodiscard]] std::string substitute_variables(std::optional<std::string_view> template_text,
                                               const TemplateValues& values);

// The template filled with the sample values.
[[nodiscard]] std::string get_preview_text(std::optional<std::string_view> template_text);

}  // namespace quorvane::utils
