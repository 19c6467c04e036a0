/*
 * Builds a metrics page by appending to one string, so calls must come in the order the text is
 * read: a family's header lines, then its samples. Counter and gauge make both calls for a single
 * unlabelled sample. Both sample overloads share one prefix and differ in how they print the
 * number.
 */
#include "metrics_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace {

// Escapes what the format escapes in a label value (a backslash, a double
// quote, a line feed) or, without quotes, in a HELP text.
void escaped(std::string& out, std::string_view text, bool quotes) {
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quotes)
      out += "\\\"";
    else
      out += c;
  }
}

}  // namespace

std::string metricValue(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "+Inf" : "-Inf";
  std::array<char, 32> digits{};
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)error;  // 32 characters hold every double's shortest form
  return std::string(digits.data(), end);
}

std::string boundText(double bound) {
  // The fixed form keeps exponents out of labels: 0.0001 stays 0.0001, where metricValue() gives
  // the shorter 1e-04.
  std::array<char, 64> digits{};
  const auto [end, error] =
      std::to_chars(digits.data(), digits.data() + digits.size(), bound, std::chars_format::fixed);
  // A bound such as 1e300 needs 301 digits in fixed form, more than the buffer holds, and falls
  // back to the exponent form.
  if (error != std::errc())
    return metricValue(bound);
  return std::string(digits.data(), end);
}

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  escaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::begin(std::string_view name, std::initializer_list<Label> labels) {
  text_ += name;
  if (labels.size() > 0) {
    // The brace opens only before the first label and a comma precedes later ones, giving
    // {a="1",b="2"}; without labels no braces are written.
    char separator = '{';
    for (const auto& [label, value] : labels) {
      text_ += separator;
      text_ += label;
      text_ += "=\"";
      escaped(text_, value, true);
      text_ += '"';
      separator = ',';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void MetricsText::sample(std::string_view name, std::initializer_list<Label> labels,
                         std::uint64_t value) {
  begin(name, labels);
  // Integers are printed directly, as a double would round counts above 2^53.
  text_ += std::to_string(value);
  text_ += '\n';
}

void MetricsText::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  begin(name, labels);
  text_ += metricValue(value);
  text_ += '\n';
}

void MetricsText::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "counter", help);
  sample(name, {}, value);
}

void MetricsText::gauge(std::string_view name, std::string_view help, double value) {
  family(name, "gauge", help);
  sample(name, {}, value);
}
