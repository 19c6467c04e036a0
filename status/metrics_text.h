// The Prometheus text format (version 0.0.4), as the status pages write it:
// each family's HELP and TYPE lines, then its samples, one a line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

class MetricsText {
 public:
  // A label of a sample: its name and its value, which is escaped here.
  using Label = std::pair<std::string_view, std::string_view>;

  // Starts the family `name` of `type` (counter, gauge, histogram), told by
  // `help` (one line of plain text). Its samples follow.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family just started: `name` (the family's, or its
  // _bucket, _sum or _count), its labels, its value.
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);

  // A family of one sample without labels.
  void counter(std::string_view name, std::string_view help, std::uint64_t value);
  void gauge(std::string_view name, std::string_view help, double value);

  const std::string& text() const { return text_; }

 private:
  void begin(std::string_view name, std::initializer_list<Label> labels);

  std::string text_;
};

// `value` as the format writes a float: the shortest text that reads back
// to it, "+Inf", "-Inf" or "NaN".
std::string metricValue(double value);
// A histogram's bound as its "le" label reads best: 0.0001, 2.5.
std::string boundText(double bound);
