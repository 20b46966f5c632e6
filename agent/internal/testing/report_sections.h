// For tests only: reading a diagnostics report back by its sections (titles in order, the body
// of one section). Pure functions.
#pragma once

#include <string>
#include <vector>

#include "agent/internal/base/text.h"

namespace tovrel::testing {

// Titles of the report's sections, in order.
inline std::vector<std::string> reportTitles(const std::string& report) {
  std::vector<std::string> out;
  for (const std::string& line : base::split(report, "\n")) {
    if (base::hasPrefix(line, "== ") && base::hasSuffix(line, " =="))
      out.push_back(line.substr(3, line.size() - 6));
  }
  return out;
}

// The body of one section, "<absent>" when the report has none of that title.
inline std::string reportSection(const std::string& report, const std::string& title) {
  const std::string head = "== " + title + " ==\n";
  const size_t at = report.find(head);
  if (at == std::string::npos) return "<absent>";
  const size_t from = at + head.size();
  const size_t end = report.find("\n\n== ", from);
  return report.substr(from, (end == std::string::npos ? report.size() - 2 : end) - from);
}

}  // namespace tovrel::testing
