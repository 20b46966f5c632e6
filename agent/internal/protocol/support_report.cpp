#include "agent/internal/protocol/support_report.h"

#include "agent/internal/base/text.h"

namespace tovrel::protocol {

namespace json = base::json;

json::OJson SupportReportReceipt::toJson() const {
  json::OJson o = json::OJson::object();
  o["id"] = ID;
  return o;
}

base::Result<SupportReportReceipt> SupportReportReceipt::fromJson(const json::Json& v) {
  SupportReportReceipt out;
  TOVREL_TRYV(
      json::ObjectReader(v, json::Unknown::kIgnore, "SupportReportReceipt").field("id", out.ID).finish());
  return out;
}

bool ValidSupportSubmissionID(std::string_view id) {
  if (id.size() != kSupportSubmissionIDLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidSupportDiagnostic(std::string_view text) {
  return !text.empty() && text.size() <= kMaxSupportDiagnosticBytes && base::validUTF8(text) &&
         !base::trimSpace(text).empty();
}

}  // namespace tovrel::protocol
