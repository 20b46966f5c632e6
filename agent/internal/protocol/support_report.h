// Support reports: the receipt that the service returns for an uploaded diagnostics report, and
// the checks on a report's submission id and text. Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/internal/base/error.h"
#include "agent/internal/base/json.h"

namespace tovrel::protocol {

inline constexpr size_t kSupportSubmissionIDLength = 32;
inline constexpr size_t kMaxSupportDiagnosticBytes = 262144;

// The service's answer to an upload: the id of the stored report.
struct SupportReportReceipt {
  std::string ID;  // id

  base::json::OJson toJson() const;
  // Lenient: keys other than id are ignored; a wrong type is an error.
  static base::Result<SupportReportReceipt> fromJson(const base::json::Json& v);
  bool operator==(const SupportReportReceipt&) const = default;
};

// Exactly 32 lower-case hexadecimal digits.
bool ValidSupportSubmissionID(std::string_view id);
// 1 to 262,144 bytes of valid UTF-8 that are not only white space.
bool ValidSupportDiagnostic(std::string_view text);

}  // namespace tovrel::protocol
