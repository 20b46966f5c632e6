// The upload of a diagnostics report to the service as a support report: the JSON body, one
// POST with the node token over an already checked origin, the reply read through a small limit
// and turned into a report number or one sentence for the person. Stateless; several uploads
// may run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/base/context.h"
#include "agent/internal/base/error.h"
#include "agent/internal/base/http.h"

namespace tovrel::provider {

inline constexpr std::string_view kSupportReportsPath = "/api/provider/device/support-reports";
inline constexpr std::chrono::seconds kSupportUploadLimit{20};
inline constexpr size_t kSupportReplyLimit = 4096;

// One report to upload. origin is an https origin (http only on loopback) without a path.
struct SupportUpload {
  std::string origin;
  std::string nodeID;
  std::string nodeToken;  // secret: sent only in the Authorization header
  std::string appVersion;
  std::string submissionID;
  std::string text;  // redacted again here, with nodeToken, before it is sent
};

// Uploads the report and returns its number. Every failure is one sentence for the person:
// "Could not prepare the report.", "Could not reach Tovrel. ...", "Tovrel did not confirm
// receipt. ...", "Tovrel did not return a report number. ...", or one per refusing status. The
// request body is wiped on every path. limit bounds the connection, request and reply.
base::Result<std::string> uploadSupportReport(const base::Context& ctx, base::HttpClient& client,
                                              const SupportUpload& upload,
                                              std::chrono::milliseconds limit = kSupportUploadLimit);

// The body of a support report: submission_id, node_id, app_version, platform, diagnostic.
base::Result<std::string> supportReportBody(const SupportUpload& upload, const std::string& redactedText);

// The report number of a success reply: the body's "id" (other keys ignored) when it has the
// form fb_<8 digits>T<6 digits>_<8 of letters, digits, "_" and "-">.
std::optional<std::string> supportReceiptID(std::string_view body);
bool validSupportReceiptID(std::string_view id);

}  // namespace tovrel::provider
