/*
 * Sends a redacted diagnostic report in one POST request and returns the report number from the
 * reply. uploadSupportReport redacts the text with the node token as an extra literal, builds the
 * JSON body, sends it under a time limit and turns each outcome into a message for the person. A
 * success status alone is not enough: the reply must also carry a well-formed receipt ID. Buffers
 * that held the report or the token are overwritten on the way out.
 */
#include "agent/internal/provider/host/support_upload.h"

#include <cctype>

#include "agent/internal/base/crypto.h"
#include "agent/internal/base/json.h"
#include "agent/internal/base/url.h"
#include "agent/internal/provider/host/redact.h"

namespace tovrel::provider {

namespace {

constexpr std::string_view kCouldNotPrepare = "Could not prepare the report.";
constexpr std::string_view kCouldNotReach =
    "Could not reach Tovrel. Your report is kept in this window; try sending again.";
constexpr std::string_view kNotConfirmed = "Tovrel did not confirm receipt. Try sending again.";
constexpr std::string_view kNoReportNumber = "Tovrel did not return a report number. Try sending again.";

// The cast matters because the <cctype> functions are undefined for negative char values, which
// bytes above 127 can be. An empty text passes, so callers check the length themselves.
bool allOf(std::string_view s, int (*pred)(int)) {
  for (char c : s) {
    if (pred(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

int isIDChar(int c) { return std::isalnum(c) != 0 || c == '_' || c == '-' ? 1 : 0; }
int isDigitChar(int c) { return c >= '0' && c <= '9' ? 1 : 0; }

// Wipes the strings it watches when it goes out of scope.
class Wipe {
 public:
  // Holds pointers, not copies, so text assigned after construction is wiped too. The strings must
  // outlive this object.
  explicit Wipe(std::initializer_list<std::string*> texts) : texts_(texts) {}
  ~Wipe() {
    for (std::string* t : texts_) base::secureZero(*t);
  }
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;

 private:
  std::vector<std::string*> texts_;
};

std::string outcomeOfStatus(long status) {
  switch (status) {
    case 401:
    case 403:
      return "Link this computer to your Tovrel account again before sending the report.";
    case 404:
      return "This Tovrel server does not accept app reports yet. Try again after the server is updated.";
    case 429:
      return "Too many reports. Your report is kept in this window; try again in an hour.";
    default:
      return "Tovrel could not save the report (HTTP " + std::to_string(status) + "). Try sending again.";
  }
}

}  // namespace

bool validSupportReceiptID(std::string_view id) {
  // fb_ 8 digits T 6 digits _ 8 id characters: 3 + 8 + 1 + 6 + 1 + 8 = 27.
  if (id.size() != 27 || id.substr(0, 3) != "fb_" || id[11] != 'T' || id[18] != '_') return false;
  return allOf(id.substr(3, 8), isDigitChar) && allOf(id.substr(12, 6), isDigitChar) &&
         allOf(id.substr(19, 8), isIDChar);
}

std::optional<std::string> supportReceiptID(std::string_view body) {
  // With exceptions turned off, a malformed body gives a discarded value instead of a throw.
  const base::json::Json v = base::json::Json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  const auto it = v.find("id");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  std::string id = it->get<std::string>();
  if (!validSupportReceiptID(id)) return std::nullopt;
  return id;
}

base::Result<std::string> supportReportBody(const SupportUpload& upload, const std::string& redactedText) {
  base::json::OJson body;
  body["submission_id"] = upload.submissionID;
  body["node_id"] = upload.nodeID;
  body["app_version"] = upload.appVersion;
  body["platform"] = "linux/amd64";
  body["diagnostic"] = redactedText;
  try {
    // dump throws when a string is not valid UTF-8. Redaction has cleaned the diagnostic, but the
    // other fields come straight from the caller.
    return body.dump();
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<std::string> uploadSupportReport(const base::Context& ctx, base::HttpClient& client,
                                              const SupportUpload& upload, std::chrono::milliseconds limit) {
  std::string redacted = redactDiagnostic(upload.text, {upload.nodeToken});
  base::HttpRequest request;
  std::string authorization;
  // Declared after the three strings, so it is destroyed before them, and ahead of the first early
  // return, so that failures wipe them too.
  Wipe wipe{&redacted, &request.body, &authorization};
  request.body = TOVREL_TRY(supportReportBody(upload, redacted));

  auto [limited, cancel] = base::Context::withTimeout(ctx, limit);
  // Ends the time limit's context on every return below.
  struct CancelOnExit {
    base::CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  request.method = "POST";
  request.url = upload.origin + std::string(kSupportReportsPath);
  // Checked before the token goes into a header, so an unusable address ends the call early.
  if (!base::parseUrl(request.url)) return base::fail(std::string(kCouldNotPrepare));
  authorization = "Bearer " + upload.nodeToken;
  request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
  // No redirect rule: a redirect answer is the reply itself.
  request.maxBodyBytes = kSupportReplyLimit;
  // Separates the two failures: without a response head the service counts as not reached, while a
  // break after it leaves open whether the report was saved.
  bool headReceived = false;
  request.onResponse = [&headReceived](long, const base::HttpHeaders&) -> base::Status {
    headReceived = true;
    return {};
  };

  auto response = client.perform(limited, request);
  // The header holds its own copy of the credential, which Wipe does not watch; it is cleared
  // before any of the returns that follow.
  base::secureZero(request.headers[0].second);
  if (!response) return base::fail(std::string(headReceived ? kNotConfirmed : kCouldNotReach));
  if (response->body.size() > kSupportReplyLimit) return base::fail(std::string(kNotConfirmed));
  if (response->status == 200 || response->status == 201) {
    if (auto id = supportReceiptID(response->body)) return *id;
    return base::fail(std::string(kNoReportNumber));
  }
  // Every other status ends here, including redirects: a 302 gives the general message with "HTTP
  // 302".
  return base::fail(outcomeOfStatus(response->status));
}

}  // namespace tovrel::provider
