/*
 * Converts the upload receipt to and from JSON through one field table, and checks submission ids
 * and diagnostic texts.
 */
#include "agent/internal/protocol/support_report.h"

#include "agent/internal/base/json_record.h"
#include "agent/internal/base/text.h"

namespace tovrel::protocol {

namespace json = base::json;

namespace {

// Both directions use this table, so a field added here is written and read alike.
constexpr auto kReceipt = json::record<SupportReportReceipt>("SupportReportReceipt", json::Unknown::kIgnore,
                                                             json::field("id", &SupportReportReceipt::ID));

}  // namespace

json::OJson SupportReportReceipt::toJson() const { return json::encode(*this, kReceipt); }

base::Result<SupportReportReceipt> SupportReportReceipt::fromJson(const json::Json& v) {
  return json::decode(v, kReceipt);
}

bool ValidSupportSubmissionID(std::string_view id) {
  if (id.size() != kSupportSubmissionIDLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidSupportDiagnostic(std::string_view text) {
  // The cheap length tests come first, so an oversized text is refused before its bytes are
  // scanned; trimming runs only on valid UTF-8.
  return !text.empty() && text.size() <= kMaxSupportDiagnosticBytes && base::validUTF8(text) &&
         !base::trimSpace(text).empty();
}

}  // namespace tovrel::protocol
